"""python3 -m tapcal_report: the report's command line (cli.py)."""

import sys

from .cli import run

sys.exit(run(sys.argv[1:]))

"""The procedure's numbers, as calibration/tap_balance.cpp has them (its
names beside each; tests/report/program_test.py reads that source and fails
when one side changes alone). Everything the report decides or says about a
limit takes it from here."""

PRESET_GAIN = 0x042  # PRESET_GAIN: both taps' gain code before the balancing
SWEEP_CODES = 20  # VREF_CODES: reference-voltage codes 0 to 19
DARK_THRESHOLD = 3.0  # DARK_THRESHOLD: the sweep keeps the first code above it
FIRST_SEARCH_STEP = 0x10000  # FIRST_SEARCH_STEP: half of it is the search's first level above 0
WINDOW_LOW, WINDOW_HIGH = 235.0, 240.0  # WINDOW_LOW, WINDOW_HIGH: the light search's window
WINDOW = (WINDOW_LOW, WINDOW_HIGH)
SETTLING_MOST = 10  # SETTLING_MEASUREMENTS
SETTLED_CHANGE = 0.5  # SETTLED_CHANGE: the settling ends on a change below it
# RANGE_LOW, RANGE_HIGH: the working range of a kept reading; at the top a
# tap is clipped, and the balancing never starts from there without the
# light lowered first.
READING_LOW = 225.0
TOP = 250.0
CLIPPED = TOP
BALANCE_LIMIT = 0.01  # BALANCED_PERCENT / 100: |B - A| at most 1 % of their mean
CLIPPED_SHARE = 0.5  # CLIPPED_PERCENT: a tap with more samples at full scale is clipped
# Modes 0 and 1 load the 8-bit camera files, 2 and 3 the 10-bit ones.
MODE_DEPTHS = {0: 8, 1: 8, 2: 10, 3: 10}
MODES = 4


def number(value):
    """A limit as the page writes it: 235, 3.0 stays 3.0."""
    return "%g" % value if value != int(value) or value >= 10 else "%.1f" % value


WINDOW_TEXT = "%s to %s" % (number(WINDOW_LOW), number(WINDOW_HIGH))
RANGE_TEXT = "%s to %s" % (number(READING_LOW), number(TOP))
LIMIT_TEXT = "%g %%" % (100 * BALANCE_LIMIT)

"""Folders that a test makes for its files: removed when the test passes,
kept when it fails and named in its failure message, so that what went wrong
can be looked at and a passing suite leaves nothing behind."""

import os
import shutil
import tempfile
import unittest


class KeepsOnFailure(unittest.TestCase):
    """A test case whose scratch() folders go when the test passes (every
    subtest too) and stay when it fails, named at the end of each of its
    failure messages."""

    def scratch(self, prefix):
        path = tempfile.mkdtemp(prefix=prefix)
        self._scratch.append(path)
        return path

    def run(self, result=None):
        if result is None:
            result = self.defaultTestResult()
        self._scratch = []
        failures, errors = len(result.failures), len(result.errors)
        outcome = super().run(result)
        folders = [p for p in self._scratch if os.path.exists(p)]
        failed = len(result.failures) > failures or len(result.errors) > errors
        if not failed:
            for path in folders:
                shutil.rmtree(path, ignore_errors=True)
        elif folders:
            note = "\nthe test's files are kept in " + ", ".join(folders)
            for found, start in ((result.failures, failures), (result.errors, errors)):
                for i in range(start, len(found)):
                    found[i] = (found[i][0], found[i][1] + note)
        return outcome

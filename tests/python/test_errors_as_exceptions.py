#!/usr/bin/env python3
"""Fatal input errors seen from Python.

By default a bad input ends the process with exit status 1 and one error
line on standard error, so try/except never runs; with
Sterfit.Set_errors_throw(True) the same line reaches Python as an exception.
Every bad input of the table is tried both ways: in a child process without
the switch, and in this process with it, where the exception is the C++
sterfit::Error whose what() is the line.

    test_errors_as_exceptions.py --library build/libSterfit.so --include inc
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest
import warnings

ARGS = None


def load_sterfit():
    warnings.filterwarnings("ignore", category=UserWarning, module="ROOT")
    import ROOT

    ROOT.gROOT.SetBatch(True)
    ROOT.gInterpreter.AddIncludePath(ARGS.include)
    if ROOT.gSystem.Load(ARGS.library) < 0:
        sys.exit("cannot load " + ARGS.library)
    if not ROOT.gInterpreter.Declare('#include "Sterfit.h"'):
        sys.exit("cannot declare Sterfit.h from " + ARGS.include)
    return ROOT


def load_defaults(ROOT, cv_file):
    """Set_default_cv_cov with `cv_file` as the central-value file; the
    other inputs are never reached."""
    fit = ROOT.Sterfit()
    fit.Set_quiet(True)
    folder = os.path.dirname(cv_file)
    fit.Set_default_cv_cov(cv_file, os.path.join(folder, "dirt.root"), os.path.join(folder, "mcstat.txt"),
                           folder + "/", folder + "/")


def missing_file(folder):
    return os.path.join(folder, "no_such_central_value.root")


def text_file(folder):
    path = os.path.join(folder, "central_value.root")
    with open(path, "w") as text:
        text.write("not a ROOT file\n")
    return path


def folder_in_place(folder):
    path = os.path.join(folder, "central_value_folder.root")
    os.mkdir(path)
    return path


# A bad central-value file and the error line it must give.
CASES = [
    ("missing file", missing_file, "ERROR: cannot open ROOT file {path}"),
    ("text in place of a ROOT file", text_file, "ERROR: cannot open ROOT file {path}"),
    ("folder in place of a ROOT file", folder_in_place, "ERROR: cannot open ROOT file {path}"),
]


class ErrorsAsExceptions(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.ROOT = load_sterfit()

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="sterfit-python-errors-")

    def test_default_ends_the_process_with_the_line(self):
        for name, make, line in CASES:
            with self.subTest(name):
                path = make(tempfile.mkdtemp(dir=self.folder))
                child = subprocess.run([sys.executable, __file__, "--library", ARGS.library, "--include",
                                        ARGS.include, "--load-without-throwing", path],
                                       capture_output=True, text=True, timeout=120)
                self.assertEqual(child.returncode, 1, child.stderr)
                self.assertEqual(child.stderr, line.format(path=path) + "\n")

    def test_throw_mode_raises_the_line(self):
        self.ROOT.Sterfit.Set_errors_throw(True)
        try:
            for name, make, line in CASES:
                with self.subTest(name):
                    path = make(tempfile.mkdtemp(dir=self.folder))
                    with self.assertRaises(self.ROOT.sterfit.Error) as raised:
                        load_defaults(self.ROOT, path)
                    self.assertEqual(raised.exception.what(), line.format(path=path))
                    self.assertIn(line.format(path=path), str(raised.exception))
        finally:
            self.ROOT.Sterfit.Set_errors_throw(False)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--library", required=True, help="the built libSterfit.so")
    parser.add_argument("--include", required=True, help="folder of Sterfit.h")
    parser.add_argument("--load-without-throwing", metavar="CV_FILE",
                        help="child mode: load CV_FILE with the default error handling")
    ARGS, rest = parser.parse_known_args()
    ARGS.library = os.path.abspath(ARGS.library)
    ARGS.include = os.path.abspath(ARGS.include)
    if ARGS.load_without_throwing:
        load_defaults(load_sterfit(), ARGS.load_without_throwing)
        sys.exit("the bad input %s was accepted" % ARGS.load_without_throwing)
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

#!/usr/bin/env python3
"""The command lines of the two programs: every usage error ends the program
with exit status 1 and exactly one line on standard error, and --help names
every option with what it does.

    test_program_usage.py --example-fit build/apps/sterfit_example_fit --make-inputs build/apps/sterfit_make_inputs
"""

import argparse
import subprocess
import sys
import unittest

ARGS = None

EXAMPLE_HINT = " (sterfit_example_fit --help shows the options)"
GENERATOR_USAGE = "; usage: sterfit_make_inputs --out DIR [--seed N] [--scale default|large|FACTOR] [--truth DM2,S14,S24]"

# Arguments of the example fit and the one error line each must give.
EXAMPLE_ERRORS = [
    (["--grid"], "ERROR: --grid needs a value" + EXAMPLE_HINT),
    (["--grid", "1"], "ERROR: --grid takes a whole number from 2 to 200" + EXAMPLE_HINT),
    (["--toys", "many"], "ERROR: --toys takes a whole number from 1 to 100000" + EXAMPLE_HINT),
    (["--threads", "0"], "ERROR: --threads takes a whole number from 1 to 256" + EXAMPLE_HINT),
    (["--grid", "5x"], "ERROR: --grid takes a whole number from 2 to 200" + EXAMPLE_HINT),
    (["--frobnicate"], "ERROR: unknown option --frobnicate" + EXAMPLE_HINT),
    (["inputs"], "ERROR: unknown argument inputs" + EXAMPLE_HINT),
    (["--inputs", "/nonexistent/sterfit-inputs", "--cv-file", "/nonexistent/cv.root"],
     "ERROR: cannot enter the input folder /nonexistent/sterfit-inputs"),
]

GENERATOR_ERRORS = [
    ([], "ERROR: --out DIR is required" + GENERATOR_USAGE),
    (["--out"], "ERROR: --out needs a value" + GENERATOR_USAGE),
    (["--size", "3"], "ERROR: unknown option --size" + GENERATOR_USAGE),
    (["--out", "x", "--seed", "-1"], 'ERROR: --seed takes a whole number from 0 to 4294967294, not "-1"' + GENERATOR_USAGE),
    (["--out", "x", "--scale", "huge"],
     'ERROR: --scale takes default, large or a positive number, not "huge"' + GENERATOR_USAGE),
    (["--out", "x", "--truth", "1,2"], 'ERROR: --truth takes three non-negative numbers DM2,S14,S24, not "1,2"'
     + GENERATOR_USAGE),
]

EXAMPLE_OPTIONS = ["--inputs", "--plots", "--cv-file", "--dirt-file", "--mcstat-file", "--fluxxs-dir",
                   "--detector-dir", "--grid", "--toys", "--threads", "--quick", "--quiet", "--verbose", "--check",
                   "--help"]
GENERATOR_OPTIONS = ["--out", "--seed", "--scale", "--truth"]


def run(program, arguments):
    return subprocess.run([program] + arguments, capture_output=True, text=True, timeout=60)


class ProgramUsage(unittest.TestCase):
    def check_errors(self, program, cases):
        for arguments, line in cases:
            with self.subTest(" ".join(arguments)):
                result = run(program, arguments)
                self.assertEqual(result.returncode, 1, result.stderr)
                self.assertEqual(result.stderr, line + "\n")

    def check_help(self, program, options):
        result = run(program, ["--help"])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stderr, "")
        described = {line.split()[0]: line for line in result.stdout.splitlines() if line.startswith("  --")}
        for option in options:
            with self.subTest(option):
                self.assertIn(option, described)
                self.assertGreater(len(described[option].split()), 2, "no description of " + option)

    def test_example_fit_usage_errors(self):
        self.check_errors(ARGS.example_fit, EXAMPLE_ERRORS)

    def test_generator_usage_errors(self):
        self.check_errors(ARGS.make_inputs, GENERATOR_ERRORS)

    def test_example_fit_help_describes_every_option_with_its_default(self):
        self.check_help(ARGS.example_fit, EXAMPLE_OPTIONS)
        help_text = run(ARGS.example_fit, ["--help"]).stdout
        for line in help_text.splitlines():
            if line.startswith("  --") and not line.startswith("  --help"):
                with self.subTest(line.split()[0]):
                    self.assertIn("default", line)

    def test_generator_help_describes_every_option(self):
        self.check_help(ARGS.make_inputs, GENERATOR_OPTIONS)


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--example-fit", required=True, help="the built sterfit_example_fit")
    parser.add_argument("--make-inputs", required=True, help="the built sterfit_make_inputs")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

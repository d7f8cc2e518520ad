#!/usr/bin/env python3
"""The command lines of the two programs: every usage error ends the program
with exit status 1 and exactly one line on standard error, --help names
every option with what it does, --version names the library's version and
build, and the generator's --reuse keeps only a set of the same options.

    test_program_usage.py --example-fit build/apps/sterfit_example_fit --make-inputs build/apps/sterfit_make_inputs
"""

import argparse
import os
import subprocess
import sys
import tempfile
import unittest

ARGS = None

EXAMPLE_HINT = " (sterfit_example_fit --help shows the options)"
GENERATOR_USAGE = "; usage: sterfit_make_inputs --out DIR [--seed N] [--scale default|large|FACTOR] [--truth DM2,S14,S24] [--statistics-only] [--reuse]"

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
                   "--version", "--help"]
GENERATOR_OPTIONS = ["--out", "--seed", "--scale", "--truth", "--statistics-only", "--reuse", "--version"]
# "NAME 1.1.0 (build REVISION TYPE COMPILER VERSION)"
VERSION_LINE = r"^{} \d+\.\d+\.\d+ \(build \S+ \S+ .+\)"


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
            if line.startswith("  --") and line.split()[0] not in ("--help", "--version"):
                with self.subTest(line.split()[0]):
                    self.assertIn("default", line)

    def test_generator_help_describes_every_option(self):
        self.check_help(ARGS.make_inputs, GENERATOR_OPTIONS)

    def test_version_names_the_library_version_and_build(self):
        for program, name, tail in [(ARGS.example_fit, "sterfit_example_fit", "$"),
                                    (ARGS.make_inputs, "sterfit_make_inputs", r", input generator version \d+$")]:
            with self.subTest(name):
                result = run(program, ["--version"])
                self.assertEqual(result.returncode, 0)
                self.assertEqual(result.stderr, "")
                self.assertRegex(result.stdout.strip(), VERSION_LINE.format(name) + tail)

    def test_generator_reuses_only_a_set_of_the_same_options(self):
        with tempfile.TemporaryDirectory() as folder:
            base = ["--out", folder, "--seed", "7", "--scale", "0.01"]
            self.assertEqual(run(ARGS.make_inputs, base + ["--reuse"]).returncode, 0)
            cv_file = os.path.join(folder, "cv", "central_value.root")
            os.utime(cv_file, (0, 0))
            kept = run(ARGS.make_inputs, base + ["--reuse"])
            self.assertEqual(kept.returncode, 0, kept.stderr)
            self.assertRegex(kept.stdout, r"^sterfit_make_inputs: .* kept\n$")
            self.assertEqual(os.stat(cv_file).st_mtime, 0, "a kept set is not written again")
            for changed in (["--seed", "8"], ["--scale", "0.02"], ["--truth", "1,0.1,0"], ["--statistics-only"], []):
                with self.subTest(" ".join(changed) or "without --reuse"):
                    os.utime(cv_file, (0, 0))
                    arguments = base + changed + (["--reuse"] if changed else [])
                    self.assertEqual(run(ARGS.make_inputs, arguments).returncode, 0)
                    self.assertNotEqual(os.stat(cv_file).st_mtime, 0, "the set is written again")


def main():
    global ARGS
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--example-fit", required=True, help="the built sterfit_example_fit")
    parser.add_argument("--make-inputs", required=True, help="the built sterfit_make_inputs")
    ARGS, rest = parser.parse_known_args()
    unittest.main(argv=[sys.argv[0]] + rest, verbosity=2)


if __name__ == "__main__":
    main()

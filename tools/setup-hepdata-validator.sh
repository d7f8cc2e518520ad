#!/usr/bin/env bash
# Creates (once) a Python virtual environment in ~/.cache/sterfit with the
# pinned hepdata-validator from PyPI and prints the path of its
# hepdata-validate program.  The scan's HEPData test checks the scan's
# submission folder with it, as HEPData checks an upload.
set -euo pipefail

version=0.3.6
venv="${STERFIT_CACHE:-$HOME/.cache/sterfit}/hepdata-validator-$version"
program="$venv/bin/hepdata-validate"

if [ ! -x "$program" ]; then
  rm -rf "$venv"
  python3 -m venv "$venv" >&2
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "hepdata-validator==$version" >&2
fi
echo "$program"

#!/usr/bin/env bash
# Creates (once) a Python virtual environment in ~/.cache/sterfit with the
# pinned hepdata-validator from PyPI and prints the path of its
# hepdata-validate program.  The scan's HEPData test checks the scan's
# submission folder with it, as HEPData checks an upload.  Concurrent runs
# wait for each other; an interrupted install is never taken for a finished
# one (a marker is written last).
set -euo pipefail

version=0.3.6
cache="${STERFIT_CACHE:-$HOME/.cache/sterfit}"
venv="$cache/hepdata-validator-$version"
program="$venv/bin/hepdata-validate"

mkdir -p "$cache"
exec 9>"$venv.lock"
flock 9
if [ ! -f "$venv/installed" ] || [ ! -x "$program" ]; then
  rm -rf "$venv"
  python3 -m venv "$venv" >&2
  "$venv/bin/python" -m pip install --quiet --disable-pip-version-check "hepdata-validator==$version" >&2
  touch "$venv/installed"
fi
echo "$program"

#!/usr/bin/env bash
# Installs the Debian packages the build and the tests need when they are
# missing: compilers and test frameworks, toml++ and yaml-cpp for the scan
# program's config and output, OpenSSL's libcrypto for content hashes, Open
# MPI (unless an MPI is already on the path), Slurm with munge for the
# local batch cluster of the job-array test, and Python's venv for the
# HEPData validator of tools/setup-hepdata-validator.sh.  Without root rights it only
# names what is missing.
set -euo pipefail

wanted=(cmake g++ make pkg-config libgtest-dev libbenchmark-dev libtomlplusplus-dev libyaml-cpp-dev libssl-dev
        slurm-wlm munge python3-venv)
command -v mpicxx >/dev/null 2>&1 && command -v mpirun >/dev/null 2>&1 || wanted+=(openmpi-bin libopenmpi-dev)

missing=()
for package in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
done
[ ${#missing[@]} -eq 0 ] && exit 0

if [ "$(id -u)" -ne 0 ]; then
  echo "setup-system: missing Debian packages (install them as root): ${missing[*]}" >&2
  exit 0
fi
echo "Installing ${missing[*]}" >&2
export DEBIAN_FRONTEND=noninteractive
apt-get update -qq >&2
apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2

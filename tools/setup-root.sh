#!/usr/bin/env bash
# Prints the directory of a ROOTConfig.cmake for the build to use.
#
# A ROOT that the user's shell already provides (ROOT_DIR, ROOTSYS, a prefix
# in CMAKE_PREFIX_PATH, or root-config on PATH) is used as it is.  Otherwise the pinned ROOT wheel from PyPI is
# installed once into a virtual environment in the per-user cache, keyed by its
# version so that every clone of the project shares it.
set -euo pipefail

ROOT_WHEEL_VERSION=0.1a12

if [ -n "${ROOT_DIR:-}" ] && [ -f "${ROOT_DIR}/ROOTConfig.cmake" ]; then
  echo "${ROOT_DIR}"
  exit 0
fi
prefixes=()
[ -n "${ROOTSYS:-}" ] && prefixes+=("$ROOTSYS")
IFS=: read -r -a cmake_prefixes <<< "${CMAKE_PREFIX_PATH:-}"
prefixes+=("${cmake_prefixes[@]}")
command -v root-config >/dev/null 2>&1 && prefixes+=("$(root-config --prefix)")
for prefix in "${prefixes[@]}"; do
  [ -n "$prefix" ] || continue
  for d in "$prefix" "$prefix/cmake" "$prefix/lib/cmake/ROOT" "$prefix/share/root/cmake"; do
    if [ -f "$d/ROOTConfig.cmake" ]; then echo "$d"; exit 0; fi
  done
done

cache=${XDG_CACHE_HOME:-$HOME/.cache}/sterfit
venv=$cache/root-$ROOT_WHEEL_VERSION
python=${PYTHON:-python3}

if [ ! -x "$venv/bin/python" ]; then
  mkdir -p "$cache"
  "$python" -m venv "$venv" >&2
fi
site=$("$venv/bin/python" -c 'import sysconfig; print(sysconfig.get_paths()["purelib"])')
if [ ! -f "$site/ROOT/cmake/ROOTConfig.cmake" ]; then
  echo "Installing ROOT==$ROOT_WHEEL_VERSION into $venv" >&2
  "$venv/bin/pip" install --quiet --disable-pip-version-check "ROOT==$ROOT_WHEEL_VERSION" >&2
fi
# The wheel's exported CMake targets point at <python lib dir>/mock_site_packages,
# the name of its build-time staging folder; make that name lead to site-packages.
ln -sfn "$(basename "$site")" "$(dirname "$site")/mock_site_packages"
echo "$site/ROOT/cmake"

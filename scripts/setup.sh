#!/usr/bin/env bash
# Installs what the build and the tests need (Debian packages), when missing.
# With --tests also what only the tests use: PoCL, the OpenCL runtime on the
# CPU that the OpenCL backend's tests run on (it brings clang and LLVM, about
# 600 MB), and clinfo. The build needs only the OpenCL headers.
set -euo pipefail
need=()
have_pkg() { dpkg-query -W -f='${Status}' "$1" 2>/dev/null | grep -q "install ok installed"; }
for p in cmake g++ make libgtest-dev googletest libbenchmark-dev primesieve libprimesieve-dev libboinc-app-dev boinc-client \
         clang libclang-rt-14-dev iproute2 util-linux help2man man-db opencl-c-headers; do
  have_pkg "$p" || need+=("$p")
done
if [ "${1:-}" = "--tests" ]; then
  for p in pocl-opencl-icd ocl-icd-libopencl1 clinfo; do
    have_pkg "$p" || need+=("$p")
  done
fi
# pip fetches CUDA 12's device toolchain for scripts/cuda12_check.sh.
python3 -m pip --version >/dev/null 2>&1 || need+=(python3-pip)
if [ ${#need[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "setup: missing packages: ${need[*]} (run as root to install them)" >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${need[@]}"
fi

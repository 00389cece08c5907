#!/usr/bin/env bash
# Compiles the CUDA backend (gpu/cuda/cuda_backend.cu) with CUDA 12's device
# toolchain for the architectures CUDA 13 no longer builds (Maxwell, Pascal,
# Volta): a build made with CUDA 12.x must still compile there. Compiling is
# the whole check; nothing is linked or run.
#
# PyPI's CUDA 12 compiler package (nvidia-cuda-nvcc-cu12) holds ptxas,
# libdevice and the nvcc headers but no nvcc driver, so clang's CUDA front end
# drives the compile: CUDA 12.9's headers (with nvidia-cuda-runtime-cu12),
# its libdevice, and its ptxas, which turns the PTX into sm_50..sm_70 code.
# The packages go to $KV_CUDA12_DIR (default /opt/korvane/cuda12), once.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=${KV_CUDA12_DIR:-/opt/korvane/cuda12}
nvcc_pkg=nvidia-cuda-nvcc-cu12==12.9.86
runtime_pkg=nvidia-cuda-runtime-cu12==12.9.79
archs=(sm_50 sm_52 sm_60 sm_61 sm_70)
clang=${KV_CUDA12_CLANG:-clang++}

stamp="$dir/.installed-$nvcc_pkg-$runtime_pkg"
if [ ! -e "$stamp" ]; then
  rm -rf "$dir"
  mkdir -p "$dir"
  timeout 600 python3 -m pip install --quiet --disable-pip-version-check --root-user-action=ignore --no-deps --target "$dir/site" \
    "$nvcc_pkg" "$runtime_pkg"
  touch "$stamp"
fi

# The layout clang expects of a CUDA installation, made of links.
root="$dir/root"
if [ ! -e "$root/bin/ptxas" ]; then
  rm -rf "$root"
  mkdir -p "$root/include" "$root/bin" "$root/nvvm/libdevice" "$root/lib64"
  cp -rs "$dir/site/nvidia/cuda_runtime/include/." "$root/include/"
  cp -rs "$dir/site/nvidia/cuda_nvcc/include/." "$root/include/"
  ln -s "$dir/site/nvidia/cuda_nvcc/nvvm/libdevice/libdevice.10.bc" "$root/nvvm/libdevice/"
  ln -s "$dir/site/nvidia/cuda_runtime/lib/"* "$root/lib64/"
  ln -s "$dir/site/nvidia/cuda_nvcc/bin/ptxas" "$root/bin/ptxas"
fi
echo "cuda12_check: $("$root/bin/ptxas" --version | tail -1)"

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
# clang 14 knows CUDA up to 11.5: it warns about the newer version, and its
# texture wrapper needs the texture references that CUDA 12 removed (the
# kernels use no textures, so the wrapper is left out).
flags=(-x cuda -std=c++20 -O2 --cuda-path="$root" -I. -Wall -Wextra -Wno-unknown-cuda-version
       -D__CLANG_CUDA_TEXTURE_INTRINSICS_H__ -DKV_CUDA_BUILT_FOR="\"cuda12-check\"")
status=0
for a in "${archs[@]}"; do
  if "$clang" "${flags[@]}" --cuda-device-only --cuda-gpu-arch="$a" -Xcuda-ptxas -maxrregcount=32 \
      -c gpu/cuda/cuda_backend.cu -o "$out/$a.cubin"; then
    echo "cuda12_check: $a compiled"
  else
    echo "cuda12_check: $a FAILED" >&2
    status=1
  fi
done
if "$clang" "${flags[@]}" --cuda-host-only -c gpu/cuda/cuda_backend.cu -o "$out/host.o"; then
  echo "cuda12_check: host side compiled against the CUDA 12 headers"
else
  echo "cuda12_check: host side FAILED" >&2
  status=1
fi
exit $status

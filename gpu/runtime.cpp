// The runtime binding's dispatch: every rt_* operation goes to one backend,
// chosen once for the process (thread-safe static initialisation): the CUDA
// runtime when the build has it and it reports at least one device, else the
// host backend, whose device 0 is the CPU.
#include "gpu/runtime.h"

#include "gpu/host_backend.h"
#ifdef KORVANE_HAVE_CUDA
#include "gpu/cuda_backend.h"
#endif

namespace {

#ifdef KORVANE_HAVE_CUDA
bool choose_cuda() { return cuda_rt_device_count() > 0; }
#else
bool choose_cuda() { return false; }
#endif

bool use_cuda() {
  static const bool chosen = choose_cuda();
  return chosen;
}

} // namespace

// With CUDA in the build, each operation picks its backend; without, the
// host backend is called directly.
#ifdef KORVANE_HAVE_CUDA
#define KV_DISPATCH(call) (use_cuda() ? cuda_##call : host_##call)
#else
#define KV_DISPATCH(call) host_##call
#endif

bool rt_using_cuda() { return use_cuda(); }

int rt_get_device_properties(gpu_device_props* props, int device) {
  return KV_DISPATCH(rt_get_device_properties(props, device));
}
int rt_get_last_error() { return KV_DISPATCH(rt_get_last_error()); }
const char* rt_get_error_string(int error) { return KV_DISPATCH(rt_get_error_string(error)); }
int rt_set_device(int device) { return KV_DISPATCH(rt_set_device(device)); }
int rt_set_device_flags(unsigned flags) { return KV_DISPATCH(rt_set_device_flags(flags)); }
int rt_malloc(void** where, size_t bytes) { return KV_DISPATCH(rt_malloc(where, bytes)); }
void rt_free(void* p) { KV_DISPATCH(rt_free(p)); }
int rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind) {
  return KV_DISPATCH(rt_memcpy(dst, src, bytes, kind));
}
int rt_memcpy_to_symbol(gpu_symbol symbol, const void* src, size_t bytes) {
  return KV_DISPATCH(rt_memcpy_to_symbol(symbol, src, bytes));
}
int rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& args) {
  return KV_DISPATCH(rt_launch(kernel, blocks, args));
}

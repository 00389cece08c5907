// The runtime binding's dispatch: every rt_* operation goes to one backend,
// chosen once for the process (thread-safe static initialisation): the CUDA
// runtime when the build has it and it reports at least one device, else the
// host backend, whose device 0 is the CPU.
#include "gpu/runtime.h"

#include <cstdio>

#include "base/util.h"
#include "gpu/host/host_backend.h"
#ifdef KORVANE_HAVE_CUDA
#include "gpu/cuda/cuda_backend.h"
#endif

namespace {

struct backend_choice {
  bool cuda = false;
  bool gpu_unusable = false; // a GPU may be there, but the runtime cannot use it
  char reason[320] = "";
};

// The CUDA runtime's numbers of the two "no GPU" answers.
constexpr int error_insufficient_driver = 35;
constexpr int error_no_device = 100;

#ifdef KORVANE_HAVE_CUDA
// No GPU means no device, or no NVIDIA driver at all (the runtime's
// "insufficient driver" with driver version 0). Every other error (a driver
// too old for this runtime, a stub library, a failed initialisation) means
// that a GPU may be there and is not used: it is named.
backend_choice choose() {
  backend_choice c;
  const cuda_probe p = cuda_rt_probe();
  const rt_probe_verdict v = rt_judge_probe(p.error, p.count, p.driver_version);
  if (v == probe_use_cuda) {
    c.cuda = true;
    return c;
  }
  if (v == probe_no_gpu) {
    host_set_device_note("no CUDA device");
    return c;
  }
  c.gpu_unusable = true;
  if (p.driver_version > 0)
    snprintf(c.reason, sizeof c.reason, "CUDA error %d: %s (the driver supports CUDA %d.%d)", p.error,
             cuda_rt_get_error_string(p.error), p.driver_version / 1000, p.driver_version % 1000 / 10);
  else
    snprintf(c.reason, sizeof c.reason, "CUDA error %d: %s", p.error, cuda_rt_get_error_string(p.error));
  fprintf(stderr, "%sGPU not used: %s\n", message_prefix(), c.reason);
  char note[400];
  snprintf(note, sizeof note, "GPU not used: %s", c.reason);
  host_set_device_note(note);
  return c;
}
#else
// The device note keeps its default, "no CUDA device". Without CUDA the
// host backend's calls do not pass through this choice, so a worker may read
// the note while another makes the choice: it must not be written here.
backend_choice choose() { return backend_choice{}; }
#endif

bool use_cuda() {
  static const backend_choice chosen = choose();
  // The BOINC build never sieves on the CPU in place of a GPU it was given:
  // the client is told to try again later.
  if constexpr (boinc_build)
    if (chosen.gpu_unusable) program_temporary_exit(chosen.reason);
  return chosen.cuda;
}

} // namespace

const char* rt_kernel_name(gpu_kernel kernel) {
  static const char* const names[gpu_kernel_count] = {"d_start_ns",
                                                      "d_check_more_ns",
                                                      "d_check_more_ns_small_kmax",
                                                      "d_check_more_ns_32",
                                                      "d_check_more_ns_24",
                                                      "d_check_more_ns_32_24",
                                                      "d_check_more_ns_small_kmax_fermi",
                                                      "d_check_more_ns_32_fermi",
                                                      "d_check_short_ns"};
  return kernel >= 0 && kernel < gpu_kernel_count ? names[kernel] : "unknown kernel";
}

bool rt_error_is_sticky(int error) {
  // The CUDA runtime's errors after which its context is unusable (both
  // backends number them alike): uncorrectable ECC 214, illegal address 700,
  // launch timeout 702, hardware stack error 714, illegal instruction 715,
  // misaligned address 716, invalid address space 717, invalid program
  // counter 718, launch failure 719.
  return error == 214 || error == 700 || error == 702 || (error >= 714 && error <= 719);
}

rt_probe_verdict rt_judge_probe(int error, int count, int driver_version) {
  if (error == 0) return count > 0 ? probe_use_cuda : probe_no_gpu;
  if (error == error_no_device || (error == error_insufficient_driver && driver_version == 0)) return probe_no_gpu;
  return probe_gpu_unusable;
}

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
int rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream) {
  return KV_DISPATCH(rt_memcpy(dst, src, bytes, kind, stream));
}
int rt_memcpy_to_symbol(gpu_symbol symbol, const void* src, size_t bytes, gpu_stream stream) {
  return KV_DISPATCH(rt_memcpy_to_symbol(symbol, src, bytes, stream));
}
int rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& args, gpu_stream stream) {
  return KV_DISPATCH(rt_launch(kernel, blocks, args, stream));
}
int rt_stream_create(gpu_stream* stream) { return KV_DISPATCH(rt_stream_create(stream)); }
void rt_stream_destroy(gpu_stream stream) { KV_DISPATCH(rt_stream_destroy(stream)); }
int rt_stream_query(gpu_stream stream) { return KV_DISPATCH(rt_stream_query(stream)); }
int rt_host_alloc(void** where, size_t bytes) { return KV_DISPATCH(rt_host_alloc(where, bytes)); }
void rt_host_free(void* p) { KV_DISPATCH(rt_host_free(p)); }
int rt_device_code_check() { return KV_DISPATCH(rt_device_code_check()); }
const char* rt_built_for() { return KV_DISPATCH(rt_built_for()); }

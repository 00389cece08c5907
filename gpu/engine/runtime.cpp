// The runtime binding's dispatch: every rt_* operation goes to one backend,
// chosen once for the process (thread-safe static initialisation) from the
// --backend request: the CUDA runtime when the build has it and it reports
// at least one device, else OpenCL's GPU and accelerator devices, else the
// host backend, whose device 0 is the CPU. Why no GPU is used goes into the
// host device's name.
#include "gpu/runtime.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/run_config.h"
#include "base/util.h"
#include "gpu/host/host_backend.h"
#ifdef KORVANE_HAVE_CUDA
#include "gpu/cuda/cuda_backend.h"
#endif
#ifdef KORVANE_HAVE_OPENCL
#include "gpu/opencl/opencl_backend.h"
#endif

namespace {

struct backend_choice {
  rt_backend_kind kind = backend_host;
  bool gpu_unusable = false; // a GPU may be there, but its API cannot use it
  char reason[320] = "";
};

// The CUDA runtime's numbers of the two "no GPU" answers.
constexpr int error_insufficient_driver = 35;
constexpr int error_no_device = 100;
constexpr int status_no_device = -150;

rt_backend_request g_request = request_auto; // written before the choice, on the main thread

// A requested API without a usable device: the run ends (the BOINC build
// asks the client to try again later).
[[noreturn]] void requested_but_unusable(const char* text) {
  fprintf(stderr, "%s%s\n", message_prefix(), text);
  if constexpr (boinc_build) program_temporary_exit(text);
  program_exit(status_no_device);
}

#if !defined(KORVANE_HAVE_CUDA) || !defined(KORVANE_HAVE_OPENCL)
[[noreturn]] void not_in_this_build(const char* api) {
  fprintf(stderr, "%s--backend=%s: this build has no %s backend.\n", message_prefix(), api,
          strcmp(api, "cuda") == 0 ? "CUDA" : "OpenCL");
  program_exit(1);
}
#endif

void gpu_not_used(backend_choice& c) {
  c.gpu_unusable = true;
  fprintf(stderr, "%sGPU not used: %s\n", message_prefix(), c.reason);
  char note[400];
  snprintf(note, sizeof note, "GPU not used: %s", c.reason);
  host_set_device_note(note);
}

#ifdef KORVANE_HAVE_CUDA
// No GPU means no device, or no NVIDIA driver at all (the runtime's
// "insufficient driver" with driver version 0). Every other error (a driver
// too old for this runtime, a stub library, a failed initialisation) means
// that a GPU may be there and is not used: it is named. True when CUDA serves.
bool try_cuda(backend_choice& c) {
  const cuda_probe p = cuda_rt_probe();
  const rt_probe_verdict v = rt_judge_probe(p.error, p.count, p.driver_version);
  if (v == probe_use_cuda) {
    c.kind = backend_cuda;
    return true;
  }
  if (v == probe_no_gpu) return false;
  if (p.driver_version > 0)
    snprintf(c.reason, sizeof c.reason, "CUDA error %d: %s (the driver supports CUDA %d.%d)", p.error,
             cuda_rt_get_error_string(p.error), p.driver_version / 1000, p.driver_version % 1000 / 10);
  else
    snprintf(c.reason, sizeof c.reason, "CUDA error %d: %s", p.error, cuda_rt_get_error_string(p.error));
  gpu_not_used(c);
  return false;
}
#endif

#ifdef KORVANE_HAVE_OPENCL
// OpenCL's devices (with CPUs when asked for by name); an error of the
// platform or device queries with no device found means a GPU may be there:
// it is named. True when OpenCL serves; else *note says why not.
bool try_opencl(backend_choice& c, bool cpus, char* note, size_t note_size) {
  const ocl_probe p = ocl_rt_probe(cpus);
  if (p.count > 0) {
    c.kind = backend_opencl;
    return true;
  }
  if (!p.library) {
    snprintf(note, note_size, "no OpenCL library: %s", p.why);
  } else if (p.error != 0) {
    snprintf(c.reason, sizeof c.reason, "%s", ocl_rt_get_error_string(p.error));
    snprintf(note, note_size, "%s", c.reason);
  } else {
    snprintf(note, note_size, cpus ? "no OpenCL device" : "no OpenCL GPU");
  }
  return false;
}
#endif

#ifdef KORVANE_HAVE_OPENCL
// The BOINC build: the OpenCL GPU the client assigned (boinc_get_opencl_ids),
// as device 0 whatever number the client gives it. False with *note empty
// when the client gave no GPU; false with *note set when its GPU is unusable.
bool g_client_device = false; // set by the choice, read after it

bool try_client_opencl(backend_choice& c, char* note, size_t note_size) {
  const char* why = "";
  if (!ocl_rt_load(&why)) {
    snprintf(note, note_size, "no OpenCL library: %s", why);
    return false;
  }
  void* platform = nullptr;
  void* device = nullptr;
  char text[320] = "";
  const int r = client_opencl_device(&platform, &device, text, sizeof text);
  if (r == 0) return false;
  if (r < 0) {
    snprintf(note, note_size, "%s", text);
    return false;
  }
  if (ocl_rt_use_device(platform, device).count != 1) {
    snprintf(note, note_size, "the device lacks a compiler, the full profile or work-groups of %d",
             gpu_threads_per_block);
    return false;
  }
  g_client_device = true;
  c.kind = backend_opencl;
  return true;
}
#endif

backend_choice choose() {
  backend_choice c;
  char text[480];
  switch (g_request) {
  case request_host: host_set_device_note("--backend=host"); return c;
  case request_cuda:
#ifdef KORVANE_HAVE_CUDA
    if (try_cuda(c)) return c;
    snprintf(text, sizeof text, "--backend=cuda: no usable CUDA device%s%s", c.reason[0] ? ": " : "", c.reason);
    requested_but_unusable(text);
#else
    not_in_this_build("cuda");
#endif
  case request_opencl: {
#ifdef KORVANE_HAVE_OPENCL
    char note[400] = "";
    if constexpr (boinc_build) {
      if (try_client_opencl(c, note, sizeof note)) return c;
      if (note[0]) {
        snprintf(text, sizeof text, "--backend=opencl: the client's OpenCL GPU cannot be used (%s)", note);
        requested_but_unusable(text);
      }
    }
    if (try_opencl(c, true, note, sizeof note)) return c;
    snprintf(text, sizeof text, "--backend=opencl: no usable OpenCL device (%s)", note);
    requested_but_unusable(text);
#else
    not_in_this_build("opencl");
#endif
  }
  case request_auto: break;
  }
#ifdef KORVANE_HAVE_CUDA
  if (try_cuda(c) || c.gpu_unusable) return c;
#endif
#ifdef KORVANE_HAVE_OPENCL
  // The BOINC build uses only the GPU the client assigned: an OpenCL app
  // version names the backend, and a CPU app version must not take a GPU
  // it finds by itself.
  if constexpr (!boinc_build) {
    char note[400] = "";
    if (try_opencl(c, false, note, sizeof note)) return c;
    if (c.reason[0]) {
      // An OpenCL error where a GPU may be.
      gpu_not_used(c);
      return c;
    }
    char full[440];
    snprintf(full, sizeof full, "no CUDA device, %s", note);
    host_set_device_note(full);
  }
#endif
  return c;
}

const backend_choice& chosen() {
  static const backend_choice c = choose();
  // The BOINC build never sieves on the CPU in place of a GPU it was given:
  // the client is told to try again later. A CPU app version (no GPU in the
  // init data) runs on the host backend; so does a test's stand-in GPU.
  if constexpr (boinc_build) {
    if (c.gpu_unusable) program_temporary_exit(c.reason);
    if (c.kind == backend_host && g_config.gpu_assigned && host_test_device_count() == 0)
      program_temporary_exit("no CUDA device");
  }
  return c;
}

rt_backend_kind use_backend() { return chosen().kind; }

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

// Each operation goes to the chosen backend.
#ifdef KORVANE_HAVE_CUDA
#define KV_CUDA_CASE(call) \
  case backend_cuda: return cuda_##call;
#else
#define KV_CUDA_CASE(call)
#endif
#ifdef KORVANE_HAVE_OPENCL
#define KV_OPENCL_CASE(call) \
  case backend_opencl: return ocl_##call;
#else
#define KV_OPENCL_CASE(call)
#endif
#define KV_DISPATCH(call)   \
  switch (use_backend()) {  \
    KV_CUDA_CASE(call)      \
    KV_OPENCL_CASE(call)    \
  default: return host_##call; \
  }

bool rt_using_cuda() { return use_backend() == backend_cuda; }
bool rt_device_is_host() { return use_backend() == backend_host; }
rt_backend_kind rt_backend() { return use_backend(); }

const char* rt_backend_name(rt_backend_kind kind) {
  switch (kind) {
  case backend_cuda: return "CUDA";
  case backend_opencl: return "OpenCL";
  default: return "host";
  }
}

bool rt_parse_backend(const char* text, rt_backend_request* out) {
  static const struct {
    const char* name;
    rt_backend_request request;
  } names[] = {{"cuda", request_cuda}, {"opencl", request_opencl}, {"host", request_host}};
  for (const auto& n : names)
    if (strcmp(text, n.name) == 0) {
      *out = n.request;
      return true;
    }
  return false;
}

void rt_request_backend(rt_backend_request request) { g_request = request; }

void rt_prepare_choice() {
#ifdef KORVANE_HAVE_OPENCL
  if (g_request == request_auto && !boinc_build) ocl_rt_probe_gpus_early();
#endif
}

void rt_list_devices() {
  const rt_backend_kind kind = use_backend();
  int count = 1;
#ifdef KORVANE_HAVE_CUDA
  if (kind == backend_cuda) count = cuda_rt_probe().count;
#endif
#ifdef KORVANE_HAVE_OPENCL
  if (kind == backend_opencl) count = ocl_rt_device_count();
#endif
  for (int d = 0; d < count; ++d) {
    gpu_device_props props{};
    const char* platform = kind == backend_cuda ? "NVIDIA CUDA" : kind == backend_opencl ? "" : "this machine";
    const char* name = props.name;
#ifdef KORVANE_HAVE_OPENCL
    if (kind == backend_opencl) {
      const ocl_device_summary s = ocl_rt_device_summary(d);
      name = s.name;
      platform = s.platform;
      props.multiProcessorCount = static_cast<int>(s.compute_units);
      props.totalGlobalMem = s.memory;
    } else
#endif
    if (rt_get_device_properties(&props, d) != 0) {
      rt_get_last_error();
      continue;
    }
    // The CUDA backend's names start with the API, which has a column here.
    if (kind == backend_cuda && strncmp(name, "CUDA ", 5) == 0) name += 5;
    printf("%d: %s, %s, platform %s, %d compute units, %" PRIu64 " MiB\n", d, rt_backend_name(kind), name, platform,
           props.multiProcessorCount, props.totalGlobalMem >> 20);
  }
  fflush(stdout);
}

// The client's OpenCL GPU is the one device, whatever its number.
static int device_index(int device) {
#ifdef KORVANE_HAVE_OPENCL
  use_backend(); // the choice sets g_client_device
  return g_client_device ? 0 : device;
#else
  return device;
#endif
}

int rt_get_device_properties(gpu_device_props* props, int device) {
  // The first call of every worker: device_index and the dispatch make the
  // choice, so its refusals hold whatever the backend.
  device = device_index(device);
  KV_DISPATCH(rt_get_device_properties(props, device))
}
int rt_get_last_error() { KV_DISPATCH(rt_get_last_error()) }
const char* rt_get_error_string(int error) { KV_DISPATCH(rt_get_error_string(error)) }
int rt_set_device(int device) {
  device = device_index(device);
  KV_DISPATCH(rt_set_device(device))
}
int rt_set_device_flags(unsigned flags) { KV_DISPATCH(rt_set_device_flags(flags)) }
int rt_malloc(void** where, size_t bytes) { KV_DISPATCH(rt_malloc(where, bytes)) }
void rt_free(void* p) { KV_DISPATCH(rt_free(p)) }
int rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream) {
  KV_DISPATCH(rt_memcpy(dst, src, bytes, kind, stream))
}
int rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& args, gpu_stream stream) {
  KV_DISPATCH(rt_launch(kernel, blocks, args, stream))
}
int rt_stream_create(gpu_stream* stream) { KV_DISPATCH(rt_stream_create(stream)) }
void rt_stream_destroy(gpu_stream stream) { KV_DISPATCH(rt_stream_destroy(stream)) }
int rt_stream_query(gpu_stream stream) { KV_DISPATCH(rt_stream_query(stream)) }
int rt_host_alloc(void** where, size_t bytes) { KV_DISPATCH(rt_host_alloc(where, bytes)) }
void rt_host_free(void* p) { KV_DISPATCH(rt_host_free(p)) }
int rt_device_code_check() { KV_DISPATCH(rt_device_code_check()) }
const char* rt_built_for() { KV_DISPATCH(rt_built_for()) }

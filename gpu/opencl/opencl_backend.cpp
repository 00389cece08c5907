// The OpenCL backend: device enumeration, one context and program per
// device, one in-order queue and kernel set per stream, and the rt_*
// operations on them. Invariants: a stream is used only by the thread that
// made it, so its kernels' arguments are never set by two threads at once;
// every cl_mem the engine holds is in the registry with its size, so copies
// and launches past an array are refused instead of running off its end.
#include "gpu/opencl/opencl_backend.h"

#include <cerrno>
#include <cinttypes>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "base/util.h"
#include "gpu/opencl/opencl_gpu_look.h"
#include "gpu/opencl/opencl_loader.h"

namespace {

// Passed to program_exit by device_failure and by build_program when the constants layout differs.
constexpr int status_bad_device = -150;

// Indexed by gpu_kernel, so the order must follow that enum. A swapped pair would still build and
// launch, but ocl_rt_launch would run the wrong kernel. Each name must also exist as a kernel in
// the built source, or build_program ends the run.
const char* const kernel_names[gpu_kernel_count] = {
    "d_start_ns",         "d_check_more_ns",          "d_check_more_ns_small_kmax",
    "d_check_more_ns_32", "d_check_more_ns_24",       "d_check_more_ns_32_24",
    "d_check_more_ns_small_kmax_fermi", "d_check_more_ns_32_fermi", "d_check_short_ns"};

// One usable device, created by a probe or by ocl_rt_use_device and never deleted. It is held by
// pointer because a std::mutex can't be moved when the vector grows, and because
// ocl_rt_device_summary hands out pointers into its strings.
struct ocl_dev {
  cl_platform_id platform = nullptr;
  cl_device_id id = nullptr;
  std::string name, platform_name;
  uint32_t compute_units = 0;
  uint64_t memory = 0;
  std::mutex lock; // guards the rest
  cl_context context = nullptr;
  cl_command_queue util_queue = nullptr; // maps and unmaps of page-locked memory
  cl_program program = nullptr;
  // Set as the last step of build_program, after the work-group and layout checks; program alone
  // is set earlier and does not mean the build was accepted.
  bool built = false;
};

// Kernel objects store their arguments, so every stream has its own set: setting arguments for one
// stream cannot disturb a launch on another.
struct ocl_stream {
  int device;
  cl_command_queue queue;
  cl_kernel kernels[gpu_kernel_count];
};

// The device is kept because ocl_rt_host_free must unmap on the queue of the device that mapped
// the block, whatever device the calling thread has selected by then.
struct host_block {
  int device;
  cl_mem mem;
};

// One lock guards both maps. Device arrays are keyed by the cl_mem handle itself, page-locked
// blocks by the host address that the mapping returned.
struct registry {
  std::mutex lock;
  std::map<void*, size_t> buffers;   // device arrays: handle -> bytes
  std::map<void*, host_block> hosts; // page-locked memory: mapped address -> buffer
};

// Null until a probe or ocl_rt_load has loaded the library. The functions that call through it
// rely on a device, stream or registered buffer existing, which implies that the load succeeded.
const ocl_api* g_api = nullptr;
// The position in this vector is the device number used by the rt functions. Like the registry
// below, it is never destroyed, so it stays valid while static destructors run at exit.
std::vector<ocl_dev*>* g_devices = new std::vector<ocl_dev*>; // filled once by the probe
registry& g_registry = *new registry;

// The first error of this thread since the last ocl_rt_get_last_error, which returns and clears
// it.
thread_local int t_pending = CL_SUCCESS;
// The device this thread chose with ocl_rt_set_device; -1 makes current() return null, so
// allocations and stream creation fail with CL_INVALID_CONTEXT until one is chosen.
thread_local int t_device = -1;

// Returns the error it is given but records it only when none is pending, so a later consequence
// does not hide the first cause. Functions that return void, such as ocl_rt_free, report through
// this alone.
int fail(int error) {
  if (t_pending == CL_SUCCESS) t_pending = error;
  return error;
}

// Asks for the size first, then the text. The reported size includes the terminating zero, so the
// string is cut back to its C length; otherwise comparisons such as the one with FULL_PROFILE
// would fail.
std::string info_text(cl_platform_id p, cl_platform_info what) {
  size_t n = 0;
  if (g_api->clGetPlatformInfo(p, what, 0, nullptr, &n) != CL_SUCCESS || n == 0) return "";
  std::string s(n, '\0');
  g_api->clGetPlatformInfo(p, what, n, s.data(), nullptr);
  s.resize(strlen(s.c_str()));
  return s;
}

std::string info_text(cl_device_id d, cl_device_info what) {
  size_t n = 0;
  if (g_api->clGetDeviceInfo(d, what, 0, nullptr, &n) != CL_SUCCESS || n == 0) return "";
  std::string s(n, '\0');
  g_api->clGetDeviceInfo(d, what, n, s.data(), nullptr);
  s.resize(strlen(s.c_str()));
  return s;
}

// A failed query gives the zero value, so usable() refuses a device that cannot answer, and a
// failed memory or unit count reads as 0.
template <typename T> T info_value(cl_device_id d, cl_device_info what) {
  T v{};
  if (g_api->clGetDeviceInfo(d, what, sizeof v, &v, nullptr) != CL_SUCCESS) return T{};
  return v;
}

// A device the kernels can run on: available, with a compiler, the full
// profile (64-bit integers) and work-groups of 128.
bool usable(cl_device_id d) {
  return info_value<cl_bool>(d, CL_DEVICE_AVAILABLE) && info_value<cl_bool>(d, CL_DEVICE_COMPILER_AVAILABLE) &&
         info_text(d, CL_DEVICE_PROFILE) == "FULL_PROFILE" &&
         info_value<size_t>(d, CL_DEVICE_MAX_WORK_GROUP_SIZE) >= static_cast<size_t>(gpu_threads_per_block);
}

// Null for a negative or too large number; the sign is tested before the cast, which would
// otherwise turn -1 into a huge index.
ocl_dev* device_of(int d) {
  return d >= 0 && static_cast<size_t>(d) < g_devices->size() ? (*g_devices)[static_cast<size_t>(d)] : nullptr;
}

ocl_dev* current() { return device_of(t_device); }

// The context and the utility queue of a device, made once.
int open_context(ocl_dev& d) {
  // Threads that select the same device at once are serialised here, so one of them makes the
  // context and the others find it.
  std::lock_guard<std::mutex> g(d.lock);
  if (d.context) return CL_SUCCESS;
  const cl_context_properties props[] = {CL_CONTEXT_PLATFORM, reinterpret_cast<cl_context_properties>(d.platform),
                                         0};
  cl_int e = CL_SUCCESS;
  cl_context c = g_api->clCreateContext(props, 1, &d.id, nullptr, nullptr, &e);
  if (e != CL_SUCCESS) return e;
  // No properties: the queue is in-order, which layout_matches relies on when it reads right after
  // its kernel.
  cl_command_queue q = g_api->clCreateCommandQueue(c, d.id, 0, &e);
  if (e != CL_SUCCESS) {
    g_api->clReleaseContext(c);
    return e;
  }
  // Stored only after both calls succeeded, so a failure leaves context null and a later
  // ocl_rt_set_device can try again.
  d.context = c;
  d.util_queue = q;
  return CL_SUCCESS;
}

// The source to build: the embedded one, or the test-only file named by
// KV_TEST_OPENCL_SOURCE.
std::string kernel_source() {
  // An empty variable counts as unset.
  const char* test_file = std::getenv("KV_TEST_OPENCL_SOURCE");
  if (!test_file || !*test_file) return kv_opencl_kernel_source;
  std::string s;
  if (FILE* f = fopen(test_file, "rb")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, f)) > 0) s.append(buf, n);
    fclose(f);
  }
  return s;
}

// Prints the device, the step, the error and any build log, then ends the run. Being noreturn, it
// lets build_program go on after each check without a failure path.
[[noreturn]] void device_failure(int device, const ocl_dev& d, const char* what, int error, const std::string& log) {
  fprintf(stderr, "%sOpenCL device %d (%s, platform %s): %s: %s\n", message_prefix(), device, d.name.c_str(),
          d.platform_name.c_str(), what, ocl_rt_get_error_string(error));
  if (!log.empty()) fprintf(stderr, "Build log:\n%s\n", log.c_str());
  fprintf(stderr, "%sThe OpenCL device cannot be used; the run ends.\n", message_prefix());
  program_exit(status_bad_device);
}

// The host's layout of the record against the device's: a record of
// distinct values goes in as the argument, every field comes back as a
// 64-bit word.
bool layout_matches(ocl_dev& d, std::string* detail) {
  // Every field gets its own value, so two fields exchanged or shifted by padding show up as a
  // mismatch instead of comparing equal by chance.
  kv_constants probe{};
  probe.kmax = 0x0102030405060708ull;
  probe.kmin = 0x1112131415161718ull;
  probe.nmin = 0x21222324;
  probe.nmax = 0x31323334;
  probe.nstep = 0x41424344;
  probe.kernel_nstep = 0x51525354;
  probe.search_proth = 0x61626364;
  probe.bbits = -7;
  probe.mont_nstep = 0x71727374;
  probe.mont_nstep_small = 0x81828384;
  probe.r0 = 0x9192939495969798ull;
  // The order is that of the record and must match the fields table below and the words the layout
  // kernel writes. bbits is widened with its sign, so -7 is expected as 0xFFFFFFFFFFFFFFF9.
  const cl_ulong want[11] = {probe.kmax,         probe.kmin, probe.nmin,  probe.nmax,
                             probe.nstep,        probe.kernel_nstep,      probe.search_proth,
                             static_cast<cl_ulong>(static_cast<int64_t>(probe.bbits)), probe.mont_nstep,
                             probe.mont_nstep_small, probe.r0};
  cl_int e = CL_SUCCESS;
  cl_kernel k = g_api->clCreateKernel(d.program, "kv_constants_layout", &e);
  if (e != CL_SUCCESS) {
    *detail = std::string("clCreateKernel: ") + ocl_rt_get_error_string(e);
    return false;
  }
  // From here each step runs only if e is still CL_SUCCESS, so the first error falls through to
  // the releases below and is reported after them.
  cl_mem out = g_api->clCreateBuffer(d.context, CL_MEM_WRITE_ONLY, sizeof want, nullptr, &e);
  cl_ulong got[11] = {};
  if (e == CL_SUCCESS) e = g_api->clSetKernelArg(k, 0, sizeof probe, &probe);
  if (e == CL_SUCCESS) e = g_api->clSetKernelArg(k, 1, sizeof out, &out);
  const size_t one = 1;
  if (e == CL_SUCCESS) e = g_api->clEnqueueNDRangeKernel(d.util_queue, k, 1, nullptr, &one, &one, 0, nullptr, nullptr);
  // CL_TRUE makes the read wait; with the in-order queue it also waits for the kernel, so got is
  // complete on return.
  if (e == CL_SUCCESS) e = g_api->clEnqueueReadBuffer(d.util_queue, out, CL_TRUE, 0, sizeof got, got, 0, nullptr, nullptr);
  if (out) g_api->clReleaseMemObject(out);
  g_api->clReleaseKernel(k);
  if (e != CL_SUCCESS) {
    *detail = std::string("the layout kernel: ") + ocl_rt_get_error_string(e);
    return false;
  }
  static const char* const fields[11] = {"kmax", "kmin", "nmin", "nmax", "nstep", "kernel_nstep",
                                         "search_proth", "bbits", "mont_nstep", "mont_nstep_small", "r0"};
  for (int i = 0; i < 11; ++i)
    if (got[i] != want[i]) {
      char text[160];
      snprintf(text, sizeof text, "field %s reads 0x%" PRIx64 " instead of 0x%" PRIx64, fields[i],
               static_cast<uint64_t>(got[i]), static_cast<uint64_t>(want[i]));
      *detail = text;
      return false;
    }
  return true;
}

// The program of a device, built once; ends the run when it cannot be.
void build_program(int device, ocl_dev& d) {
  // Held during the whole build: a second thread waits and then returns on built. It also covers
  // the utility queue that layout_matches uses, which is why that function takes no lock itself;
  // the mutex is not recursive.
  std::lock_guard<std::mutex> g(d.lock);
  if (d.built) return;
  const std::string source = kernel_source();
  const char* text = source.c_str();
  const size_t length = source.size();
  cl_int e = CL_SUCCESS;
  cl_program p = g_api->clCreateProgramWithSource(d.context, 1, &text, &length, &e);
  if (e != CL_SUCCESS) device_failure(device, d, "clCreateProgramWithSource", e, "");
  std::string options = "-cl-std=CL1.2";
  if (const char* extra = std::getenv("KV_TEST_OPENCL_OPTIONS"); extra && *extra) options += std::string(" ") + extra;
  e = g_api->clBuildProgram(p, 1, &d.id, options.c_str(), nullptr, nullptr);
  if (e != CL_SUCCESS) {
    std::string log;
    size_t n = 0;
    // The log is only extra text for the message; if it cannot be fetched, the build error is
    // still reported without it.
    if (g_api->clGetProgramBuildInfo(p, d.id, CL_PROGRAM_BUILD_LOG, 0, nullptr, &n) == CL_SUCCESS && n > 0) {
      log.assign(n, '\0');
      g_api->clGetProgramBuildInfo(p, d.id, CL_PROGRAM_BUILD_LOG, n, log.data(), nullptr);
      log.resize(strlen(log.c_str()));
    }
    device_failure(device, d, "the kernels failed to build (clBuildProgram)", e, log);
  }
  // Must be set before layout_matches, which creates its kernel from d.program.
  d.program = p;
  // Every kernel must run in work-groups of 128.
  for (const char* name : kernel_names) {
    // Made only to ask for its limit and released at once; the kernels that are launched are
    // created per stream in ocl_rt_stream_create.
    cl_kernel k = g_api->clCreateKernel(p, name, &e);
    if (e != CL_SUCCESS) device_failure(device, d, (std::string("clCreateKernel ") + name).c_str(), e, "");
    size_t wg = 0;
    e = g_api->clGetKernelWorkGroupInfo(k, d.id, CL_KERNEL_WORK_GROUP_SIZE, sizeof wg, &wg, nullptr);
    g_api->clReleaseKernel(k);
    if (e != CL_SUCCESS) device_failure(device, d, "clGetKernelWorkGroupInfo", e, "");
    // This limit belongs to the compiled kernel and can be lower than the device maximum that
    // usable() tested. A launch passes 128 as the local size, which OpenCL refuses above the
    // limit.
    if (wg < static_cast<size_t>(gpu_threads_per_block)) {
      char what[160];
      snprintf(what, sizeof what, "%s runs at most %zu work-items per group, not %d", name, wg,
               gpu_threads_per_block);
      device_failure(device, d, what, CL_INVALID_WORK_GROUP_SIZE, "");
    }
  }
  std::string detail;
  if (!layout_matches(d, &detail)) {
    fprintf(stderr, "%sOpenCL device %d (%s): the kernels' constants record differs from the host's: %s\n",
            message_prefix(), device, d.name.c_str(), detail.c_str());
    fprintf(stderr, "%sThe OpenCL device cannot be used; the run ends.\n", message_prefix());
    program_exit(status_bad_device);
  }
  d.built = true;
}

// The size of a registered device array, or 0.
size_t buffer_bytes(const void* p) {
  // 0 stands both for an unknown handle and for an array made with 0 bytes; either way it is below
  // any non-zero need, so the callers refuse it.
  std::lock_guard<std::mutex> g(g_registry.lock);
  auto it = g_registry.buffers.find(const_cast<void*>(p));
  return it == g_registry.buffers.end() ? 0 : it->second;
}

ocl_stream* stream_of(gpu_stream s) { return static_cast<ocl_stream*>(s); }

} // namespace

namespace {

// Lists the usable devices of every platform. library false means the loader failed, with the
// reason in why; library true with count 0 and no error means that nothing usable was found.
ocl_probe probe(bool cpus) {
  ocl_probe out{false, CL_SUCCESS, 0, ""};
  const char* why = "";
  g_api = ocl_load(&why);
  out.why = why;
  if (!g_api) return out;
  out.library = true;
  cl_uint n = 0;
  cl_int e = g_api->clGetPlatformIDs(0, nullptr, &n);
  // -1001 is CL_PLATFORM_NOT_FOUND_KHR, returned by the ICD loader when no driver is registered;
  // it is an empty result here, not an error.
  if (e == -1001 || (e == CL_SUCCESS && n == 0)) return out; // no platform installed
  if (e != CL_SUCCESS) {
    out.error = e;
    return out;
  }
  std::vector<cl_platform_id> platforms(n);
  e = g_api->clGetPlatformIDs(n, platforms.data(), nullptr);
  if (e != CL_SUCCESS) {
    out.error = e;
    return out;
  }
  const cl_device_type types = CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR | (cpus ? CL_DEVICE_TYPE_CPU : 0);
  for (cl_platform_id p : platforms) {
    cl_uint m = 0;
    // The first call only counts. CL_DEVICE_NOT_FOUND is the normal answer of a platform without
    // the wanted types, so it is skipped without being recorded.
    e = g_api->clGetDeviceIDs(p, types, 0, nullptr, &m);
    if (e == CL_DEVICE_NOT_FOUND || (e == CL_SUCCESS && m == 0)) continue;
    if (e != CL_SUCCESS) {
      // The first platform error is kept while the other platforms are still searched, so the
      // result can carry an error together with a count above 0.
      if (out.error == CL_SUCCESS) out.error = e;
      continue;
    }
    std::vector<cl_device_id> ids(m);
    if ((e = g_api->clGetDeviceIDs(p, types, m, ids.data(), nullptr)) != CL_SUCCESS) {
      if (out.error == CL_SUCCESS) out.error = e;
      continue;
    }
    const std::string platform_name = info_text(p, CL_PLATFORM_NAME);
    for (cl_device_id id : ids) {
      // Refused devices get no number, so device numbers run without gaps over the usable ones,
      // across platforms in the order the library lists them.
      if (!usable(id)) continue;
      ocl_dev* d = new ocl_dev;
      d->platform = p;
      d->id = id;
      d->name = info_text(id, CL_DEVICE_NAME);
      d->platform_name = platform_name;
      d->compute_units = info_value<cl_uint>(id, CL_DEVICE_MAX_COMPUTE_UNITS);
      d->memory = info_value<cl_ulong>(id, CL_DEVICE_GLOBAL_MEM_SIZE);
      g_devices->push_back(d);
    }
  }
  out.count = static_cast<int>(g_devices->size());
  return out;
}

// The child's answer, taken once (early at set-up where possible).
struct early_look {
  // When gpus is false, first_probe returns answer as it stands.
  bool gpus;
  ocl_probe answer;
};
const early_look& child_look() {
  // A function-local static is initialised once even when several threads arrive together, so the
  // child is asked at most once per process.
  static const early_look look = [] {
    early_look l{};
    l.gpus = ocl_gpus_seen_by_child(&l.answer);
    return l;
  }();
  return look;
}

ocl_probe first_probe(bool cpus) {
  // When only GPUs are wanted and the child saw none, its answer is returned and this process does
  // not load the library here. With cpus set, the child is not asked.
  if (!cpus && !child_look().gpus) return child_look().answer;
  return probe(cpus);
}

} // namespace

ocl_probe ocl_rt_probe(bool cpus) {
  // The first call decides: later calls get the same result whatever cpus they pass, which also
  // keeps g_devices from being filled twice.
  static const ocl_probe first = first_probe(cpus);
  return first;
}

// The answer is dropped; the call only fills the static that a later ocl_rt_probe(false) reads.
void ocl_rt_probe_gpus_early() { child_look(); }

bool ocl_rt_load(const char** why) {
  g_api = ocl_load(why);
  return g_api != nullptr;
}

// Registers one given device as number 0 without enumerating. It needs an empty device list; if
// devices exist already, or this one is not usable, the result has library true and count 0.
ocl_probe ocl_rt_use_device(void* platform, void* device) {
  ocl_probe out{false, CL_SUCCESS, 0, ""};
  const char* why = "";
  if (!ocl_rt_load(&why)) {
    out.why = why;
    return out;
  }
  out.library = true;
  const cl_device_id id = static_cast<cl_device_id>(device);
  if (!g_devices->empty() || !usable(id)) return out;
  ocl_dev* d = new ocl_dev;
  d->platform = static_cast<cl_platform_id>(platform);
  d->id = id;
  d->name = info_text(id, CL_DEVICE_NAME);
  d->platform_name = info_text(d->platform, CL_PLATFORM_NAME);
  d->compute_units = info_value<cl_uint>(id, CL_DEVICE_MAX_COMPUTE_UNITS);
  d->memory = info_value<cl_ulong>(id, CL_DEVICE_GLOBAL_MEM_SIZE);
  g_devices->push_back(d);
  out.count = 1;
  return out;
}

int ocl_rt_device_count() { return static_cast<int>(g_devices->size()); }

ocl_device_summary ocl_rt_device_summary(int device) {
  const ocl_dev* d = device_of(device);
  if (!d) return {"", "", 0, 0};
  // The pointers refer to strings owned by the ocl_dev, which lives until the process ends, so the
  // caller need not copy or free them.
  return {d->name.c_str(), d->platform_name.c_str(), d->compute_units, d->memory};
}

int ocl_rt_get_device_properties(gpu_device_props* props, int device) {
  const ocl_dev* d = device_of(device);
  if (!d) return fail(CL_INVALID_DEVICE);
  if (!props) return fail(CL_INVALID_VALUE);
  *props = gpu_device_props{};
  snprintf(props->name, sizeof props->name, "OpenCL %s (platform %s)", d->name.c_str(), d->platform_name.c_str());
  props->totalGlobalMem = d->memory;
  // 2.0: the members and sizes of the devices that have 32-bit high
  // multiplies and many resident threads, which every OpenCL GPU has. The
  // test-only KV_TEST_OPENCL_CAPABILITY ("1.1", "1.3") gives the others.
  props->major = 2;
  props->minor = 0;
  if (const char* cap = std::getenv("KV_TEST_OPENCL_CAPABILITY"); cap && *cap) {
    int major = 0, minor = 0;
    // Both numbers must parse; a value such as "1" leaves 2.0 in place.
    if (sscanf(cap, "%d.%d", &major, &minor) == 2) {
      props->major = major;
      props->minor = minor;
    }
  }
  // At least 1, even when the unit count query failed and left 0.
  props->multiProcessorCount = static_cast<int>(d->compute_units > 0 ? d->compute_units : 1);
  return CL_SUCCESS;
}

int ocl_rt_get_last_error() {
  const int e = t_pending;
  t_pending = CL_SUCCESS;
  return e;
}

const char* ocl_rt_get_error_string(int error) {
  // One buffer per thread: the text is valid until the same thread asks for another error string.
  thread_local char text[96];
  snprintf(text, sizeof text, "OpenCL error %s (%d)", ocl_error_name(error), error);
  return text;
}

int ocl_rt_set_device(int device) {
  ocl_dev* d = device_of(device);
  if (!d) return fail(CL_INVALID_DEVICE);
  const int e = open_context(*d);
  if (e != CL_SUCCESS) return fail(e);
  // Changed only after the context is open, so a failed call leaves the thread on its earlier
  // device.
  t_device = device;
  return CL_SUCCESS;
}

// A blocking read waits in the OpenCL runtime: nothing to set.
int ocl_rt_set_device_flags(unsigned flags) { return (flags & ~0x1Fu) ? fail(CL_INVALID_VALUE) : CL_SUCCESS; }

int ocl_rt_malloc(void** where, size_t bytes) {
  if (!where) return fail(CL_INVALID_VALUE);
  *where = nullptr;
  ocl_dev* d = current();
  if (!d || !d->context) return fail(CL_INVALID_CONTEXT);
  cl_int e = CL_SUCCESS;
  // OpenCL refuses a buffer of size 0, so one byte is allocated for it; the registry still records
  // 0, and a copy of one byte is refused.
  cl_mem m = g_api->clCreateBuffer(d->context, CL_MEM_READ_WRITE, bytes > 0 ? bytes : 1, nullptr, &e);
  if (e != CL_SUCCESS) return fail(e);
  std::lock_guard<std::mutex> g(g_registry.lock);
  g_registry.buffers[m] = bytes;
  *where = m;
  return CL_SUCCESS;
}

void ocl_rt_free(void* p) {
  if (!p) return;
  {
    std::lock_guard<std::mutex> g(g_registry.lock);
    // The entry goes first, so of two frees of the same handle only one reaches the release; the
    // other records CL_INVALID_MEM_OBJECT.
    if (g_registry.buffers.erase(p) == 0) {
      fail(CL_INVALID_MEM_OBJECT);
      return;
    }
  }
  // Released once the commands that use it have run (OpenCL's rule).
  g_api->clReleaseMemObject(static_cast<cl_mem>(p));
}

// Both directions block. On the stream's in-order queue a read therefore returns only after the
// launches queued before it have finished, and the host memory can be reused on return.
int ocl_rt_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream) {
  ocl_stream* s = stream_of(stream);
  if (!s) return fail(CL_INVALID_COMMAND_QUEUE);
  if (kind != copy_host_to_device && kind != copy_device_to_host) return fail(CL_INVALID_VALUE);
  if (bytes == 0) return CL_SUCCESS;
  if (!dst || !src) return fail(CL_INVALID_VALUE);
  // Only the device side has a recorded size. The host side is the caller's duty: it must hold
  // bytes bytes.
  const void* device_side = kind == copy_host_to_device ? dst : src;
  if (buffer_bytes(device_side) < bytes) return fail(CL_INVALID_VALUE);
  cl_int e;
  if (kind == copy_host_to_device)
    e = g_api->clEnqueueWriteBuffer(s->queue, static_cast<cl_mem>(dst), CL_TRUE, 0, bytes, src, 0, nullptr, nullptr);
  else
    e = g_api->clEnqueueReadBuffer(s->queue, static_cast<cl_mem>(const_cast<void*>(src)), CL_TRUE, 0, bytes, dst, 0,
                                   nullptr, nullptr);
  return e != CL_SUCCESS ? fail(e) : CL_SUCCESS;
}

int ocl_rt_launch(gpu_kernel kernel, uint32_t blocks, const gpu_kernel_args& a, gpu_stream stream) {
  ocl_stream* s = stream_of(stream);
  if (!s) return fail(CL_INVALID_COMMAND_QUEUE);
  if (kernel < 0 || kernel >= gpu_kernel_count) return fail(CL_INVALID_KERNEL);
  // The kernels take the group index as 16 bits, as on CUDA.
  if (blocks == 0 || blocks > gpu_max_blocks) return fail(CL_INVALID_GLOBAL_WORK_SIZE);
  // One work-item per prime: 2 blocks are 256 items, which need 2048 bytes in each of P, Ps and K
  // and 256 flag bytes.
  const size_t items = static_cast<size_t>(blocks) * gpu_threads_per_block;
  if (buffer_bytes(a.P) < 8 * items || buffer_bytes(a.Ps) < 8 * items || buffer_bytes(a.K) < 8 * items ||
      buffer_bytes(a.factor_found_arr) < items)
    return fail(CL_INVALID_BUFFER_SIZE);
  cl_kernel k = s->kernels[kernel];
  const cl_mem P = reinterpret_cast<cl_mem>(a.P), Ps = reinterpret_cast<cl_mem>(a.Ps),
               K = reinterpret_cast<cl_mem>(a.K), F = reinterpret_cast<cl_mem>(a.factor_found_arr);
  const cl_uint N = a.N, shift = a.shift;
  // clSetKernelArg copies the value, so each queued launch keeps the constants it was given even
  // if the caller changes its record afterwards.
  cl_int e = g_api->clSetKernelArg(k, 0, sizeof a.constants, &a.constants);
  if (e == CL_SUCCESS) e = g_api->clSetKernelArg(k, 1, sizeof P, &P);
  if (e == CL_SUCCESS) e = g_api->clSetKernelArg(k, 2, sizeof Ps, &Ps);
  if (e == CL_SUCCESS) e = g_api->clSetKernelArg(k, 3, sizeof K, &K);
  // Arguments 0 to 3 are common to all kernels. d_start_ns takes the flags as argument 4; the
  // check kernels, the short one included, take N, the flags and shift as 4 to 6.
  if (kernel == kern_d_start_ns) {
    if (e == CL_SUCCESS) e = g_api->clSetKernelArg(k, 4, sizeof F, &F);
  } else {
    if (e == CL_SUCCESS) e = g_api->clSetKernelArg(k, 4, sizeof N, &N);
    if (e == CL_SUCCESS) e = g_api->clSetKernelArg(k, 5, sizeof F, &F);
    if (e == CL_SUCCESS) e = g_api->clSetKernelArg(k, 6, sizeof shift, &shift);
  }
  // The global size is a multiple of this by construction, as OpenCL 1.2 requires when a local
  // size is given.
  const size_t local = gpu_threads_per_block;
  if (e == CL_SUCCESS) e = g_api->clEnqueueNDRangeKernel(s->queue, k, 1, nullptr, &items, &local, 0, nullptr, nullptr);
  // Submitted now: the device works while the worker confirms the last
  // batch, not only once the flags are read.
  if (e == CL_SUCCESS) e = g_api->clFlush(s->queue);
  return e != CL_SUCCESS ? fail(e) : CL_SUCCESS;
}

int ocl_rt_stream_create(gpu_stream* stream) {
  if (!stream) return fail(CL_INVALID_VALUE);
  *stream = nullptr;
  ocl_dev* d = current();
  if (!d || !d->context) return fail(CL_INVALID_CONTEXT);
  // The first stream on a device pays for the build; later ones return at once. A failed build
  // does not come back here but ends the run.
  build_program(t_device, *d);
  cl_int e = CL_SUCCESS;
  // The queue and all kernels start as null, so that ocl_rt_stream_destroy can clean up a stream
  // that was only partly made.
  ocl_stream* s = new ocl_stream{t_device, nullptr, {}};
  s->queue = g_api->clCreateCommandQueue(d->context, d->id, 0, &e);
  for (int i = 0; i < gpu_kernel_count && e == CL_SUCCESS; ++i) s->kernels[i] = g_api->clCreateKernel(d->program, kernel_names[i], &e);
  if (e != CL_SUCCESS) {
    ocl_rt_stream_destroy(s);
    return fail(e);
  }
  *stream = s;
  return CL_SUCCESS;
}

int ocl_rt_stream_query(gpu_stream stream) {
  ocl_stream* s = stream_of(stream);
  if (!s) return fail(CL_INVALID_COMMAND_QUEUE);
  // Waits until the queue is empty instead of polling, so success means that all work of the
  // stream is done.
  const cl_int e = g_api->clFinish(s->queue);
  return e != CL_SUCCESS ? fail(e) : CL_SUCCESS;
}

void ocl_rt_stream_destroy(gpu_stream stream) {
  ocl_stream* s = stream_of(stream);
  if (!s) return;
  // Queued work ends before its kernels and queue are released. Null members are skipped, as a
  // failed create leaves them.
  if (s->queue) g_api->clFinish(s->queue);
  for (cl_kernel k : s->kernels)
    if (k) g_api->clReleaseKernel(k);
  if (s->queue) g_api->clReleaseCommandQueue(s->queue);
  delete s;
}

int ocl_rt_host_alloc(void** where, size_t bytes) {
  if (!where) return fail(CL_INVALID_VALUE);
  *where = nullptr;
  ocl_dev* d = current();
  if (!d || !d->context) return fail(CL_INVALID_CONTEXT);
  if (bytes == 0) bytes = 1;
  cl_int e = CL_SUCCESS;
  cl_mem m = g_api->clCreateBuffer(d->context, CL_MEM_READ_WRITE | CL_MEM_ALLOC_HOST_PTR, bytes, nullptr, &e);
  if (e != CL_SUCCESS) return fail(e);
  void* p = nullptr;
  {
    std::lock_guard<std::mutex> g(d->lock); // the utility queue is shared by the device's workers
    // The map blocks, so the address can be used as soon as it is returned. The block stays mapped
    // until ocl_rt_host_free.
    p = g_api->clEnqueueMapBuffer(d->util_queue, m, CL_TRUE, CL_MAP_READ | CL_MAP_WRITE, 0, bytes, 0, nullptr,
                                  nullptr, &e);
  }
  if (e != CL_SUCCESS || !p) {
    g_api->clReleaseMemObject(m);
    // A null address without an error code is also treated as a failed map.
    return fail(e != CL_SUCCESS ? e : CL_MAP_FAILURE);
  }
  std::lock_guard<std::mutex> g(g_registry.lock);
  g_registry.hosts[p] = host_block{t_device, m};
  *where = p;
  return CL_SUCCESS;
}

void ocl_rt_host_free(void* p) {
  if (!p) return;
  host_block b{};
  {
    std::lock_guard<std::mutex> g(g_registry.lock);
    auto it = g_registry.hosts.find(p);
    if (it == g_registry.hosts.end()) {
      fail(CL_INVALID_VALUE);
      return;
    }
    // Copied before the erase, which invalidates the iterator. The registry lock is released
    // before the device lock is taken, so the two are never held together here.
    b = it->second;
    g_registry.hosts.erase(it);
  }
  ocl_dev* d = device_of(b.device);
  {
    std::lock_guard<std::mutex> g(d->lock);
    g_api->clEnqueueUnmapMemObject(d->util_queue, b.mem, p, 0, nullptr, nullptr);
    // The unmap is only queued; waiting for it ensures that the address is no longer in use by the
    // queue when the buffer is released.
    g_api->clFinish(d->util_queue);
  }
  g_api->clReleaseMemObject(b.mem);
}

// Builds and checks the kernels without making a stream. It returns an error only when no device
// is set; a build or layout failure ends the run inside build_program.
int ocl_rt_device_code_check() {
  ocl_dev* d = current();
  if (!d || !d->context) return fail(CL_INVALID_CONTEXT);
  build_program(t_device, *d);
  return CL_SUCCESS;
}

const char* ocl_rt_built_for() { return "OpenCL C 1.2 devices (built from source at start)"; }

// The run-time binding of the OpenCL API: dlopen, dlsym of each function,
// and the symbolic names of the OpenCL error codes. Invariant: ocl_load
// gives a table with every function set, or null; never half a table.
#include "gpu/opencl/opencl_loader.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace {

// Opens the OpenCL library at most once per process and hands out a table of its entry points. The
// first call of ocl_load runs load(), which fills one record with the table, a completeness flag
// and a reason text. Later calls read that same record, so a failure is as final as a success and
// nothing is retried. ocl_error_name stands apart: it uses neither the record nor the library, so
// it works after a failed load too.
struct loaded {
  ocl_api api{};
  bool ok = false;
  char why[512] = "";
};

// Failure is reported inside the returned record, not by an exception or a null: ok starts false
// and is set only at the end, so the early return needs no cleanup.
loaded load() {
  loaded l;
  const char* test_name = std::getenv("KV_TEST_OPENCL_LIBRARY");
  // An empty variable counts as unset. Any other value goes to dlopen as it stands, so a name with
  // a slash is opened as a path and one without is searched for.
  const char* name = test_name && *test_name ? test_name : "libOpenCL.so.1";
  // Global: the BOINC library's boinc_get_opencl_ids binds to these symbols.
  void* h = dlopen(name, RTLD_NOW | RTLD_GLOBAL);
  if (!h) {
    // dlerror clears its state when read, so it is called once and its text copied; a longer
    // message is cut to 511 characters.
    const char* e = dlerror();
    snprintf(l.why, sizeof l.why, "%s", e ? e : name);
    return l;
  }
  bool all = true;
// The argument serves as both table member and symbol name, so the two must be spelled alike. If
// clFinish were the first one missing, why would read "libOpenCL.so.1 has no clFinish"; later
// misses leave that text alone.
#define KV_OCL_LOAD(fn)                                                                                         \
  l.api.fn = reinterpret_cast<decltype(l.api.fn)>(dlsym(h, #fn));                                              \
  if (!l.api.fn && all) {                                                                                       \
    all = false;                                                                                                \
    snprintf(l.why, sizeof l.why, "%s has no %s", name, #fn);                                                  \
  }
  // A function added to ocl_api needs a line here too: without one its pointer stays null while ok
  // can still become true.
  KV_OCL_LOAD(clGetPlatformIDs)
  KV_OCL_LOAD(clGetPlatformInfo)
  KV_OCL_LOAD(clGetDeviceIDs)
  KV_OCL_LOAD(clGetDeviceInfo)
  KV_OCL_LOAD(clCreateContext)
  KV_OCL_LOAD(clReleaseContext)
  KV_OCL_LOAD(clCreateCommandQueue)
  KV_OCL_LOAD(clReleaseCommandQueue)
  KV_OCL_LOAD(clCreateBuffer)
  KV_OCL_LOAD(clReleaseMemObject)
  KV_OCL_LOAD(clGetMemObjectInfo)
  KV_OCL_LOAD(clCreateProgramWithSource)
  KV_OCL_LOAD(clBuildProgram)
  KV_OCL_LOAD(clGetProgramBuildInfo)
  KV_OCL_LOAD(clReleaseProgram)
  KV_OCL_LOAD(clCreateKernel)
  KV_OCL_LOAD(clReleaseKernel)
  KV_OCL_LOAD(clSetKernelArg)
  KV_OCL_LOAD(clGetKernelWorkGroupInfo)
  KV_OCL_LOAD(clEnqueueNDRangeKernel)
  KV_OCL_LOAD(clEnqueueReadBuffer)
  KV_OCL_LOAD(clEnqueueWriteBuffer)
  KV_OCL_LOAD(clEnqueueMapBuffer)
  KV_OCL_LOAD(clEnqueueUnmapMemObject)
  KV_OCL_LOAD(clFinish)
  KV_OCL_LOAD(clFlush)
#undef KV_OCL_LOAD
  // The library stays loaded for the whole process: the ICDs it loads run
  // threads of their own.
  l.ok = all;
  return l;
}

} // namespace

const ocl_api* ocl_load(const char** why) {
  // Initialisation of a local static is thread-safe, so concurrent first callers wait for one
  // load. The record is never freed, which keeps the returned pointers valid even during exit.
  static const loaded* l = new loaded(load());
  // Set on success too, then to an empty text, so callers must judge by the returned pointer.
  if (why) *why = l->why;
  return l->ok ? &l->api : nullptr;
}

const char* ocl_error_name(int error) {
  switch (error) {
// The # operator takes the argument unexpanded while the case label expands it:
// CL_OUT_OF_RESOURCES matches -5 but returns its name.
#define KV_CL_NAME(code) \
  case code: return #code;
    KV_CL_NAME(CL_SUCCESS)
    KV_CL_NAME(CL_DEVICE_NOT_FOUND)
    KV_CL_NAME(CL_DEVICE_NOT_AVAILABLE)
    KV_CL_NAME(CL_COMPILER_NOT_AVAILABLE)
    KV_CL_NAME(CL_MEM_OBJECT_ALLOCATION_FAILURE)
    KV_CL_NAME(CL_OUT_OF_RESOURCES)
    KV_CL_NAME(CL_OUT_OF_HOST_MEMORY)
    KV_CL_NAME(CL_PROFILING_INFO_NOT_AVAILABLE)
    KV_CL_NAME(CL_MEM_COPY_OVERLAP)
    KV_CL_NAME(CL_IMAGE_FORMAT_MISMATCH)
    KV_CL_NAME(CL_IMAGE_FORMAT_NOT_SUPPORTED)
    KV_CL_NAME(CL_BUILD_PROGRAM_FAILURE)
    KV_CL_NAME(CL_MAP_FAILURE)
    KV_CL_NAME(CL_MISALIGNED_SUB_BUFFER_OFFSET)
    KV_CL_NAME(CL_EXEC_STATUS_ERROR_FOR_EVENTS_IN_WAIT_LIST)
    KV_CL_NAME(CL_COMPILE_PROGRAM_FAILURE)
    KV_CL_NAME(CL_LINKER_NOT_AVAILABLE)
    KV_CL_NAME(CL_LINK_PROGRAM_FAILURE)
    KV_CL_NAME(CL_DEVICE_PARTITION_FAILED)
    KV_CL_NAME(CL_KERNEL_ARG_INFO_NOT_AVAILABLE)
    KV_CL_NAME(CL_INVALID_VALUE)
    KV_CL_NAME(CL_INVALID_DEVICE_TYPE)
    KV_CL_NAME(CL_INVALID_PLATFORM)
    KV_CL_NAME(CL_INVALID_DEVICE)
    KV_CL_NAME(CL_INVALID_CONTEXT)
    KV_CL_NAME(CL_INVALID_QUEUE_PROPERTIES)
    KV_CL_NAME(CL_INVALID_COMMAND_QUEUE)
    KV_CL_NAME(CL_INVALID_HOST_PTR)
    KV_CL_NAME(CL_INVALID_MEM_OBJECT)
    KV_CL_NAME(CL_INVALID_IMAGE_FORMAT_DESCRIPTOR)
    KV_CL_NAME(CL_INVALID_IMAGE_SIZE)
    KV_CL_NAME(CL_INVALID_SAMPLER)
    KV_CL_NAME(CL_INVALID_BINARY)
    KV_CL_NAME(CL_INVALID_BUILD_OPTIONS)
    KV_CL_NAME(CL_INVALID_PROGRAM)
    KV_CL_NAME(CL_INVALID_PROGRAM_EXECUTABLE)
    KV_CL_NAME(CL_INVALID_KERNEL_NAME)
    KV_CL_NAME(CL_INVALID_KERNEL_DEFINITION)
    KV_CL_NAME(CL_INVALID_KERNEL)
    KV_CL_NAME(CL_INVALID_ARG_INDEX)
    KV_CL_NAME(CL_INVALID_ARG_VALUE)
    KV_CL_NAME(CL_INVALID_ARG_SIZE)
    KV_CL_NAME(CL_INVALID_KERNEL_ARGS)
    KV_CL_NAME(CL_INVALID_WORK_DIMENSION)
    KV_CL_NAME(CL_INVALID_WORK_GROUP_SIZE)
    KV_CL_NAME(CL_INVALID_WORK_ITEM_SIZE)
    KV_CL_NAME(CL_INVALID_GLOBAL_OFFSET)
    KV_CL_NAME(CL_INVALID_EVENT_WAIT_LIST)
    KV_CL_NAME(CL_INVALID_EVENT)
    KV_CL_NAME(CL_INVALID_OPERATION)
    KV_CL_NAME(CL_INVALID_GL_OBJECT)
    KV_CL_NAME(CL_INVALID_BUFFER_SIZE)
    KV_CL_NAME(CL_INVALID_MIP_LEVEL)
    KV_CL_NAME(CL_INVALID_GLOBAL_WORK_SIZE)
    KV_CL_NAME(CL_INVALID_PROPERTY)
    KV_CL_NAME(CL_INVALID_IMAGE_DESCRIPTOR)
    KV_CL_NAME(CL_INVALID_COMPILER_OPTIONS)
    KV_CL_NAME(CL_INVALID_LINKER_OPTIONS)
    KV_CL_NAME(CL_INVALID_DEVICE_PARTITION_COUNT)
#undef KV_CL_NAME
  case -1001: return "CL_PLATFORM_NOT_FOUND_KHR";
  // The number is lost here, so a caller that wants it shown must print it itself.
  default: return "an unknown OpenCL error";
  }
}

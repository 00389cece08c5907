// The BOINC build's side of client_opencl_device: the OpenCL GPU the client
// assigned, through the library's boinc_get_opencl_ids. libboinc_opencl is
// loaded at run time, after the OpenCL library: it binds its OpenCL calls at
// load (BIND_NOW), so linking it would stop the program from starting where
// no OpenCL library is installed, as on a host that runs the CUDA version.
#include <boinc/boinc_api.h>
#include <dlfcn.h>

#include <cstdio>

#include "base/util.h"

namespace {

// int boinc_get_opencl_ids(cl_device_id*, cl_platform_id*), a C++ function
// of the library (boinc_opencl.h): its mangled name, as the library exports it.
constexpr const char* get_ids_symbol = "_Z20boinc_get_opencl_idsPP13_cl_device_idPP15_cl_platform_id";
using get_ids_fn = int (*)(void** device, void** platform);

} // namespace

int client_opencl_device(void** platform, void** device, char* why, size_t why_size) {
  APP_INIT_DATA data;
  if (boinc_get_init_data(data) != 0 || data.gpu_type[0] == '\0') return 0;
  void* h = dlopen("libboinc_opencl.so.7", RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    snprintf(why, why_size, "%s", e ? e : "libboinc_opencl.so.7 cannot be loaded");
    return -1;
  }
  const auto get_ids = reinterpret_cast<get_ids_fn>(dlsym(h, get_ids_symbol));
  if (!get_ids) {
    snprintf(why, why_size, "libboinc_opencl.so.7 has no boinc_get_opencl_ids");
    return -1;
  }
  *platform = nullptr;
  *device = nullptr;
  const int r = get_ids(device, platform);
  if (r != 0 || !*device || !*platform) {
    snprintf(why, why_size, "boinc_get_opencl_ids found no OpenCL device %d of type %s (error %d)",
             data.gpu_opencl_dev_index, data.gpu_type, r);
    return r < 0 ? r : -1;
  }
  return 1;
}

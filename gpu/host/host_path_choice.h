// The host backend's choice of code path (host_kernels.h has the paths):
// the one named by the environment variable KV_HOST_PATH (plain, scalar,
// bmi2, avx2, avx512 or ifma) when this CPU can run it, else the fastest
// this CPU has (ifma, avx512, avx2, bmi2, scalar). Every path writes the same flag bytes and residues;
// the variable exists so that each path can be forced and tested end to end.
#pragma once
#include "gpu/host/host_kernels.h"

// The path launches run with now.
host_path host_active_path();

// ---- test hooks -------------------------------------------------------------
// Launches queued after this call run with path p (false, and no change,
// when this CPU cannot run it); host_test_clear_path() returns to the default.
bool host_test_set_path(host_path p);
void host_test_clear_path();

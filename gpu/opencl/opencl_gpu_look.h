// The OpenCL backend's first look for GPUs, in a child process.
#pragma once
#include "gpu/opencl/opencl_backend.h"

// Without --backend=opencl a run only looks for OpenCL GPUs, but the ICD
// loader starts every installed driver to find them, CPU drivers too: PoCL,
// for one, starts a thread per CPU and aborts the process when it cannot
// (under an address-space limit, say). So that look is taken in a child
// process first, and the drivers are loaded in this process only when it
// found a GPU or accelerator. The answer of the child when it found none
// (no library, an error, no GPU), or ended by a signal, is the probe's.
// True when the child found a GPU or accelerator (then the probe loads the
// drivers in this process); false with *answer set otherwise.
bool ocl_gpus_seen_by_child(ocl_probe* answer);

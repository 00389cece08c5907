// The blocking copy routine, used by gpu_collect_flags when blocking
// synchronisation could not be set up: it sleeps while the stream's kernels
// run (a bounded poll), then makes the runtime's copy.
#pragma once
#include <cstddef>
#include "gpu/runtime.h"

int cuda_sleep_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream = nullptr);

// The blocking copy routine: one synchronous runtime copy, used by
// gpu_collect_flags when blocking synchronisation could not be set up.
#pragma once
#include <cstddef>
#include "gpu/runtime.h"

int cuda_sleep_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream = nullptr);

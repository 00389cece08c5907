// The blocking copy routine, a module of its own: one synchronous copy
// through the runtime binding, used when blocking synchronisation could not
// be set up. Like every runtime copy it returns after the kernels queued
// before it on the stream have finished.
#include "gpu/engine/cuda_sleep_memcpy.h"

int cuda_sleep_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream) {
  return rt_memcpy(dst, src, bytes, kind, stream);
}

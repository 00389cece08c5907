// The blocking copy routine, a module of its own, used when blocking
// synchronisation could not be set up: without it the runtime's copy would
// spin a CPU core per worker while the kernels run. It polls the stream
// instead, sleeping between looks (the interval doubles from 50 us to at most
// 1 ms, so a batch's end is seen within 1 ms), then makes the copy, which by
// then waits for nothing. Like every runtime copy it returns after the
// kernels queued before it on the stream have finished.
#include "gpu/engine/cuda_sleep_memcpy.h"

#include <chrono>
#include <thread>

namespace {
constexpr uint32_t first_poll_us = 50;
constexpr uint32_t longest_poll_us = 1000;
} // namespace

int cuda_sleep_memcpy(void* dst, const void* src, size_t bytes, gpu_copy_kind kind, gpu_stream stream) {
  for (uint32_t wait_us = first_poll_us;;) {
    const int state = rt_stream_query(stream);
    if (state == 0) break;
    // An error of the stream's work: the copy reports it.
    if (state != gpu_error_not_ready) break;
    std::this_thread::sleep_for(std::chrono::microseconds(wait_us));
    if (wait_us < longest_poll_us) wait_us = wait_us * 2 < longest_poll_us ? wait_us * 2 : longest_poll_us;
  }
  return rt_memcpy(dst, src, bytes, kind, stream);
}

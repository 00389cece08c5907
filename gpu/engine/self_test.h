// The device self-test: before a device's first batch, a known-answer batch
// of 128 primes for each kernel member the run uses (gpu_run_members), run on
// that device with test constants of its own, and compared with the answer
// the CPU computes by plain 128-bit modular arithmetic. A mismatch means the
// device (or the code built for it) computes wrong flags: the run ends with a
// message naming the device and the member.
//
// Each member has a row in self_test_rows: the k bounds and the size of the
// primes that give a known-answer batch with hits in both of its two
// subsections. A new check member gets a row there.
#pragma once
#include <cstdint>

#include "gpu/runtime.h"

struct self_test_row {
  gpu_kernel member;
  uint64_t kmax;   // at most; else p/2^kmax_shift, so that hits are neither rare nor everywhere
  int min_p_bits;  // the primes start at 2^min_p_bits (or higher, for a small nstep)
  int kmax_shift;
};

// The row of a check member, or nullptr when it has none.
const self_test_row* self_test_row_of(gpu_kernel member);

struct self_test_result {
  bool ran = false;      // false: the member has no row
  uint32_t mismatches = 0;
  uint32_t flagged = 0;  // primes the CPU flags (at least one hit)
  uint64_t first_p = 0;  // the first prime whose flags differ
  uint8_t got = 0, want = 0;
};

// Runs the known-answer batch of one check member on the calling worker's
// device (its arrays must hold at least 128 entries); its launches carry
// test constants of their own.
self_test_result self_test_member(int worker, gpu_kernel member);

// Tests device `device` once per process with every member that worker's
// batches use, unless an earlier worker has tested it. Ends the process
// (status -150) on a mismatch. Serialised, so that each device is tested
// once.
void self_test_device(int worker, int32_t device);

// For tests: every device counts as untested again.
void self_test_forget();

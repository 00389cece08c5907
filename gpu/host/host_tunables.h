// Tunables of the host backend, each with the reason for its value. Figures
// are one check step of one entry on a Zen 3 core at 3.2 GHz (best of
// several runs of a batch of 2048 entries).
#pragma once
#include <cstdint>

// Entries the scalar loops step side by side. One step is a chain of two
// multiplies (~8 cycles) but only ~3.4 cycles of work, so several entries
// must overlap: 2 lanes 4.2 cycles/step, 4 lanes 3.6, 6 lanes 3.4, 8 lanes
// 3.3-4.2 (registers spill).
inline constexpr int host_scalar_lanes = 6;
inline constexpr int host_bmi2_lanes = 6;
// 256-bit vectors the AVX2 path steps side by side (4 entries each). A step
// is ~10 cycles of latency and 13 vector operations (4 multiplies, two per
// cycle): 2 vectors 1.5 cycles/step, 4 vectors 0.98, 8 vectors 0.93. 8*4 = 32
// entries also divide every slice (a multiple of 128).
inline constexpr int host_avx2_vectors = 8;
// Steps between two looks at the AVX2 filter's verdicts. A lane that passed
// the filter in a group replays that group in scalar code, so a group must
// stay short, and long enough that the look is rare: 16 steps 0.95-1.2
// cycles/step, 32 steps 0.93.
inline constexpr uint32_t host_avx2_group_steps = 32;
// Slices of a grid per pool thread. A thread takes a slice through every
// launch queued so far, so the last slices of a batch decide when it ends;
// eight per thread keep that tail short while claims stay rare.
inline constexpr uint32_t host_slices_per_thread = 8;
// Threads per multiprocessor on the host device when -m is not given and the
// n range spans fewer than host_narrow_n_span values. A batch of such a range
// costs little kernel time, so its fixed costs (pool wake-ups, flag copies,
// the worker's share) set the pace: 16384 per CPU instead of 2048 ran 2.5 to
// 3.5 times as fast for n 64..2000 and 1.7 times for n 64..10000 at 2^40 on
// 15 cores; at n 64..30000 both were as fast, so wider ranges keep 2048.
inline constexpr uint32_t host_narrow_n_span = 30000;
inline constexpr uint32_t host_narrow_threads_per_mp = 16384;
// 512-bit vectors the AVX-512 and IFMA paths step side by side (8 entries
// each); 8*8 = 64 entries divide every slice, and one 64-bit mask holds the
// filter's verdicts (so at most 8). W2 on one Zen 5 core (4.5 GHz, whole
// run): 4 vectors 9.6e7 p/s (ifma), 7.2e7 (avx512); 8 vectors 1.20e8, 8.4e7.
inline constexpr int host_avx512_vectors = 8;
// Steps between two looks at the AVX-512 filter's verdicts, as for AVX2:
// 16, 32 and 64 steps ran W1, W2 and W3 within 1% of each other (ifma).
inline constexpr uint32_t host_avx512_group_steps = 32;

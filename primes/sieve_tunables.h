// Tunables of the range sieve, each with the reason for its value. Gains are
// single-thread rates of range_sieve_next over 512 KiB stretches, measured
// against the previous choice on this machine (AMD EPYC, 32 KiB L1d).
#pragma once
#include <cstdint>

namespace sieve_tunables {

// Bitmap words per segment: primes below segment_bits are applied segment by
// segment so that their crossings stay in the first-level cache while the
// whole stretch (512 KiB by default) does not.
inline constexpr uint32_t segment_words = 8192;
inline constexpr uint32_t segment_bits = 32 * segment_words;

// Bitmap words per segment of the primes between unrolled_prime_max and
// medium_segment_bits. They hit a small segment only a few times, so each
// segment cost them a mispredicted loop exit; 256 KiB (half the L2) keeps
// their crossings in the L2 with 8x fewer exits. Measured over 32 KiB: 1.15x
// at p ~ 1e12; 64 KiB and 128 KiB gained less, 512 KiB lost again.
inline constexpr uint32_t medium_segment_words = 65536;
inline constexpr uint32_t medium_segment_bits = 32 * medium_segment_words;

// Primes below this cross a segment at least this many times over and are
// crossed eight at a time with fixed byte masks; above it the plain loop
// (one shift and mask per crossing) costs less than the dispatch.
inline constexpr uint32_t unrolled_prime_max = segment_bits / 64;

// A stretch is sieved in up to max_parts parts of at least min_part_words
// words each, on the helper pool. Each part first finds every active prime's
// first crossing in it (a division per prime), so parts must be long against
// the prime count: at p ~ 2^40 (82k primes) a 128 KiB part spends about 10%
// of its time on them. Above max_part_primes sieving primes the stretch is
// sieved on one thread: the per-part offsets would cost 4 bytes per prime
// each, and there sieving is a small share of a run's time.
inline constexpr uint32_t max_parts = 8;
inline constexpr uint32_t min_part_words = 32768;
inline constexpr uint32_t max_part_primes = 1u << 20;
static_assert(min_part_words % segment_words == 0, "parts are whole segments");

// Sieving primes from bucket_prime_min on are filed in buckets under the
// window of their next multiple (sieve_buckets) instead of being visited by
// every stretch: near 2^62 most of the 1e8 sieving primes miss a 512 KiB
// stretch. Every bucket prime is at least a window, so it hits one at most
// once. A window is 2^18 bits (32 KiB of bitmap; an entry of 6 bytes keeps
// its bit in 18 bits): fewer, larger windows mean fewer buckets being filled
// at once (16384 near 2^62), whose ends stay in the cache. Measured near 2^62
// (kv-bench-primes, one thread, 8-byte entries to try): 2^16-bit windows
// 5.1e8 numbers/s, 2^18 5.9e8, 2^19 6.3e8, 2^20 6.9e8; 2^20 would need
// 8 bytes an entry (800 MB near 2^62 against 600 MB).
inline constexpr uint32_t bucket_window_bits = 1u << 18;
// From 2^22 on: the primes below hit a 512 KiB stretch several times and
// cost the plain loops little. Measured (kv-bench-null, one thread, 4e9 at
// 2^40 and 2^50): 2^19 and 2^20 no faster at 2^40, 2^19 10% slower at 2^50.
// Against every prime visited by every stretch, serial over 2e9 just below
// 2^62: 49.4 s -> 9.1 s, 4e9 at 2^50: 4.97 s -> 3.35 s; peak memory there
// 806 -> 1016 MB (6 bytes per bucket prime instead of 4 per prime).
inline constexpr uint32_t bucket_prime_min = 1u << 22;
static_assert(bucket_prime_min >= bucket_window_bits, "a bucket prime hits a window at most once");
// Entries per chunk of a bucket: each window being filled holds a partly
// filled chunk (6 bytes an entry), 65536 windows near 2^62.
inline constexpr uint32_t bucket_chunk_entries = 256;

// The prime source sieves blocks on up to max_lanes lane threads at once,
// each with a cursor of 4 bytes per sieving prime (6 where it has bucket
// primes), a run's bitmap and two lists of the primes of a run (4 bytes a
// prime). The lanes' share of memory is held to lane_memory_budget: near
// 2^62 (1e8 sieving primes, about 610 MB per cursor) that leaves two lanes,
// so that the whole run stays below 2 GiB with the 400 MB table of sieving
// primes (measured with -Q 2e9, 4e9 up to 2^62 on 4 CPUs: 1.62 GB).
inline constexpr uint64_t max_lanes = 32;
// A lane sieves runs of consecutive blocks of about lane_run_bytes as one
// stretch: the skip over the other lanes' runs (a pass over every sieving
// prime) and the visit of each prime above the stretch come once per run.
// Measured (CPU seconds of kv-bench-null over 1e10 at 2^50, 1e9 near 2^62)
// against one block per run: 23.2 -> 12.2 at 2^50, 24.0 -> 14.6 near 2^62;
// 8 MiB runs gained little more for four times the buffers.
inline constexpr uint64_t lane_run_bytes = uint64_t{1} << 21;
// With many sieving primes the runs grow to one byte per
// lane_run_primes_per_byte of them, up to max_lane_run_bytes: near 2^62
// (1e8 primes, 12 MB runs) each run visits every prime at least once.
// Measured there (kv-bench-null over 2e9 up to 2^62, two lanes): 2 MiB runs
// 9.1 s, 8 MiB 7.4 s, 16 MiB 7.1 s (about 3 s of it the table and offsets).
inline constexpr uint64_t lane_run_primes_per_byte = 8;
inline constexpr uint64_t max_lane_run_bytes = uint64_t{1} << 24;
inline constexpr uint64_t lane_memory_budget = uint64_t{5} << 28;

// Where the sieving primes cover the square root of the range's end, a lane
// may fill its runs from libprimesieve instead (a primesieve_iterator per
// lane, its primes copied into the run's list). Each run is then a jump of the
// iterator, which finds every sieving prime's first multiple again (about
// 10 ns per prime: 1 s near 2^62), so the runs grow to
// engine_run_bytes_per_prime bytes per sieving prime, between
// min_engine_run_bytes and max_engine_run_bytes (run bytes are those of the
// run's bitmap, one bit per odd number).
// Measured (one thread, bits set from the iterator, 1e10 at 2^50): 2 MiB runs
// 6.6e8 p/s, 8 MiB 1.35e9; near 2^62 (4e9 up to 2^62): 4 MiB runs 6.0e7,
// 16 MiB 1.76e8, against 1.6e8 per lane of the range_sieve lanes; and
// kv-bench-null with 4 workers over 4e10 from 2^50: 4 MiB runs (2 bytes per
// prime) 5.70 s, 8 MiB 3.36 s, the range-sieve lanes 4.34 s.
inline constexpr uint64_t engine_run_bytes_per_prime = 4;
inline constexpr uint64_t max_engine_run_bytes = uint64_t{1} << 24;
// With the lists, kv-bench-null over 4e10 at 2^40 (14 lanes, CPU seconds
// of the process, three runs each): 2 MiB runs 18.1-19.1 s and 158 MB peak
// RSS, 4 MiB 16.3-16.8 s and 290 MB, 8 MiB 15.9-16.5 s and 554 MB.
inline constexpr uint64_t min_engine_run_bytes = uint64_t{1} << 22;
// The iterator holds about 8 bytes per sieving prime that hits its run
// (near 2^62 all primes below the run's span: 7-8 bytes per run byte), and no
// cursor offsets, so the lanes with the engine share engine_memory_budget,
// counted as two lists plus 8 bytes per run byte or per sieving prime,
// whichever is less. Their source needs no table of sieving primes beyond
// the first build. Measured near 2^62 (kv-bench-null over 4e9 up to 2^62,
// 16 MiB runs, 14 helpers, two runs each): 1.25 GiB gives 7 lanes, 4.8-5.7 s
// and peak RSS 1.0-1.1 GB; 1.75 GiB 10 lanes, 3.8-3.9 s and 1.2-1.3 GB;
// 2.25 GiB 4.0-4.1 s and 1.6 GB (15 runs: two rounds of runs either way).
inline constexpr uint64_t engine_memory_budget = uint64_t{7} << 28;
// The engine serves ranges ending at or above engine_min_end: everywhere,
// as it measured faster wherever lanes run. kv-bench-null with 4 workers on
// 15 CPUs (under load), wall time with the range-sieve lanes -> the engine:
// 1e10 + 2e10: 0.85 -> 0.60 s; 1e12 + 4e10: 1.95 -> 1.67 s; 2^40 + 4e10:
// 2.05 -> 1.74 s; 2^50 + 4e10: 4.54 -> 3.71 s; 4e9 up to 2^62 (1 worker):
// 23.5 -> 6.1..6.8 s (2.2..2.6 s of both the table of sieving primes).
inline constexpr uint64_t engine_min_end = 0;

} // namespace sieve_tunables

// The host backend's code paths (plain, scalar, bmi2, avx2, avx512, ifma; gpu/host/host_kernels.h)
// against the kernel bodies of kernels.h run entry by entry: over seeded
// random walks (seed printed) for every check member and both signs, every
// flag byte and residue after every call must be the kernel's. Moduli include
// primes next to 2^32, 2^48 and 2^62, filling values (odd multiples of 3), and
// entries outside the fast paths' domain (K = 0, K >= p, even Ps), which must
// fall back to the bodies. A path this CPU cannot run is reported as skipped.
// d_start_ns of every path against the body over edge moduli and exponents.
// Then each path forced on the backend itself: d_start_ns and a launch walk
// through host_rt_launch must give the bodies' results. Last, the 512-bit
// paths over whole 64-entry blocks at the limits (skipped with the reason on
// a CPU without them).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "gpu/host/host_backend.h"
#include "gpu/host/host_kernels.h"
#include "gpu/kernels/kernels.h"
#include "gpu/runtime.h"
#include "tests/support/brute_force.h"

namespace {

constexpr uint64_t random_seed = 0x686f737470617468ull;

uint64_t prime_at_or_above(uint64_t n) {
  n |= 1;
  while (!ref_is_prime(n)) n += 2;
  return n;
}

uint64_t prime_below(uint64_t n) {
  n = (n - 1) | 1;
  while (!ref_is_prime(n)) n -= 2;
  return n;
}

// The primes next to the edges of the kernels' modulus range and of 2^48.
std::vector<uint64_t> edge_primes() {
  const uint64_t e32 = uint64_t{1} << 32, e48 = uint64_t{1} << 48, e62 = uint64_t{1} << 62;
  return {prime_at_or_above(e32 + 1), prime_at_or_above(prime_at_or_above(e32 + 1) + 2), prime_below(e48),
          prime_at_or_above(e48), prime_below(e62), prime_below(prime_below(e62))};
}

const gpu_kernel check_members[] = {
    kern_d_check_more_ns,    kern_d_check_more_ns_small_kmax,       kern_d_check_more_ns_32,
    kern_d_check_more_ns_24, kern_d_check_more_ns_32_24,           kern_d_check_more_ns_small_kmax_fermi,
    kern_d_check_more_ns_32_fermi, kern_d_check_short_ns};
const char* const member_names[gpu_kernel_count] = {
    "d_start_ns",         "d_check_more_ns",       "d_check_more_ns_small_kmax",       "d_check_more_ns_32",
    "d_check_more_ns_24", "d_check_more_ns_32_24", "d_check_more_ns_small_kmax_fermi", "d_check_more_ns_32_fermi",
    "d_check_short_ns"};

bool two_steps(gpu_kernel m) { return kv_kernel::traits_of(m).two_steps; }
bool narrow(gpu_kernel m) { return kv_kernel::traits_of(m).narrow; }

// The kernel bodies, entry by entry: the reference of every path.
void body_range(gpu_kernel m, const kv_constants& c, const gpu_kernel_args& g, uint32_t a, uint32_t b) {
  for (uint32_t i = a; i < b; ++i) {
    switch (m) {
    case kern_d_start_ns: d_start_ns_body(c, i, g.P, g.Ps, g.K, g.factor_found_arr); break;
#define KV_CASE(k) \
  case k: d_check_more_ns_body<k>(c, i, g.P, g.Ps, g.K, g.N, g.factor_found_arr, g.shift); break;
      KV_CASE(kern_d_check_more_ns)
      KV_CASE(kern_d_check_more_ns_small_kmax)
      KV_CASE(kern_d_check_more_ns_32)
      KV_CASE(kern_d_check_more_ns_24)
      KV_CASE(kern_d_check_more_ns_32_24)
      KV_CASE(kern_d_check_more_ns_small_kmax_fermi)
      KV_CASE(kern_d_check_more_ns_32_fermi)
#undef KV_CASE
    case kern_d_check_short_ns: d_check_short_ns_body(c, i, g.P, g.K, g.N, g.factor_found_arr, g.shift); break;
    default: break;
    }
  }
}

uint64_t log_uniform(std::mt19937_64& rng, uint64_t lo, uint64_t hi) { // lo <= x < hi, lo >= 1
  for (;;) {
    const int bits = std::bit_width(lo) + static_cast<int>(rng() % (std::bit_width(hi) - std::bit_width(lo) + 1));
    const uint64_t x = bits >= 64 ? rng() : rng() & ((uint64_t{1} << bits) - 1);
    if (x >= lo && x < hi) return x;
  }
}

struct walk_setup {
  kv_constants c{};
  std::vector<uint64_t> P;
  std::string text;
};

// Constants the host could run this member with (kmax*2^(nstep-1) below the
// primes, nstep 32 for the two-step members), and one batch of moduli.
walk_setup random_setup(std::mt19937_64& rng, gpu_kernel m, bool proth, uint32_t entries) {
  walk_setup w;
  kv_constants& c = w.c;
  // The short-range member: nstep 1, any kmax below the primes.
  const bool short_member = m == kern_d_check_short_ns;
  const uint64_t kmax_limit = short_member           ? uint64_t{1} << 61
                              : m == kern_d_check_more_ns ? uint64_t{1} << 40
                              : (m == kern_d_check_more_ns_24 || m == kern_d_check_more_ns_32_24) ? uint64_t{1} << 24
                                                                                                     : uint64_t{1} << 31;
  for (;;) {
    c.kmax = log_uniform(rng, 1, kmax_limit);
    c.nstep = short_member ? 1 : two_steps(m) ? 32 : 1 + static_cast<uint32_t>(rng() % (narrow(m) ? 31 : 62));
    if (std::bit_width(c.kmax) + c.nstep - 1 <= 61) break;
  }
  c.kmin = rng() % 4 == 0 ? 1 : log_uniform(rng, 1, c.kmax + 1);
  c.nmin = static_cast<uint32_t>(rng() % 8 == 0 ? 0xFFFFF000u - rng() % 4096 : log_uniform(rng, 64, 0x7FFFFFFF));
  const uint32_t rep = two_steps(m) ? 64 : short_member ? 1 + static_cast<uint32_t>(rng() % 8) : c.nstep;
  c.kernel_nstep = rep * (1 + static_cast<uint32_t>(rng() % 40));
  c.nmax = c.nmin + 64 + static_cast<uint32_t>(rng() % 3000);
  c.search_proth = proth ? 1 : 0;
  const int l = std::bit_width(c.nmin) - 1;
  c.bbits = l - 6;
  c.r0 = uint64_t{1} << (64 - (c.nmin >> (l - 5)));
  c.mont_nstep = 64 - c.nstep;
  c.mont_nstep_small = 32u - c.nstep;
  const uint64_t pmin = std::max(uint64_t{1} << 32, c.kmax << (c.nstep - 1)) + 1;
  std::vector<uint64_t> edges;
  for (uint64_t p : edge_primes())
    if (p >= pmin) edges.push_back(p);
  while (w.P.size() < entries) {
    const size_t i = w.P.size();
    uint64_t p;
    if (i % 37 < edges.size())
      p = edges[i % 37];
    else if (i % 29 == 28)
      p = (log_uniform(rng, pmin, uint64_t{1} << 62) / 3 | 1) * 3; // a filling value
    else
      p = log_uniform(rng, pmin, uint64_t{1} << 62) | 1;
    if (p >= pmin && p < (uint64_t{1} << 62) && (i % 29 == 28 || i % 37 < edges.size() || ref_is_prime(p)))
      w.P.push_back(p);
  }
  w.text = std::string(member_names[m]) + (proth ? " Proth" : " Riesel") + " kmin=" + std::to_string(c.kmin) +
           " kmax=" + std::to_string(c.kmax) + " nmin=" + std::to_string(c.nmin) +
           " nmax=" + std::to_string(c.nmax) + " nstep=" + std::to_string(c.nstep) +
           " kernel_nstep=" + std::to_string(c.kernel_nstep);
  return w;
}

// An odd k near the bounds (or just outside) times a power of two that puts
// it at a random step of the walk, so that hits are frequent.
uint64_t planted(std::mt19937_64& rng, const kv_constants& c, uint64_t p) {
  const uint64_t choices[] = {c.kmin | 1, c.kmax - !(c.kmax & 1), c.kmax + 1 + (c.kmax & 1),
                              c.kmin >= 3 ? (c.kmin - 2) | 1 : 1, log_uniform(rng, c.kmin, c.kmax + 1) | 1};
  const uint64_t k = choices[rng() % 5] % p;
  const uint32_t j = static_cast<uint32_t>(rng() % (c.nmax - c.nmin + 70));
  return ref_mulmod(k, ref_powmod(2, j, p), p);
}

struct arrays {
  std::vector<uint64_t> P, Ps, K;
  std::vector<uint8_t> F;
  gpu_kernel_args args(uint32_t N, uint32_t shift) { return {P.data(), Ps.data(), K.data(), N, F.data(), shift, {}}; }
};

// One walk: d_start_ns by the bodies, planted residues and a few entries
// outside the fast domain, then every call of the walk on [a, b) by the path
// and by the bodies, compared after each call.
void run_walk(host_path path, gpu_kernel m, const walk_setup& w, std::mt19937_64& rng, int& hit_entries,
              uint32_t bad_period = 64) {
  const uint32_t n = static_cast<uint32_t>(w.P.size());
  arrays ref;
  ref.P = w.P;
  ref.Ps.assign(n, 0);
  ref.K.assign(n, 0);
  ref.F.assign(n, 0xEE);
  body_range(kern_d_start_ns, w.c, ref.args(0, 0), 0, n);
  for (uint32_t i = 0; i < n; ++i) {
    if (i % 3 != 0) ref.K[i] = planted(rng, w.c, ref.P[i]);
    // One entry in bad_period (so that most vectors and lane groups stay
    // fast); none with bad_period 0.
    if (bad_period != 0 && i % bad_period == 37 % bad_period) {
      switch (rng() % 4) {
      case 0: ref.K[i] = 0; break;
      case 1: ref.K[i] = ref.P[i]; break;
      case 2: ref.K[i] = ref.P[i] + 1 + rng() % 1000; break;
      default: ref.Ps[i] &= ~uint64_t{1}; break;
      }
    }
    ref.F[i] = static_cast<uint8_t>(rng() % 4 == 0 ? rng() : 0);
  }
  arrays got = ref;
  // A range that need not start or end on a vector or lane boundary.
  const uint32_t a = rng() % 2 ? 0 : static_cast<uint32_t>(rng() % 20);
  const uint32_t b = rng() % 2 ? n : n - static_cast<uint32_t>(rng() % 20);
  for (uint64_t N = w.c.nmin; N < w.c.nmax; N += w.c.kernel_nstep) {
    const uint32_t shift = rng() % 3 == 0 ? 1 : 0;
    body_range(m, w.c, ref.args(static_cast<uint32_t>(N), shift), a, b);
    host_run_path(path, m, w.c, got.args(static_cast<uint32_t>(N), shift), a, b);
    for (uint32_t i = 0; i < n; ++i) {
      ASSERT_EQ(got.K[i], ref.K[i]) << "K, entry " << i << " p=" << ref.P[i] << " call at N=" << N;
      ASSERT_EQ(got.F[i], ref.F[i]) << "flags, entry " << i << " p=" << ref.P[i] << " call at N=" << N;
    }
  }
  for (uint32_t i = a; i < b; ++i) hit_entries += (ref.F[i] & 1) != 0;
}

std::vector<host_path> runnable_paths() {
  std::vector<host_path> out;
  for (int p = 0; p < host_path_count; ++p) {
    if (host_path_available(static_cast<host_path>(p)))
      out.push_back(static_cast<host_path>(p));
    else
      std::printf("path %s: not available on this CPU, skipped\n", host_path_name(static_cast<host_path>(p)));
  }
  return out;
}

TEST(HostPaths, ThePlainAndScalarPathsAlwaysExist) {
  EXPECT_TRUE(host_path_available(host_path_plain));
  EXPECT_TRUE(host_path_available(host_path_scalar));
  EXPECT_STREQ(host_path_name(host_path_avx2), "avx2");
}

TEST(HostPaths, EveryPathMatchesTheKernelBodiesOnRandomWalks) {
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed));
  for (host_path path : runnable_paths()) {
    std::mt19937_64 rng(random_seed);
    for (gpu_kernel m : check_members) {
      int hits = 0;
      for (bool proth : {true, false}) {
        for (int round = 0; round < 6; ++round) {
          const walk_setup w = random_setup(rng, m, proth, 130 + static_cast<uint32_t>(rng() % 100));
          SCOPED_TRACE(testing::Message() << "path " << host_path_name(path) << ": " << w.text);
          run_walk(path, m, w, rng, hits);
          if (HasFatalFailure()) return;
        }
      }
      EXPECT_GT(hits, 50) << host_path_name(path) << " " << member_names[m] << ": too few hits to prove anything";
    }
  }
}

// d_start_ns of every path writes the body's Ps, K and flag byte for every
// entry: edge primes, random moduli, odd multiples of 3, and values no batch
// holds (even, above 2^62), for exponents from 64 to near 2^32, an empty
// range (only the flag bytes) and both forms; ranges not on lane boundaries.
TEST(HostPaths, StartKernelOfEveryPathIsTheBodys) {
  std::mt19937_64 rng(random_seed + 3);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 3));
  std::vector<uint64_t> P = edge_primes();
  while (P.size() < 301) {
    const uint64_t x = log_uniform(rng, (uint64_t{1} << 32) + 1, uint64_t{1} << 62);
    P.push_back(P.size() % 50 == 7 ? x & ~uint64_t{1} : P.size() % 50 == 9 ? x | (uint64_t{1} << 63)
                : P.size() % 13 == 5 ? (x / 3 | 1) * 3 : x | 1);
  }
  const uint32_t n = static_cast<uint32_t>(P.size());
  for (host_path path : runnable_paths()) {
    for (uint32_t nmin : {64u, 127u, 5000u, 0x7FFFFFFFu, 0xFFFFFFF0u}) {
      for (bool empty : {false, true}) {
        for (bool proth : {true, false}) {
          kv_constants c{};
          c.nmin = nmin;
          c.nmax = empty ? nmin : nmin + 1;
          c.search_proth = proth ? 1 : 0;
          const int l = std::bit_width(nmin) - 1;
          c.bbits = l - 6;
          c.r0 = uint64_t{1} << (64 - (nmin >> (l - 5)));
          arrays ref;
          ref.P = P;
          ref.Ps.assign(n, 0x1234);
          ref.K.assign(n, 0x5678);
          ref.F.assign(n, 0xEE);
          arrays got = ref;
          const uint32_t a = static_cast<uint32_t>(rng() % 7), b = n - static_cast<uint32_t>(rng() % 7);
          body_range(kern_d_start_ns, c, ref.args(0, 0), a, b);
          host_run_path(path, kern_d_start_ns, c, got.args(0, 0), a, b);
          SCOPED_TRACE(testing::Message() << "path " << host_path_name(path) << " nmin " << nmin << (empty ? " empty" : "")
                                          << (proth ? " Proth" : " Riesel"));
          EXPECT_EQ(got.Ps, ref.Ps);
          EXPECT_EQ(got.K, ref.K);
          EXPECT_EQ(got.F, ref.F);
        }
      }
    }
  }
}

// Calls that the fast paths do not plan (a span that wraps n, constants that
// disagree with nstep, a two-step member at another nstep) must still give
// the bodies' results.
TEST(HostPaths, UnplannedCallsFallBackToTheBodies) {
  std::mt19937_64 rng(random_seed + 1);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 1));
  for (host_path path : runnable_paths()) {
    for (gpu_kernel m : check_members) {
      for (int variant = 0; variant < 4; ++variant) {
        walk_setup w = random_setup(rng, m, variant % 2 == 0, 140);
        switch (variant) {
        case 0: w.c.nmin = 0xFFFFFF00u, w.c.nmax = 0xFFFFFFF0u, w.c.kernel_nstep = 0x7FFFFFFF; break;
        case 1: w.c.mont_nstep += 1, w.c.mont_nstep_small += 1; break;
        case 2: w.c.nstep = two_steps(m) ? 20 : w.c.nstep, w.c.kernel_nstep = 64 * 3; break;
        default: w.c.kmax = w.c.kmax * 3 + 5; break; // a bound the nstep no longer suits
        }
        SCOPED_TRACE(testing::Message() << "path " << host_path_name(path) << " variant " << variant << ": " << w.text);
        int hits = 0;
        run_walk(path, m, w, rng, hits);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// ---- each path forced on the backend ---------------------------------------------

struct device_batch {
  uint32_t n;
  uint64_t *P = nullptr, *Ps = nullptr, *K = nullptr;
  uint8_t* F = nullptr;
  explicit device_batch(uint32_t entries) : n(entries) {
    void* v;
    EXPECT_EQ(host_rt_malloc(&v, 8 * size_t{n}), host_ok);
    P = static_cast<uint64_t*>(v);
    EXPECT_EQ(host_rt_malloc(&v, 8 * size_t{n}), host_ok);
    Ps = static_cast<uint64_t*>(v);
    EXPECT_EQ(host_rt_malloc(&v, 8 * size_t{n}), host_ok);
    K = static_cast<uint64_t*>(v);
    EXPECT_EQ(host_rt_malloc(&v, n), host_ok);
    F = static_cast<uint8_t*>(v);
  }
  ~device_batch() {
    host_rt_free(P);
    host_rt_free(Ps);
    host_rt_free(K);
    host_rt_free(F);
  }
};

TEST(HostPaths, EachPathForcedOnTheBackendRunsWholeBatches) {
  std::mt19937_64 rng(random_seed + 2);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 2));
  const host_path before = host_active_path();
  for (host_path path : runnable_paths()) {
    ASSERT_TRUE(host_test_set_path(path));
    EXPECT_EQ(host_active_path(), path);
    for (gpu_kernel m : check_members) {
      const uint32_t blocks = 1 + static_cast<uint32_t>(rng() % 6);
      const walk_setup w = random_setup(rng, m, rng() % 2 == 0, blocks * 128);
      SCOPED_TRACE(testing::Message() << "path " << host_path_name(path) << ": " << w.text);
      device_batch d(blocks * 128);
      ASSERT_EQ(host_rt_memcpy(d.P, w.P.data(), 8 * w.P.size(), copy_host_to_device), host_ok);
      arrays ref;
      ref.P = w.P;
      ref.Ps.assign(d.n, 0);
      ref.K.assign(d.n, 0);
      ref.F.assign(d.n, 0);
      body_range(kern_d_start_ns, w.c, ref.args(0, 0), 0, d.n);
      gpu_kernel_args args{d.P, d.Ps, d.K, 0, d.F, 0, w.c};
      ASSERT_EQ(host_rt_launch(kern_d_start_ns, blocks, args), host_ok);
      for (uint64_t N = w.c.nmin; N < w.c.nmax; N += w.c.kernel_nstep) {
        args.N = static_cast<uint32_t>(N);
        args.shift = rng() % 4 == 0 ? 1 : 0;
        ASSERT_EQ(host_rt_launch(m, blocks, args), host_ok);
        body_range(m, w.c, ref.args(args.N, args.shift), 0, d.n);
      }
      std::vector<uint64_t> K(d.n);
      std::vector<uint8_t> F(d.n);
      ASSERT_EQ(host_rt_memcpy(K.data(), d.K, 8 * size_t{d.n}, copy_device_to_host), host_ok);
      ASSERT_EQ(host_rt_memcpy(F.data(), d.F, d.n, copy_device_to_host), host_ok);
      EXPECT_EQ(K, ref.K);
      EXPECT_EQ(F, ref.F);
    }
  }
  host_test_clear_path();
  EXPECT_EQ(host_active_path(), before);
  EXPECT_FALSE(host_test_set_path(static_cast<host_path>(host_path_count)));
}

// ---- the 512-bit paths at their limits ------------------------------------------
// The AVX-512 and IFMA paths take 64 entries at a time, and the IFMA path only
// entries with p < 2^52: the random walks above rarely give them a whole fast
// block. Here every block is fast but the last (short) one or a chosen one,
// the moduli lie in bands at the limits (just above 2^32, both sides of 2^52,
// near 2^62) or mix the two sides of 2^52 within a block, and kmax sits at
// each member's limits, with nstep up to 62 for the generic member (the
// 32-bit form, the 64-bit form, and s > 52, where IFMA hands over).

// Where the CPU lacks the path, the test is skipped with the reason.
#define KV_REQUIRE_PATH(path)                                                                        \
  do {                                                                                               \
    if (!host_path_available(path))                                                                  \
      GTEST_SKIP() << "this CPU (or its OS) lacks " << host_path_name(path)                          \
                   << ": needs AVX-512 F/BW/VL/DQ with the ZMM and opmask state saved"               \
                   << ((path) == host_path_ifma ? ", and IFMA" : "");                                \
  } while (0)

enum prime_band { band_above_2_32, band_below_2_52, band_above_2_52, band_across_2_52, band_near_2_62 };
const char* const band_names[] = {"just above 2^32", "just below 2^52", "at and above 2^52", "both sides of 2^52",
                                  "near 2^62"};

// 160 primes on the band's side of its edge, nearest first (cached).
const std::vector<uint64_t>& band_primes(prime_band band) {
  static std::vector<uint64_t> cache[5];
  std::vector<uint64_t>& v = cache[band];
  if (!v.empty()) return v;
  const uint64_t e32 = uint64_t{1} << 32, e52 = uint64_t{1} << 52, e62 = uint64_t{1} << 62;
  uint64_t x = band == band_above_2_32 ? e32 : band == band_near_2_62 ? e62 : e52;
  const bool up = band == band_above_2_32 || band == band_above_2_52;
  while (v.size() < 160) {
    x = up ? prime_at_or_above(x + (v.empty() ? 0 : 1)) : prime_below(x);
    v.push_back(x);
  }
  return v;
}

uint64_t band_modulus(std::mt19937_64& rng, prime_band band, uint32_t i) {
  if (band == band_across_2_52) return band_modulus(rng, i % 3 == 0 ? band_above_2_52 : band_below_2_52, i);
  const std::vector<uint64_t>& v = band_primes(band);
  // The edge primes themselves often, the rest at random.
  return v[i % 5 == 0 ? i % 3 : rng() % v.size()];
}

// A walk of member m with the given kmax and nstep over `entries` moduli
// from the band (filling values too, odd multiples of 3 inside the band).
walk_setup band_setup(std::mt19937_64& rng, gpu_kernel m, bool proth, uint64_t kmax, uint32_t nstep, prime_band band,
                      uint32_t entries) {
  walk_setup w = random_setup(rng, m, proth, 1);
  kv_constants& c = w.c;
  c.kmax = kmax;
  c.kmin = rng() % 3 == 0 ? 1 : log_uniform(rng, 1, kmax + 1);
  c.nstep = two_steps(m) ? 32 : m == kern_d_check_short_ns ? 1 : nstep;
  c.mont_nstep = 64 - c.nstep;
  c.mont_nstep_small = 32u - c.nstep;
  const uint32_t rep = two_steps(m) ? 64 : c.nstep;
  c.kernel_nstep = rep * (1 + static_cast<uint32_t>(rng() % 40));
  w.P.clear();
  for (uint32_t i = 0; i < entries; ++i) {
    uint64_t p = band_modulus(rng, band, i);
    if (i % 23 == 11) {
      // A filling value next to the prime, on the same side of 2^52.
      const uint64_t q = (p / 3 | 1) * 3;
      if ((q >> 52) == (p >> 52) && q > (uint64_t{1} << 32) && q < (uint64_t{1} << 62)) p = q;
    }
    w.P.push_back(p);
  }
  w.text = std::string(member_names[m]) + (proth ? " Proth" : " Riesel") + " band " + band_names[band] +
           " kmin=" + std::to_string(c.kmin) + " kmax=" + std::to_string(c.kmax) +
           " nmin=" + std::to_string(c.nmin) + " nmax=" + std::to_string(c.nmax) +
           " nstep=" + std::to_string(c.nstep) + " kernel_nstep=" + std::to_string(c.kernel_nstep) +
           " entries=" + std::to_string(entries);
  return w;
}

// kmax at the limits of each member, with the nstep it is run at.
struct kmax_case {
  uint64_t kmax;
  uint32_t nstep;
};
std::vector<kmax_case> kmax_limits(gpu_kernel m) {
  const uint64_t one = 1;
  if (m == kern_d_check_more_ns)
    // 32-bit form (s <= 32) with each filter, the 64-bit form below and above
    // s = 52, and a kmax whose b*kmax overflows (the shift filter).
    return {{(one << 31) - 1, 32}, {one << 31, 31}, {(one << 32) - 1, 20}, {one << 32, 29}, {(one << 40) + 1, 22},
            {9999, 37}, {1001, 52}, {3, 53}, {5, 62}, {(one << 61) - 1, 2}, {(one << 62) - 1, 9}, {(one << 33) - 1, 30}};
  if (m == kern_d_check_more_ns_24 || m == kern_d_check_more_ns_32_24)
    return {{(one << 24) - 1, 31}, {one << 23, 17}, {1, 1}, {3, 32}};
  if (m == kern_d_check_short_ns) return {{(one << 61) - 1, 1}, {one << 32, 1}, {(one << 31) - 1, 1}, {1, 1}};
  return {{(one << 31) - 1, 31}, {(one << 31) - 1, 1}, {one << 24, 26}, {1, 16}, {(one << 30) + 1, 31}};
}

void run_band_walks(host_path path, uint64_t seed) {
  std::mt19937_64 rng(seed);
  std::printf("seed %llu\n", static_cast<unsigned long long>(seed));
  // Counts around the lane count, and one block in four with one entry
  // outside the fast domain (bad_period 200 puts one in some blocks only).
  const uint32_t counts[] = {64, 65, 127, 191, 200, 255, 63};
  int walks = 0, hits = 0;
  for (gpu_kernel m : check_members) {
    for (const kmax_case& kc : kmax_limits(m)) {
      for (prime_band band : {band_above_2_32, band_below_2_52, band_above_2_52, band_across_2_52, band_near_2_62}) {
        for (bool proth : {true, false}) {
          const uint32_t entries = counts[walks % 7];
          const walk_setup w = band_setup(rng, m, proth, kc.kmax, kc.nstep, band, entries);
          SCOPED_TRACE(testing::Message() << "path " << host_path_name(path) << ": " << w.text);
          run_walk(path, m, w, rng, hits, walks % 4 == 3 ? 200 : 0);
          if (testing::Test::HasFatalFailure()) return;
          ++walks;
        }
      }
    }
  }
  std::printf("%s: %d walks, %d entries with a hit\n", host_path_name(path), walks, hits);
  EXPECT_GT(hits, 500) << "too few hits to prove anything";
}

TEST(HostPathsWide, Avx512MatchesTheBodiesAtTheLimits) {
  KV_REQUIRE_PATH(host_path_avx512);
  run_band_walks(host_path_avx512, random_seed + 10);
}

TEST(HostPathsWide, IfmaMatchesTheBodiesAtTheLimits) {
  KV_REQUIRE_PATH(host_path_ifma);
  run_band_walks(host_path_ifma, random_seed + 11);
}

// The start kernel of both 512-bit paths over whole blocks from each band
// (the IFMA path computes with 52-bit Montgomery forms below 2^52), for
// exponents from 64 to near 2^32, an empty range, both signs, and counts
// that are not a multiple of 64; then the known residues of four primes on
// both sides of 2^52 (2^32 + 15: 1737075668; 284512450432261 divides 3*2^64
// + 1; 698130052280128591 divides 13*2^65 + 1; 1647566600309627 divides
// 7*2^65 - 1), each filling a block.
void run_start_blocks(host_path path) {
  std::mt19937_64 rng(random_seed + 12);
  for (prime_band band : {band_above_2_32, band_below_2_52, band_above_2_52, band_across_2_52, band_near_2_62}) {
    for (uint32_t entries : {64u, 129u, 255u}) {
      std::vector<uint64_t> P;
      for (uint32_t i = 0; i < entries; ++i) P.push_back(band_modulus(rng, band, i));
      for (uint32_t nmin : {64u, 127u, 1000u, 100000u, 5000u, 0x7FFFFFFFu, 0xFFFFFFF0u}) {
        for (bool empty : {false, true}) {
          for (bool proth : {true, false}) {
            kv_constants c{};
            c.nmin = nmin;
            c.nmax = empty ? nmin : nmin + 1;
            c.search_proth = proth ? 1 : 0;
            const int l = std::bit_width(nmin) - 1;
            c.bbits = l - 6;
            c.r0 = uint64_t{1} << (64 - (nmin >> (l - 5)));
            arrays ref;
            ref.P = P;
            ref.Ps.assign(entries, 0x1234);
            ref.K.assign(entries, 0x5678);
            ref.F.assign(entries, 0xEE);
            arrays got = ref;
            body_range(kern_d_start_ns, c, ref.args(0, 0), 0, entries);
            host_run_path(path, kern_d_start_ns, c, got.args(0, 0), 0, entries);
            SCOPED_TRACE(testing::Message() << "path " << host_path_name(path) << " band " << band_names[band]
                                            << " entries " << entries << " nmin " << nmin << (empty ? " empty" : "")
                                            << (proth ? " Proth" : " Riesel"));
            ASSERT_EQ(got.Ps, ref.Ps);
            ASSERT_EQ(got.K, ref.K);
            ASSERT_EQ(got.F, ref.F);
          }
        }
      }
    }
  }
  struct known {
    uint64_t p;
    bool proth;
    uint64_t k;
  };
  for (const known& e : {known{4294967311ull, true, 1737075668ull}, known{284512450432261ull, true, 3},
                         known{698130052280128591ull, true, 26}, known{1647566600309627ull, false, 14}}) {
    kv_constants c{};
    c.nmin = 64;
    c.nmax = 1000;
    c.search_proth = e.proth ? 1 : 0;
    c.bbits = 0;
    c.r0 = uint64_t{1} << 32;
    arrays got;
    got.P.assign(64, e.p);
    got.Ps.assign(64, 0);
    got.K.assign(64, 0);
    got.F.assign(64, 0xEE);
    host_run_path(path, kern_d_start_ns, c, got.args(0, 0), 0, 64);
    EXPECT_EQ(got.K, std::vector<uint64_t>(64, e.k)) << host_path_name(path) << " p=" << e.p;
    EXPECT_EQ(got.Ps, std::vector<uint64_t>(64, 0 - kv_kernel::pinv(e.p))) << host_path_name(path) << " p=" << e.p;
    EXPECT_EQ(got.F, std::vector<uint8_t>(64, 0));
  }
}

TEST(HostPathsWide, StartKernelOfTheAvx512PathIsTheBodys) {
  KV_REQUIRE_PATH(host_path_avx512);
  run_start_blocks(host_path_avx512);
}

TEST(HostPathsWide, StartKernelOfTheIfmaPathIsTheBodys) {
  KV_REQUIRE_PATH(host_path_ifma);
  run_start_blocks(host_path_ifma);
}

TEST(HostPathsWide, ThePathsAreNamedForKvHostPath) {
  EXPECT_STREQ(host_path_name(host_path_avx512), "avx512");
  EXPECT_STREQ(host_path_name(host_path_ifma), "ifma");
  // IFMA is an extension of AVX-512: a CPU with it has the other path too.
  if (host_path_available(host_path_ifma)) {
    EXPECT_TRUE(host_path_available(host_path_avx512));
  }
  if (host_path_available(host_path_avx512)) {
    EXPECT_TRUE(host_path_available(host_path_avx2));
  }
}

} // namespace

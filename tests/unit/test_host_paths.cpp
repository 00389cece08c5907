// The host backend's code paths (plain, scalar, bmi2, avx2; gpu/host/host_kernels.h)
// against the kernel bodies of kernels.h run entry by entry: over seeded
// random walks (seed printed) for every check member and both signs, every
// flag byte and residue after every call must be the kernel's. Moduli include
// primes next to 2^32, 2^48 and 2^62, filling values (odd multiples of 3), and
// entries outside the fast paths' domain (K = 0, K >= p, even Ps), which must
// fall back to the bodies. A path this CPU cannot run is reported as skipped.
// d_start_ns of every path against the body over edge moduli and exponents.
// Then each path forced on the backend itself: d_start_ns and a launch walk
// through host_rt_launch must give the bodies' results.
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
void run_walk(host_path path, gpu_kernel m, const walk_setup& w, std::mt19937_64& rng, int& hit_entries) {
  const uint32_t n = static_cast<uint32_t>(w.P.size());
  arrays ref;
  ref.P = w.P;
  ref.Ps.assign(n, 0);
  ref.K.assign(n, 0);
  ref.F.assign(n, 0xEE);
  body_range(kern_d_start_ns, w.c, ref.args(0, 0), 0, n);
  for (uint32_t i = 0; i < n; ++i) {
    if (i % 3 != 0) ref.K[i] = planted(rng, w.c, ref.P[i]);
    // One entry in 64 (so that most vectors and lane groups stay fast).
    if (i % 64 == 37) {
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

} // namespace

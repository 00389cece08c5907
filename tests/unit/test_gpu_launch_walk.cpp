// The GPU engine's launch walk and flag bytes on the host backend: the walk
// of a batch (host_test_log_launches), and the flag bytes of whole batches
// against the reference of gpu_engine_fixture.h: bit j of a prime's byte is
// set exactly when a step of subsection j meets an R(n) whose odd part q
// lies in [kmin, kmax] with t = trailing zeros < nstep (and n + t below the
// call's end, except in the generic member). In the parameter sets the
// set-up can produce (kmax*2^(nstep-1) < pmin) that is the same as: some odd
// k in range and n in subsection j have p | k*2^n + sign.
#include "tests/unit/gpu_engine_fixture.h"

namespace gpu_engine_test {

// ---- the launch walk -------------------------------------------------------------------

// The table of (100, 1000, 50) gives calls at N = 100,
// 150, ..., 950 with a shift at 250, 350, 450, 600, 700, 800 and 900.
TEST_F(GpuEngine, LaunchWalkOfTheExampleTable) {
  engine_case c{"example", 1, 3, 1, 1, (uint64_t{1} << 30) - 1, 100, 1000, 1, uint64_t{1} << 39, 25};
  prepare(c);
  const uint32_t len = open(0, 0, 1);
  ASSERT_GT(len, 0u);
  // A span of 50 instead of the sizing's: the worker record, its table and
  // the constants' kernel_nstep together, as gpu_open_device leaves them.
  gpu_worker& w = g_gpu_workers[0];
  w.kernel_nstep = 50;
  w.constants.kernel_nstep = w.kernel_nstep;
  w.n_subsection_cursor = gpu_build_subsections(100, 1000, 50, w.n_subsection_start);
  ASSERT_EQ(w.n_subsection_cursor, 7u);
  const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
  host_test_log_launches(true);
  testing::internal::CaptureStderr();
  const std::vector<uint8_t> flags = run_batch(primes);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "") << "no warning";
  const auto log = host_test_take_launch_log();
  ASSERT_EQ(log.size(), 19u);
  EXPECT_EQ(log[0].kernel, kern_d_start_ns);
  EXPECT_EQ(log[0].blocks, len / 128);
  const std::vector<uint32_t> shifted = {250, 350, 450, 600, 700, 800, 900};
  for (size_t i = 1; i < log.size(); ++i) {
    const uint32_t N = 100 + 50 * static_cast<uint32_t>(i - 1);
    EXPECT_EQ(log[i].kernel, kern_d_check_more_ns_small_kmax) << "call " << i;
    EXPECT_EQ(log[i].blocks, len / 128);
    EXPECT_EQ(log[i].N, N);
    EXPECT_EQ(log[i].shift, std::count(shifted.begin(), shifted.end(), N) ? 1u : 0u) << "N=" << N;
  }
  // Every flag byte against the reference, and every bit in use.
  const walk_params wp = walk_of(0);
  uint32_t seen = 0;
  for (uint32_t i = 0; i < len; ++i) {
    ASSERT_EQ(flags[i], step_flag(wp, primes[i])) << "p=" << primes[i];
    seen |= flags[i];
  }
  EXPECT_EQ(seen, 0xFFu);
  // A hit at n = 120 ends in bit 7, one at 960 in bit 0.
  for (uint32_t i = 0; i < len; ++i) {
    const uint64_t p = primes[i];
    for (uint32_t n = 100; n < 1000; n += 25) {
      const uint64_t r = ref_residue(p, n, 1);
      const uint32_t t = static_cast<uint32_t>(std::countr_zero(r));
      const bool hit = t < 25 && (r >> t) <= c.kmax;
      if (hit && n + t == 120) {
        EXPECT_TRUE(flags[i] & 0x80) << "p=" << p;
      }
      if (hit && n + t == 960) {
        EXPECT_TRUE(flags[i] & 0x01) << "p=" << p;
      }
    }
  }
}

// A boundary off the walk's grid: the member's warning, and the walk goes on
// as if N had met it.
TEST_F(GpuEngine, BoundaryMissedByTheWalkIsWarnedAbout) {
  engine_case c{"example", 1, 1, 1, 1, (1 << 20) - 1, 100, 1000, 1, uint64_t{1} << 39, 25};
  prepare(c);
  ASSERT_GT(open(0, 0, 1), 0u);
  gpu_worker& w = g_gpu_workers[0];
  w.kernel_nstep = 50;
  w.constants.kernel_nstep = w.kernel_nstep;
  w.n_subsection_cursor = gpu_build_subsections(100, 1000, 50, w.n_subsection_start);
  w.n_subsection_start[7] = 260; // 250 in the table of the example
  const std::vector<uint64_t> primes = ref_primes_from(c.pmin, w.batch_length);
  host_test_log_launches(true);
  testing::internal::CaptureStderr();
  run_batch(primes);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "d_check_more_ns_24 Warning: N, 300, > expected N, 260\n");
  const auto log = host_test_take_launch_log();
  ASSERT_EQ(log.size(), 19u);
  for (size_t i = 1; i < log.size(); ++i) {
    const uint32_t N = 100 + 50 * static_cast<uint32_t>(i - 1);
    const bool shifted = N == 300 || N == 350 || N == 450 || N == 600 || N == 700 || N == 800 || N == 900;
    EXPECT_EQ(log[i].shift, shifted ? 1u : 0u) << "N=" << N;
  }
  EXPECT_EQ(w.n_subsection_cursor, 7u) << "the record's cursor is not changed by the walk";
}

// Dense parameter sets (nstep chosen freely, small primes): many hits in
// every member and subsection; the flags follow the kernels' rule.
TEST_F(GpuEngine, FlagsOfEveryMemberAgreeWithTheReference) {
  const uint64_t k31 = uint64_t{1} << 31;
  const struct {
    engine_case c;
    gpu_kernel member;
  } rows[] = {
      {{"generic, kmax 2^31+1", 2, 0, 1, 1, k31 + 1, 1000, 5000, 1, uint64_t{1} << 41, 25}, kern_d_check_more_ns},
      {{"generic, nstep 48", 1, 1, 1, 1, (1 << 20) - 1, 64, 20000, 1, two_32 + 1, 48}, kern_d_check_more_ns},
      {{"small_kmax", 1, 3, 1, 1, k31 - 1, 12345, 28345, 1, uint64_t{1} << 44, 20}, kern_d_check_more_ns_small_kmax},
      {{"32", 1, 3, 1, 3, (1 << 24) + 1, 64, 8064, 1, uint64_t{1} << 36, 32}, kern_d_check_more_ns_32},
      {{"24", 1, 1, 1, 1, (1 << 24) - 1, 1000, 17000, 1, uint64_t{1} << 36, 28}, kern_d_check_more_ns_24},
      {{"32_24", 1, 0, 2, 1, (1 << 22) - 1, 99999, 115999, 1, uint64_t{1} << 35, 32}, kern_d_check_more_ns_32_24},
      {{"small_kmax_fermi", 2, 0, 1, 5, (1 << 30) - 1, 1 << 20, (1 << 20) + 8000, 1, uint64_t{1} << 42, 24},
       kern_d_check_more_ns_small_kmax_fermi},
      {{"32_fermi", 3, 5, 1, 1, (1 << 22) + 1, 777, 16777, 1, uint64_t{1} << 35, 32}, kern_d_check_more_ns_32_fermi},
  };
  for (const auto& row : rows) {
    for (int sign : {+1, -1}) {
      engine_case c = row.c;
      c.sign = sign;
      SCOPED_TRACE(testing::Message() << c.what << (sign > 0 ? " +1" : " -1"));
      prepare(c);
      const uint32_t len = open(0, 0, c.mthreads);
      ASSERT_GT(len, 0u);
      ASSERT_EQ(g_search.nstep, c.nstep);
      ASSERT_EQ(gpu_choose_member(g_search.kmax, g_search.nstep, g_gpu_workers[0].props.major), row.member);
      const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
      host_test_log_launches(true);
      const std::vector<uint8_t> flags = run_batch(primes);
      const auto log = host_test_take_launch_log();
      host_test_log_launches(false);
      const walk_params w = walk_of(0);
      // The walk: d_start_ns, then the member at every kernel_nstep, shifted
      // exactly at the table's boundaries.
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[0].kernel, kern_d_start_ns);
      uint32_t shifts = 0;
      for (size_t i = 1; i < log.size(); ++i) {
        const uint32_t N = c.nmin + w.kernel_nstep * static_cast<uint32_t>(i - 1);
        EXPECT_EQ(log[i].kernel, row.member);
        EXPECT_EQ(log[i].N, N);
        const bool boundary = std::count(w.table + 1, w.table + 1 + w.cursor, N) > 0;
        EXPECT_EQ(log[i].shift, boundary ? 1u : 0u) << "N=" << N;
        shifts += log[i].shift;
      }
      EXPECT_EQ(log.size() - 1, (c.nmax - c.nmin + w.kernel_nstep - 1) / w.kernel_nstep);
      EXPECT_EQ(shifts, w.cursor);
      uint32_t seen = 0;
      int hits = 0;
      for (uint32_t i = 0; i < len; ++i) {
        ASSERT_EQ(flags[i], step_flag(w, primes[i])) << "p=" << primes[i] << " batch entry " << i;
        seen |= flags[i];
        hits += flags[i] != 0;
      }
      EXPECT_EQ(seen, (2u << w.cursor) - 1) << "every subsection has hits";
      EXPECT_GT(hits, static_cast<int>(len / 10));
      gpu_close_device(0);
    }
  }
}

// Seeded random parameter sets over every member, capability and sign:
// nstep from 3 (the least that a pmin below 2^62 allows, 2^(64-nstep) <=
// pmin) to 62, kmax within the member's bounds, n ranges of every length.
TEST_F(GpuEngine, FlagsAgreeOnRandomParameterSets) {
  std::mt19937_64 rng(random_seed + 3);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 3));
  for (int round = 0; round < 56; ++round) {
    // Each member in turn, with parameters the host chooses it for.
    const gpu_kernel target = static_cast<gpu_kernel>(1 + round % 7);
    const bool two = target == kern_d_check_more_ns_32 || target == kern_d_check_more_ns_32_24 ||
                     target == kern_d_check_more_ns_32_fermi;
    const bool fermi = target == kern_d_check_more_ns_small_kmax_fermi || target == kern_d_check_more_ns_32_fermi;
    const bool k24 = target == kern_d_check_more_ns_24 || target == kern_d_check_more_ns_32_24;
    engine_case c{"random", 1, 0, 1, 1, 1, 64, 64, +1, 0, 0};
    const int caps[][2] = {{1, 0}, {1, 1}, {1, 2}, {1, 3}, {2, 0}, {2, 1}, {3, 5}, {8, 9}};
    const auto& cap = caps[(fermi ? 4 : 0) + rng() % 4];
    c.major = target == kern_d_check_more_ns ? caps[rng() % 8][0] : cap[0];
    c.minor = target == kern_d_check_more_ns ? 0 : cap[1];
    c.mthreads = 1 + static_cast<uint32_t>(rng() % 3);
    c.sign = rng() % 2 ? +1 : -1;
    int kbits;
    if (target == kern_d_check_more_ns) {
      const bool wide_k = rng() % 2;
      c.nstep = wide_k ? 3 + static_cast<uint32_t>(rng() % 60) : 48 + static_cast<uint32_t>(rng() % 15);
      kbits = wide_k ? 32 + static_cast<int>(rng() % 30) : 1 + static_cast<int>(rng() % 61);
    } else {
      c.nstep = two ? 32 + static_cast<uint32_t>(rng() % 16) : 3 + static_cast<uint32_t>(rng() % 29); // 32..47 become 32
      kbits = k24 ? 1 + static_cast<int>(rng() % 24) : fermi ? 1 + static_cast<int>(rng() % 31)
                                                          : 25 + static_cast<int>(rng() % 7);
    }
    c.kmax = (rng() >> (64 - kbits)) | (uint64_t{1} << (kbits - 1)) | 1;
    c.kmin = 1 + rng() % c.kmax;
    if (rng() % 3 == 0) c.kmin = 1;
    const uint64_t lowest = std::max<uint64_t>(two_32 + 1, c.nstep >= 64 ? 0 : uint64_t{1} << (64 - c.nstep));
    const int extra = static_cast<int>(rng() % static_cast<uint64_t>(std::max(1, 61 - static_cast<int>(std::bit_width(lowest)))));
    c.pmin = lowest << extra;
    if (c.pmin >= (uint64_t{1} << 61)) c.pmin = std::max<uint64_t>(lowest, uint64_t{1} << 60);
    c.nmin = 64 + static_cast<uint32_t>(rng() >> (33 + rng() % 31));
    c.nmax = c.nmin + static_cast<uint32_t>(rng() % (c.nstep * 150 + 1));
    if (c.nstep > c.nmax - c.nmin + 1) c.nmax = c.nmin + c.nstep - 1;
    SCOPED_TRACE(testing::Message() << "round " << round << ": " << c.major << "." << c.minor << " mthreads "
                                    << c.mthreads << " kmin " << c.kmin << " kmax " << c.kmax << " n " << c.nmin
                                    << ".." << c.nmax << " sign " << c.sign << " pmin " << c.pmin << " nstep " << c.nstep);
    prepare(c);
    const uint32_t len = open(0, 0, c.mthreads);
    ASSERT_GT(len, 0u);
    const gpu_kernel member = gpu_choose_member(g_search.kmax, g_search.nstep, g_gpu_workers[0].props.major);
    ASSERT_EQ(member, target) << member_name(member) << " instead of " << member_name(target);
    const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
    const std::vector<uint8_t> flags = run_batch(primes);
    const walk_params w = walk_of(0);
    for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(flags[i], step_flag(w, primes[i])) << "p=" << primes[i] << " member " << member_name(member);
    gpu_close_device(0);
  }
}

// Parameter sets as the set-up makes them: kmax*2^(nstep-1) < pmin, so a
// flag says exactly that some odd k in range and n of the subsection have
// p | k*2^n + sign. Where such primes are too rare to meet by chance, some
// are planted: cofactors of k*2^m + sign for small k and m.
TEST_F(GpuEngine, FlagsOfSetUpParametersMeanADivisorInTheSubsection) {
  const struct {
    engine_case c;
    gpu_kernel member;
    int natural; // hits expected without planting, at least
  } rows[] = {
      {{"generic, kmax 2^33+1", 2, 0, 1, 1, (uint64_t{1} << 33) + 1, 1000, 21000, 1, uint64_t{1} << 50, 0},
       kern_d_check_more_ns, 80},
      {{"generic, nstep 48", 2, 0, 1, 1, 2049, 64, 3000, 1, uint64_t{1} << 59, 0}, kern_d_check_more_ns, 0},
      {{"small_kmax", 1, 3, 1, 1, (1 << 30) - 1, 64, 20064, 1, uint64_t{1} << 50, 0}, kern_d_check_more_ns_small_kmax, 5},
      {{"32", 1, 3, 1, 1, (1 << 25) - 1, 64, 3064, 1, uint64_t{1} << 57, 0}, kern_d_check_more_ns_32, 0},
      {{"24", 1, 1, 1, 1, (1 << 20) - 1, 64, 3064, 1, uint64_t{1} << 44, 0}, kern_d_check_more_ns_24, 0},
      {{"32_24", 1, 0, 1, 1, (1 << 20) - 1, 64, 3064, 1, uint64_t{1} << 52, 0}, kern_d_check_more_ns_32_24, 0},
      {{"small_kmax_fermi", 2, 0, 1, 1, (1 << 28) - 1, 64, 3064, 1, uint64_t{1} << 48, 0},
       kern_d_check_more_ns_small_kmax_fermi, 0},
      {{"32_fermi", 2, 0, 1, 1, (1 << 20) - 1, 64, 3064, 1, uint64_t{1} << 52, 0}, kern_d_check_more_ns_32_fermi, 0},
  };
  std::mt19937_64 rng(random_seed + 2);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 2));
  for (const auto& row : rows) {
    for (int sign : {+1, -1}) {
      engine_case c = row.c;
      c.sign = sign;
      SCOPED_TRACE(testing::Message() << c.what << (sign > 0 ? " +1" : " -1"));
      prepare(c);
      const uint32_t len = open(0, 0, c.mthreads);
      ASSERT_GT(len, 0u);
      ASSERT_EQ(gpu_choose_member(g_search.kmax, g_search.nstep, g_gpu_workers[0].props.major), row.member);
      ASSERT_LT(static_cast<unsigned __int128>(g_search.kmax) << (g_search.nstep - 1), c.pmin);
      std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
      // Planted divisors of k*2^m + sign, three for each m from nmin on (a
      // cofactor below 2^62 becomes rare as m grows: c > k*2^(m-62)).
      int planted = 0;
      for (uint32_t i = 0; i < 24; ++i) {
        const uint32_t m = c.nmin + i / 3;
        const auto [p, k] = ref_plant_prime(m, sign, c.kmin, c.kmax, c.pmin, rng);
        if (!p) continue;
        ASSERT_EQ(ref_residue(p, m, sign), k) << "planted p=" << p;
        primes[static_cast<size_t>(planted) * (len / 24)] = p; // distinct entries
        ++planted;
      }
      if (row.natural == 0) {
        EXPECT_GE(planted, 20);
      }
      const std::vector<uint8_t> flags = run_batch(primes);
      const walk_params w = walk_of(0);
      int hits = 0;
      for (uint32_t i = 0; i < len; ++i) {
        const uint8_t want = exists_flag(w, primes[i]);
        ASSERT_EQ(step_flag(w, primes[i]), want) << "the two readings of the reference, p=" << primes[i];
        ASSERT_EQ(flags[i], want) << "p=" << primes[i] << " batch entry " << i;
        hits += flags[i] != 0;
      }
      // natural is for a batch of 1920 (15 cores).
      EXPECT_GE(hits, std::max(static_cast<int>(row.natural * len / 1920), planted));
      gpu_close_device(0);
    }
  }
}

TEST_F(GpuEngine, EmptyRangeRunsOnlyTheStartKernel) {
  engine_case c{"empty", 2, 0, 1, 1, (1 << 20) - 1, 1000, 1100, 1, uint64_t{1} << 44, 20};
  prepare(c);
  g_gpu_job.nmax = g_gpu_job.nmin; // nmin = nmax (the preparation itself refuses it)
  const uint32_t len = open(0, 0, 1);
  ASSERT_GT(len, 0u);
  EXPECT_EQ(g_gpu_workers[0].n_subsection_cursor, 0u);
  const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
  host_test_log_launches(true);
  const std::vector<uint8_t> flags = run_batch(primes);
  const auto log = host_test_take_launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kernel, kern_d_start_ns);
  for (uint32_t i = 0; i < len; ++i) ASSERT_EQ(flags[i], 0) << i;
}

// Ranges where no step of nstep fits (kmax*2^nstep reaches pmin too soon, or
// the range is shorter than nstep): every check call is d_check_short_ns, and
// a flag says exactly that some odd k in range and n of the subsection have
// p | k*2^n + sign. One n, a few n, and many subsections near 2^62 with the k
// window ending at pmin - 1.
TEST_F(GpuEngine, ShortRangeFlagsMeanADivisorAtSomeNOfTheSubsection) {
  const uint64_t near62 = (uint64_t{1} << 62) - (uint64_t{1} << 20);
  const struct {
    engine_case c;
    int natural; // hits at least, for a batch of 1920
  } rows[] = {
      {{"one n, k to 2^31, pmin 2^40", 2, 0, 1, 1, uint64_t{1} << 31, 5000, 5001, 1, uint64_t{1} << 40, 0}, 1},
      {{"seven n, kmax 65535 (nstep 24)", 1, 3, 1, 1, 65535, 64, 71, 1, uint64_t{1} << 40, 0}, 0},
      // About one hit per subsection of 50 n: the top 1/25 of the residues.
      {{"kmax at pmin - 1, near 2^62, 8 subsections", 2, 0, 1, near62 - near62 / 25, near62 - 1, 1000, 1400, 1, near62, 0},
       100},
      {{"one n at 2^31 - 2, k to 2^60", 3, 5, 2, 1, uint64_t{1} << 60, 0x7FFFFFFE, 0x7FFFFFFF, 1, near62, 0}, 100},
  };
  for (const auto& row : rows) {
    for (int sign : {+1, -1}) {
      engine_case c = row.c;
      c.sign = sign;
      SCOPED_TRACE(testing::Message() << c.what << (sign > 0 ? " +1" : " -1"));
      prepare(c);
      ASSERT_TRUE(g_gpu.short_range);
      ASSERT_EQ(g_search.nstep, 1u);
      const uint32_t len = open(0, 0, c.mthreads);
      ASSERT_GT(len, 0u);
      const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
      host_test_log_launches(true);
      const std::vector<uint8_t> flags = run_batch(primes);
      const auto log = host_test_take_launch_log();
      host_test_log_launches(false);
      ASSERT_GE(log.size(), 2u);
      EXPECT_EQ(log[0].kernel, kern_d_start_ns);
      for (size_t i = 1; i < log.size(); ++i) EXPECT_EQ(log[i].kernel, kern_d_check_short_ns) << i;
      const walk_params w = walk_of(0);
      ASSERT_FALSE(w.generic);
      int hits = 0;
      uint32_t seen = 0;
      for (uint32_t i = 0; i < len; ++i) {
        const uint8_t want = exists_flag(w, primes[i]);
        ASSERT_EQ(step_flag(w, primes[i]), want) << "the two readings of the reference, p=" << primes[i];
        ASSERT_EQ(flags[i], want) << "p=" << primes[i] << " batch entry " << i;
        hits += flags[i] != 0;
        seen |= flags[i];
      }
      EXPECT_GE(hits, static_cast<int>(row.natural * len / 1920));
      if (row.natural >= 100) {
        EXPECT_EQ(seen, (2u << w.cursor) - 1) << "every subsection has hits";
      }
      gpu_close_device(0);
    }
  }
}

TEST_F(GpuEngine, ShortRangeIsOneCallWithoutShift) {
  engine_case c{"short", 2, 0, 1, 1, (uint64_t{1} << 31) + 1, 1000, 1300, -1, uint64_t{1} << 39, 25};
  prepare(c);
  const uint32_t len = open(0, 0, 1);
  ASSERT_GE(g_gpu_workers[0].kernel_nstep, 300u);
  EXPECT_EQ(g_gpu_workers[0].n_subsection_cursor, 0u);
  const std::vector<uint64_t> primes = ref_primes_from(c.pmin, len);
  host_test_log_launches(true);
  const std::vector<uint8_t> flags = run_batch(primes);
  const auto log = host_test_take_launch_log();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(log[1].N, 1000u);
  EXPECT_EQ(log[1].shift, 0u);
  const walk_params w = walk_of(0);
  int hits = 0;
  for (uint32_t i = 0; i < len; ++i) {
    ASSERT_LE(flags[i], 1) << "only bit 0";
    ASSERT_EQ(flags[i], step_flag(w, primes[i])) << "p=" << primes[i];
    hits += flags[i];
  }
  EXPECT_GT(hits, 10);
}

TEST_F(GpuEngine, RerunWithoutPrimesRepeatsTheLastBatch) {
  engine_case c{"dense", 1, 3, 1, 1, (uint64_t{1} << 31) - 1, 5000, 13000, 1, uint64_t{1} << 44, 20};
  prepare(c);
  const uint32_t len = open(0, 0, 1);
  const std::vector<uint64_t> first = ref_primes_from(c.pmin, len);
  const std::vector<uint64_t> second = ref_primes_from(first.back() + 2, len);
  const std::vector<uint8_t> f1 = run_batch(first);
  const std::vector<uint8_t> f2 = run_batch(second);
  std::vector<uint8_t> again(len, 0xEE);
  gpu_sieve_batch(nullptr, len, 0);
  gpu_collect_flags(0, again.data(), len);
  EXPECT_EQ(again, f2);
  EXPECT_NE(f1, f2);
  const walk_params w = walk_of(0);
  for (uint32_t i = 0; i < len; ++i) {
    ASSERT_EQ(f1[i], step_flag(w, first[i])) << "p=" << first[i];
    ASSERT_EQ(f2[i], step_flag(w, second[i])) << "p=" << second[i];
  }
}

TEST_F(GpuEngine, TwoWorkersOnTheirOwnThreads) {
  engine_case c{"dense", 2, 0, 1, 1, (uint64_t{1} << 31) - 1, 5000, 13000, -1, uint64_t{1} << 44, 20};
  prepare(c, 2);
  std::vector<uint64_t> primes[2];
  std::vector<uint8_t> flags[2];
  uint32_t lens[2] = {0, 0};
  gpu_stream streams[2] = {nullptr, nullptr};
  bool buffers[2] = {false, false};
  auto work = [&](int w) {
    lens[w] = gpu_open_device(0, w, 1);
    // Each worker has its own stream and page-locked buffers.
    streams[w] = g_gpu_workers[w].stream;
    buffers[w] = g_gpu_workers[w].host_primes && g_gpu_workers[w].host_flags;
    primes[w] = ref_primes_from(c.pmin + 1000000 * static_cast<uint64_t>(w), lens[w]);
    for (int rep = 0; rep < 3; ++rep) {
      flags[w].assign(lens[w], 0xEE);
      gpu_sieve_batch(primes[w].data(), lens[w], w);
      gpu_collect_flags(w, flags[w].data(), lens[w]);
    }
    gpu_close_device(w);
  };
  testing::internal::CaptureStderr();
  std::thread a(work, 0), b(work, 1);
  a.join();
  b.join();
  testing::internal::GetCapturedStderr();
  EXPECT_NE(streams[0], nullptr);
  EXPECT_NE(streams[1], nullptr);
  EXPECT_NE(streams[0], streams[1]);
  EXPECT_TRUE(buffers[0] && buffers[1]);
  EXPECT_EQ(g_gpu_workers[0].stream, nullptr) << "closed with the worker";
  for (int w = 0; w < 2; ++w) {
    ASSERT_GT(lens[w], 0u);
    const walk_params wp = walk_of(w);
    for (uint32_t i = 0; i < lens[w]; ++i) ASSERT_EQ(flags[w][i], step_flag(wp, primes[w][i])) << "worker " << w;
  }
}

TEST_F(GpuEngine, CloseFreesTheArrays) {
  prepare(basic, 2);
  ASSERT_GT(open(0, 0, 1), 0u);
  ASSERT_GT(open(0, 1, 2), 0u);
  EXPECT_EQ(host_test_live_allocations(), live_before + 8);
  gpu_close_device(0);
  EXPECT_EQ(host_test_live_allocations(), live_before + 4);
  EXPECT_EQ(g_gpu_workers[0].P, nullptr);
  EXPECT_EQ(g_gpu_workers[0].factor_found_arr, nullptr);
  gpu_close_device(0); // a second close frees nothing
  EXPECT_EQ(rt_get_last_error(), 0);
  gpu_close_device(1);
  EXPECT_EQ(host_test_live_allocations(), live_before);
}

} // namespace gpu_engine_test

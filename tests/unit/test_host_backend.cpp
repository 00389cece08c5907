// The host backend of the runtime binding, called directly: device 0 is the
// CPU and every other number an invalid device; properties, error codes and
// texts; device memory and copies with their checks; the constants each
// launch carries; planned allocation failures; launches that run in queue
// order, and a device-to-host copy that waits for them; the strictness of a
// GPU (the null stream a queue of its own, faults that stay, grids past
// their arrays). Launch results are compared with the kernel bodies run
// serially and, for d_start_ns, with 2^-n mod p from 128-bit exponentiation.
// Longer than most files: one test file per module, and the strict cases
// share the arrays and constants helpers of the launch cases.
#include <gtest/gtest.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gpu/host/host_backend.h"
#include "gpu/kernels/kernels.h"
#include "gpu/runtime.h"
#include "tests/support/brute_force.h"

namespace {

// Base of the fixed random seeds. The tests that draw random numbers seed their own generator with
// this value plus 0 to 4, so each one repeats the same data on every run and does not depend on
// which other tests ran first.
constexpr uint64_t random_seed = 0x686f73746261636bull;

// For odd p, (p + 1) / 2 is the inverse of 2, so its n-th power is 2^-n. With p = 7 and n = 2: 4^2
// = 16, which is 2 mod 7, and 2 * 2^2 = 8 is 1 mod 7. The proth form is the negated residue, here
// 7 - 2 = 5. An even p has no inverse of 2 and gives a meaningless result.
uint64_t ref_residue(uint64_t p, uint32_t n, bool proth) {
  const uint64_t r = ref_powmod((p + 1) / 2, n, p); // 2^-n mod p
  return proth ? p - r : r;
}

// The process's CPUs, counted here without the backend.
uint32_t affinity_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  // A failed query counts as one CPU, so the result is at least 1.
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  return static_cast<uint32_t>(CPU_COUNT(&set));
}

class HostBackend : public testing::Test {
protected:
  void SetUp() override {
    host_test_reset_device();
    host_rt_get_last_error();
    host_test_set_device(-1, 0, 0);
    host_test_fail_allocations(0, 0);
    host_test_log_launches(false);
    live_before = host_test_live_allocations();
  }
  void TearDown() override {
    host_test_reset_device();
    host_test_set_device(-1, 0, 0);
    host_test_fail_allocations(0, 0);
    host_test_log_launches(false);
    EXPECT_EQ(host_test_live_allocations(), live_before) << "the test leaked device memory";
  }
  size_t live_before = 0;
};

// ---- devices, properties, errors -----------------------------------------------

TEST_F(HostBackend, OnlyDeviceZeroExists) {
  // Device numbers with the status expected from both calls. They include a negative number and a
  // very large one, so a check that looks at only one end of the range fails.
  const struct {
    int device;
    int status;
  } rows[] = {{0, host_ok}, {1, host_error_invalid_device}, {2, host_error_invalid_device},
              {-1, host_error_invalid_device}, {31, host_error_invalid_device},
              {1 << 30, host_error_invalid_device}};
  for (const auto& r : rows) {
    gpu_device_props props{};
    EXPECT_EQ(host_rt_get_device_properties(&props, r.device), r.status) << "properties of device " << r.device;
    // Each call is followed by a read of the pending error, which must repeat the returned status
    // and clear it. Otherwise the status of the properties call could pass for that of
    // host_rt_set_device.
    EXPECT_EQ(host_rt_get_last_error(), r.status) << "pending after properties of device " << r.device;
    EXPECT_EQ(host_rt_set_device(r.device), r.status) << "set device " << r.device;
    EXPECT_EQ(host_rt_get_last_error(), r.status) << "pending after set device " << r.device;
    // The read just above consumed the error, so this second read must find none even on the rows
    // that failed.
    EXPECT_EQ(host_rt_get_last_error(), host_ok) << "reading the error clears it";
  }
  // Device 0 is valid, so the refusal can come only from the null destination, and it has a
  // different code from a bad device number.
  EXPECT_EQ(host_rt_get_device_properties(nullptr, 0), host_error_invalid_value);
  EXPECT_EQ(host_rt_get_last_error(), host_error_invalid_value);
}

TEST_F(HostBackend, PropertiesDescribeTheCpu) {
  gpu_device_props props{};
  ASSERT_EQ(host_rt_get_device_properties(&props, 0), host_ok);
  const std::string name = props.name;
  EXPECT_NE(name.find("CPU"), std::string::npos) << name;
  EXPECT_NE(name.find("host"), std::string::npos) << name;
  // Counted from the affinity mask and not from the number of CPUs installed, so the test also
  // holds when the process is restricted to a few of them.
  const uint32_t cpus = affinity_cpus();
  EXPECT_EQ(props.multiProcessorCount, static_cast<int>(cpus));
  EXPECT_EQ(host_affinity_threads(), cpus);
  EXPECT_EQ(host_pool_threads(), cpus);
  // Compute capability 2.0, never the runtime's emulation mark 9999.9999.
  EXPECT_EQ(props.major, 2);
  EXPECT_EQ(props.minor, 0);
  // Both factors are widened to 64 bits before the multiplication, so the byte count does not
  // overflow where long has 32 bits.
  const uint64_t physical = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  EXPECT_EQ(props.totalGlobalMem, physical);
}

TEST_F(HostBackend, TestDeviceHook) {
  // A negative major version brings back the normal 2.0 and ignores the given minor, but the
  // memory size still applies: {-1, 7, 4096} reports 2.0 with 4096 bytes. A memory size of 0 means
  // the physical memory of the machine, whatever the version.
  const struct {
    int major, minor;
    uint64_t mem;
    int want_major, want_minor;
    bool physical;
  } rows[] = {{1, 1, 1 << 20, 1, 1, false}, {1, 3, 12345, 1, 3, false}, {3, 5, 0, 3, 5, true},
              {-1, 7, 4096, 2, 0, false},   {-5, 0, 0, 2, 0, true}};
  const uint64_t physical = static_cast<uint64_t>(sysconf(_SC_PHYS_PAGES)) * static_cast<uint64_t>(sysconf(_SC_PAGE_SIZE));
  for (const auto& r : rows) {
    host_test_set_device(r.major, r.minor, r.mem);
    gpu_device_props props{};
    ASSERT_EQ(host_rt_get_device_properties(&props, 0), host_ok);
    EXPECT_EQ(props.major, r.want_major) << r.major << "." << r.minor;
    EXPECT_EQ(props.minor, r.want_minor) << r.major << "." << r.minor;
    EXPECT_EQ(props.totalGlobalMem, r.physical ? physical : r.mem) << r.major << "." << r.minor;
    // The hook changes version and memory only; the CPU count must stay the real one.
    EXPECT_EQ(props.multiProcessorCount, static_cast<int>(affinity_cpus()));
  }
}

TEST_F(HostBackend, ErrorTextsAreTheCudaRuntimes) {
  // The codes are written as plain numbers and not through the host_ constants, so the table fixes
  // the numeric values together with their texts. The last two rows are codes without a text of
  // their own.
  const struct {
    int code;
    const char* text;
  } rows[] = {{0, "no error"},
              {1, "invalid argument"},
              {2, "out of memory"},
              {9, "invalid configuration argument"},
              {13, "invalid device symbol"},
              {17, "invalid device pointer"},
              {21, "invalid copy direction for memcpy"},
              {98, "invalid device function"},
              {101, "invalid device ordinal"},
              {12345, "unrecognized error code"},
              {-1, "unrecognized error code"}};
  for (const auto& r : rows) EXPECT_STREQ(host_rt_get_error_string(r.code), r.text) << "code " << r.code;
}

TEST_F(HostBackend, DeviceFlags) {
  EXPECT_EQ(host_rt_set_device_flags(gpu_flag_blocking_sync), host_ok);
  EXPECT_EQ(host_rt_set_device_flags(0), host_ok);
  // One read covers both accepted calls: an error raised by either would still be pending here.
  EXPECT_EQ(host_rt_get_last_error(), host_ok);
  EXPECT_EQ(host_rt_set_device_flags(0x20), host_error_invalid_value);
  EXPECT_EQ(host_rt_get_last_error(), host_error_invalid_value);
}

TEST_F(HostBackend, ErrorsArePerThread) {
  // Leaves an error pending on this thread on purpose. It must not be read before the other thread
  // has finished, because reading clears it.
  ASSERT_EQ(host_rt_set_device(3), host_error_invalid_device);
  int other_before = -1, other_after = -1;
  std::thread t([&] {
    // A new thread starts without an error, although the main thread has one pending.
    other_before = host_rt_get_last_error();
    host_rt_set_device_flags(0x40);
    other_after = host_rt_get_last_error();
  });
  t.join();
  EXPECT_EQ(other_before, host_ok);
  EXPECT_EQ(other_after, host_error_invalid_value);
  // Still the error of this thread's own call, neither cleared by the other thread's reads nor
  // replaced by its invalid value.
  EXPECT_EQ(host_rt_get_last_error(), host_error_invalid_device);
}

// ---- memory and copies ----------------------------------------------------------

TEST_F(HostBackend, AllocFreeAndCopies) {
  void* d = nullptr;
  ASSERT_EQ(host_rt_malloc(&d, 1000), host_ok);
  ASSERT_NE(d, nullptr);
  // Device memory is aligned to 64 bytes.
  EXPECT_EQ(reinterpret_cast<uintptr_t>(d) % 64, 0u);
  EXPECT_EQ(host_test_live_allocations(), live_before + 1);

  std::vector<uint8_t> src(1000), back(1000, 0);
  // The pattern makes a shifted copy visible. Bytes 500 apart differ by 7 * 500 = 3500, which is
  // 172 mod 256 and not 0, so after the tail copy each byte from 500 on differs from what the
  // first copy put there.
  for (size_t i = 0; i < src.size(); ++i) src[i] = static_cast<uint8_t>(i * 7 + 3);
  char* dev = static_cast<char*>(d);
  char host[16];
  // The rows run in order on the same buffers: the second row reads everything back before the
  // third overwrites the tail. The bounds are exact: 500 bytes at offset 500 end at byte 1000 and
  // are accepted, 501 are not. A copy of no bytes succeeds even with null pointers.
  const struct {
    const char* what;
    void* dst;
    const void* src;
    size_t bytes;
    int kind;
    int status;
  } rows[] = {
      {"whole, host to device", dev, src.data(), 1000, copy_host_to_device, host_ok},
      {"whole, device to host", back.data(), dev, 1000, copy_device_to_host, host_ok},
      {"tail at offset 500", dev + 500, src.data(), 500, copy_host_to_device, host_ok},
      {"one byte past the end", dev + 500, src.data(), 501, copy_host_to_device, host_error_invalid_value},
      {"reading past the end", back.data(), dev + 1, 1000, copy_device_to_host, host_error_invalid_value},
      {"no bytes, no pointers", nullptr, nullptr, 0, copy_host_to_device, host_ok},
      {"null destination", nullptr, dev, 10, copy_device_to_host, host_error_invalid_value},
      {"null source", dev, nullptr, 10, copy_host_to_device, host_error_invalid_value},
      {"host memory as device", host, src.data(), 16, copy_host_to_device, host_error_invalid_value},
      {"host memory read as device", back.data(), host, 16, copy_device_to_host, host_error_invalid_value},
      {"kind 0", dev, src.data(), 10, 0, host_error_invalid_memcpy_direction},
      {"kind 3", dev, src.data(), 10, 3, host_error_invalid_memcpy_direction},
  };
  for (const auto& r : rows) {
    // The kind is kept as an int in the table and cast here, so that 0 and 3, which are neither of
    // the two directions, can be passed as well.
    EXPECT_EQ(host_rt_memcpy(r.dst, r.src, r.bytes, static_cast<gpu_copy_kind>(r.kind)), r.status) << r.what;
    EXPECT_EQ(host_rt_get_last_error(), r.status) << r.what;
  }
  // Contents: the whole buffer came back, then its tail was overwritten.
  EXPECT_EQ(back, src);
  ASSERT_EQ(host_rt_memcpy(back.data(), dev, 1000, copy_device_to_host), host_ok);
  // Byte 499 still comes from the whole copy, while byte 500 is src[0] from the tail copy.
  for (size_t i = 0; i < 1000; ++i) ASSERT_EQ(back[i], i < 500 ? src[i] : src[i - 500]) << "byte " << i;

  host_rt_free(d);
  EXPECT_EQ(host_rt_get_last_error(), host_ok);
  EXPECT_EQ(host_test_live_allocations(), live_before);
  // Freed memory is no longer device memory.
  EXPECT_EQ(host_rt_memcpy(back.data(), d, 10, copy_device_to_host), host_error_invalid_value);
  // Drops the error of the refused copy, so that the next read reports only what host_rt_free did.
  // The function's result is not used here, so the pending error is the only way these checks see
  // its failure.
  host_rt_get_last_error();
  host_rt_free(d);
  EXPECT_EQ(host_rt_get_last_error(), host_error_invalid_device_pointer) << "double free";
  host_rt_free(host);
  EXPECT_EQ(host_rt_get_last_error(), host_error_invalid_device_pointer) << "free of host memory";
  host_rt_free(nullptr);
  EXPECT_EQ(host_rt_get_last_error(), host_ok) << "free of nothing";
  EXPECT_EQ(host_rt_malloc(nullptr, 8), host_error_invalid_value);
  EXPECT_EQ(host_rt_get_last_error(), host_error_invalid_value);
}

TEST_F(HostBackend, FreeOfAnInnerAddressIsRefused) {
  void* d = nullptr;
  ASSERT_EQ(host_rt_malloc(&d, 256), host_ok);
  // The address lies inside a live allocation but is not its start. The refusal must leave the
  // allocation intact, which the unchanged live count and the later free from the start address
  // confirm.
  host_rt_free(static_cast<char*>(d) + 64);
  EXPECT_EQ(host_rt_get_last_error(), host_error_invalid_device_pointer);
  EXPECT_EQ(host_test_live_allocations(), live_before + 1);
  host_rt_free(d);
  EXPECT_EQ(host_rt_get_last_error(), host_ok);
}

TEST_F(HostBackend, PlannedAllocationFailures) {
  // 'S' succeeds, 'F' fails with out of memory and leaves no allocation.
  const struct {
    // From the moment the plan is set, `after` allocations succeed, then `count` fail, then the
    // rest succeed again. {1, 3} gives S, FFF, SS. A count of 0 plans no failure, whatever `after`
    // is.
    uint32_t after, count;
    const char* pattern;
  } rows[] = {{0, 0, "SSSS"}, {0, 1, "FSSS"}, {2, 1, "SSFS"}, {1, 3, "SFFFSS"}, {0, 2, "FFSS"}, {3, 0, "SSSS"}};
  for (const auto& r : rows) {
    // Setting a plan restarts its counting. The allocations made by earlier rows do not use up
    // this row's `after`.
    host_test_fail_allocations(r.after, r.count);
    std::vector<void*> got;
    for (const char* c = r.pattern; *c; ++c) {
      // A non-null filler, so the check for null below proves that a failed allocation writes the
      // pointer and does not merely leave it alone.
      void* d = reinterpret_cast<void*>(0x1234);
      const int status = host_rt_malloc(&d, 4096);
      // Read on each pass, success or not, so that a failure cannot stay pending into the next
      // allocation.
      const int pending = host_rt_get_last_error();
      if (*c == 'S') {
        EXPECT_EQ(status, host_ok) << r.pattern << " at " << (c - r.pattern);
        EXPECT_NE(d, nullptr);
        got.push_back(d);
      } else {
        EXPECT_EQ(status, host_error_memory_allocation) << r.pattern << " at " << (c - r.pattern);
        EXPECT_EQ(pending, host_error_memory_allocation);
        EXPECT_EQ(d, nullptr);
      }
      // Only successes may add to the live count. In SFFFSS it stays at one above the baseline
      // through the three failures.
      EXPECT_EQ(host_test_live_allocations(), live_before + got.size()) << r.pattern;
    }
    for (void* d : got) host_rt_free(d);
    EXPECT_EQ(host_test_live_allocations(), live_before);
  }
}

// ---- constants ------------------------------------------------------------------

// A launch carries its constants whole: every field as given, in the record
// the launch log keeps of it.
TEST_F(HostBackend, EachLaunchCarriesItsOwnConstants) {
  kv_constants base{};
  base.kmax = 0x1111111111111111ull;
  base.kmin = 0x2222222222222222ull;
  base.nmin = 0x33333333;
  base.nmax = 0x33333333; // nmax <= nmin: d_start_ns only clears the flags
  base.nstep = 0x55555555;
  base.kernel_nstep = 0x66666666;
  base.search_proth = 0x77777777;
  base.bbits = -1;
  base.mont_nstep = 0x99999999;
  base.mont_nstep_small = 0xAAAAAAAA;
  base.r0 = 0xBBBBBBBBBBBBBBBBull;
  uint64_t* P = nullptr;
  uint64_t* Ps = nullptr;
  uint64_t* K = nullptr;
  uint8_t* F = nullptr;
  ASSERT_EQ(host_rt_malloc(reinterpret_cast<void**>(&P), 8 * 128), host_ok);
  ASSERT_EQ(host_rt_malloc(reinterpret_cast<void**>(&Ps), 8 * 128), host_ok);
  ASSERT_EQ(host_rt_malloc(reinterpret_cast<void**>(&K), 8 * 128), host_ok);
  ASSERT_EQ(host_rt_malloc(reinterpret_cast<void**>(&F), 128), host_ok);
  const std::vector<uint64_t> p(128, (uint64_t{1} << 40) + 15);
  ASSERT_EQ(host_rt_memcpy(P, p.data(), 8 * 128, copy_host_to_device), host_ok);
  host_test_log_launches(true);
  kv_constants second = base;
  second.kmax = 5;
  second.r0 = 9;
  ASSERT_EQ(host_rt_launch(kern_d_start_ns, 1, gpu_kernel_args{P, Ps, K, 0, F, 0, base}), host_ok);
  ASSERT_EQ(host_rt_launch(kern_d_start_ns, 1, gpu_kernel_args{P, Ps, K, 0, F, 0, second}), host_ok);
  const auto log = host_test_take_launch_log();
  host_test_log_launches(false);
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(memcmp(&log[0].constants, &base, sizeof base), 0);
  EXPECT_EQ(memcmp(&log[1].constants, &second, sizeof second), 0);
  std::vector<uint8_t> f(128, 0xFF);
  ASSERT_EQ(host_rt_memcpy(f.data(), F, 128, copy_device_to_host), host_ok);
  EXPECT_EQ(f, std::vector<uint8_t>(128, 0));
  host_rt_free(P);
  host_rt_free(Ps);
  host_rt_free(K);
  host_rt_free(F);
}

// ---- launches ---------------------------------------------------------------------

// Device arrays for a grid of `blocks` blocks.
struct device_batch {
  explicit device_batch(uint32_t blocks) : n(blocks * 128) {
    EXPECT_EQ(host_rt_malloc(reinterpret_cast<void**>(&P), 8 * size_t{n}), host_ok);
    EXPECT_EQ(host_rt_malloc(reinterpret_cast<void**>(&Ps), 8 * size_t{n}), host_ok);
    EXPECT_EQ(host_rt_malloc(reinterpret_cast<void**>(&K), 8 * size_t{n}), host_ok);
    EXPECT_EQ(host_rt_malloc(reinterpret_cast<void**>(&F), n), host_ok);
  }
  ~device_batch() {
    host_rt_free(P);
    host_rt_free(Ps);
    host_rt_free(K);
    host_rt_free(F);
  }
  gpu_kernel_args args(uint32_t N = 0, uint32_t shift = 0) const { return {P, Ps, K, N, F, shift, constants}; }
  kv_constants constants{}; // what the launches of args() carry
  uint32_t n;
  uint64_t *P = nullptr, *Ps = nullptr, *K = nullptr;
  uint8_t* F = nullptr;
};

// The same arrays on the host, for the serial reference.
struct host_batch {
  // The tests initialise this structure with braces in the order P, Ps, K, F, so the order of the
  // members matters. All four vectors must have the same length, because the serial loops run over
  // P.size() and index the others with it.
  std::vector<uint64_t> P, Ps, K;
  std::vector<uint8_t> F;
};


// Builds the constants that belong to a search range. nmin must be at least 32 and below 2^31, or
// the shifts below leave their valid range, and nstep may be at most 32, or the unsigned
// differences wrap. For nmin = 1000: l = 9, t = 1000 >> 4 = 62, bbits = 3 and r0 = 2^2 = 4.
kv_constants constants_for(uint64_t kmin, uint64_t kmax, uint32_t nmin, uint32_t nmax, uint32_t nstep,
                           uint32_t kernel_nstep, bool proth) {
  // Becomes the position of the highest set bit of nmin.
  uint32_t l = 0;
  while ((nmin >> (l + 1)) != 0) ++l;
  // The top six bits of nmin, so a value from 32 to 63. That keeps the shift for r0 between 1 and
  // 32.
  const uint32_t t = nmin >> (l - 5);
  kv_constants c{};
  c.kmax = kmax;
  c.kmin = kmin;
  c.nmin = nmin;
  c.nmax = nmax;
  c.nstep = nstep;
  c.kernel_nstep = kernel_nstep;
  c.search_proth = proth;
  c.bbits = static_cast<int32_t>(l) - 6;
  // With nstep = 20 this gives 44, and 12 for the small form on the next line.
  c.mont_nstep = 64 - nstep;
  c.mont_nstep_small = 32 - nstep;
  c.r0 = uint64_t{1} << (64 - t);
  return c;
}

// Odd moduli 2^40 < p < 2^41: with kmax near 2^33 about half of the calls
// of a few steps hit, so flags depend on which calls ran and in what order.
std::vector<uint64_t> random_odd_moduli(std::mt19937_64& rng, uint32_t n) {
  std::vector<uint64_t> out(n);
  // The shift leaves 40 random bits, the first OR sets bit 40 to fix the size, and the second
  // makes the number odd so that 2 has an inverse. The moduli need not be prime, and the same one
  // may turn up twice.
  for (auto& p : out) p = (rng() >> 24) | (uint64_t{1} << 40) | 1;
  return out;
}

void serial_start(const kv_constants& c, host_batch& h) {
  // Runs the kernel body once per entry in index order, on host vectors. This has to come before
  // serial_check, just as d_start_ns is launched before the check kernels.
  for (uint32_t i = 0; i < h.P.size(); ++i) d_start_ns_body(c, i, h.P.data(), h.Ps.data(), h.K.data(), h.F.data());
}
// Carries the state in h on from the call before, so the calls must follow the launches in the
// same order and with the same N, shift and constants.
void serial_check(const kv_constants& c, host_batch& h, uint32_t N, uint32_t shift) {
  for (uint32_t i = 0; i < h.P.size(); ++i)
    d_check_more_ns_body<kern_d_check_more_ns>(c, i, h.P.data(), h.Ps.data(), h.K.data(), N, h.F.data(), shift);
}

TEST_F(HostBackend, LaunchConfigurationChecks) {
  device_batch d(2);
  std::vector<uint64_t> host_p(256);
  const struct {
    const char* what;
    int kernel;
    uint32_t blocks;
    bool host_arrays; // (a launch on host arrays faults: LaunchPastItsArraysFaultsTheDevice)
    int status;
  } rows[] = {
      {"d_start_ns, 2 blocks", kern_d_start_ns, 2, false, host_ok},
      {"check member, 1 block", kern_d_check_more_ns, 1, false, host_ok},
      {"0 blocks", kern_d_start_ns, 0, false, host_error_invalid_configuration},
      {"65536 blocks", kern_d_check_more_ns_24, 65536, false, host_error_invalid_configuration},
      {"2^32-1 blocks", kern_d_start_ns, 0xFFFFFFFFu, false, host_error_invalid_configuration},
      {"kernel 8", gpu_kernel_count, 1, false, host_error_invalid_device_function},
      {"kernel -1", -1, 1, false, host_error_invalid_device_function},
  };
  d.constants = constants_for(1, 1000, 64, 200, 20, 40, true);
  std::vector<uint64_t> p(256, 4294967311ull);
  ASSERT_EQ(host_rt_memcpy(d.P, p.data(), 8 * 256, copy_host_to_device), host_ok);
  host_test_log_launches(true);
  std::vector<host_launch_record> want;
  for (const auto& r : rows) {
    gpu_kernel_args a = d.args(64, 0);
    if (r.host_arrays) a.P = host_p.data();
    EXPECT_EQ(host_rt_launch(static_cast<gpu_kernel>(r.kernel), r.blocks, a), r.status) << r.what;
    EXPECT_EQ(host_rt_get_last_error(), r.status) << r.what;
    if (r.status == host_ok) want.push_back({static_cast<gpu_kernel>(r.kernel), r.blocks, 64, 0, d.constants});
  }
  const auto log = host_test_take_launch_log();
  ASSERT_EQ(log.size(), want.size()) << "only accepted launches are recorded";
  for (size_t i = 0; i < log.size(); ++i) {
    EXPECT_EQ(log[i].kernel, want[i].kernel);
    EXPECT_EQ(log[i].blocks, want[i].blocks);
  }
  std::vector<uint8_t> f(256);
  EXPECT_EQ(host_rt_memcpy(f.data(), d.F, 256, copy_device_to_host), host_ok);
}

// A grid that reaches past its arrays, or arrays that are not device memory,
// is accepted as a GPU accepts it, and faults the device as the GPU's
// illegal address does: the error shows at the next copy, and from then on
// every call fails with it (sticky), on every thread, until the device is
// reset. Nothing queued after the faulty launch runs.
TEST_F(HostBackend, LaunchPastItsArraysFaultsTheDevice) {
  device_batch d(2);
  std::vector<uint64_t> host_p(384);
  std::vector<uint8_t> f(256, 0xEE);
  d.constants = constants_for(1, 1000, 64, 200, 20, 40, true);
  const std::vector<uint64_t> p(256, 4294967311ull);
  const struct {
    const char* what;
    uint32_t blocks;
    bool host_arrays;
    uint32_t flag_offset; // a flag array that starts inside the allocation
  } rows[] = {{"3 blocks on arrays of 2", 3, false, 0},
              {"arrays of host memory", 2, true, 0},
              {"flags from entry 1 on", 2, false, 1}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.what);
    ASSERT_EQ(host_rt_memcpy(d.P, p.data(), 8 * 256, copy_host_to_device), host_ok);
    ASSERT_EQ(host_rt_memcpy(d.F, f.data(), 256, copy_host_to_device), host_ok);
    gpu_kernel_args a = d.args();
    if (r.host_arrays) a.P = host_p.data();
    a.factor_found_arr += r.flag_offset;
    EXPECT_EQ(host_rt_launch(kern_d_start_ns, r.blocks, a), host_ok) << "accepted; it faults when it runs";
    EXPECT_EQ(host_rt_get_last_error(), host_ok) << "the fault shows at the next wait";
    EXPECT_EQ(host_rt_launch(kern_d_start_ns, 2, d.args()), host_ok) << "queued after the fault: never runs";
    std::vector<uint8_t> back(256, 0);
    EXPECT_EQ(host_rt_memcpy(back.data(), d.F, 256, copy_device_to_host), host_error_illegal_address);
    EXPECT_EQ(back, std::vector<uint8_t>(256, 0)) << "the copy after a fault copies nothing";
    // Sticky: every later call, reading the error does not clear it.
    for (int i = 0; i < 2; ++i) EXPECT_EQ(host_rt_get_last_error(), host_error_illegal_address);
    EXPECT_EQ(host_rt_launch(kern_d_start_ns, 2, d.args()), host_error_illegal_address);
    EXPECT_EQ(host_rt_memcpy(d.P, p.data(), 8, copy_host_to_device), host_error_illegal_address);
    void* more = reinterpret_cast<void*>(1);
    EXPECT_EQ(host_rt_malloc(&more, 64), host_error_illegal_address);
    EXPECT_EQ(more, nullptr);
    EXPECT_EQ(host_rt_set_device(0), host_error_illegal_address);
    EXPECT_EQ(host_rt_stream_query(nullptr), host_error_illegal_address);
    int other = 0;
    std::thread([&] { other = host_rt_get_last_error(); }).join();
    EXPECT_EQ(other, host_error_illegal_address) << "the device's fault, seen by every thread";
    EXPECT_STREQ(host_rt_get_error_string(host_error_illegal_address), "an illegal memory access was encountered");
    EXPECT_TRUE(rt_error_is_sticky(host_rt_get_last_error()));
    host_test_reset_device();
    EXPECT_EQ(host_rt_get_last_error(), host_ok);
  }
  ASSERT_EQ(host_rt_launch(kern_d_start_ns, 2, d.args()), host_ok);
  ASSERT_EQ(host_rt_memcpy(f.data(), d.F, 256, copy_device_to_host), host_ok);
  EXPECT_EQ(f, std::vector<uint8_t>(256, 0)) << "after the reset the device runs again";
}

// A planned fault (the test hook for a kernel that hits the watchdog, an ECC
// error or a launch failure mid-run): the launches before it run, it and
// every launch after it do not, and the error is sticky from the next wait.
TEST_F(HostBackend, InjectedFaultsAreSticky) {
  const struct {
    int error;
    const char* text;
  } rows[] = {{host_error_launch_timeout, "the launch timed out and was terminated"},
              {host_error_launch_failure, "unspecified launch failure"},
              {host_error_ecc_uncorrectable, "uncorrectable ECC error encountered"},
              {host_error_illegal_address, "an illegal memory access was encountered"}};
  device_batch d(1);
  const kv_constants c = constants_for(1, 1000, 64, 200, 20, 40, true);
  d.constants = c;
  const std::vector<uint64_t> p(128, 4294967311ull);
  ASSERT_EQ(host_rt_memcpy(d.P, p.data(), 8 * 128, copy_host_to_device), host_ok);
  for (const auto& r : rows) {
    SCOPED_TRACE(r.text);
    EXPECT_TRUE(rt_error_is_sticky(r.error));
    EXPECT_STREQ(host_rt_get_error_string(r.error), r.text);
    host_test_inject_fault(r.error, 2);
    std::vector<uint8_t> f(128, 0xEE);
    ASSERT_EQ(host_rt_memcpy(d.F, f.data(), 128, copy_host_to_device), host_ok);
    EXPECT_EQ(host_rt_launch(kern_d_start_ns, 1, d.args()), host_ok);
    std::vector<uint64_t> k(128);
    ASSERT_EQ(host_rt_memcpy(k.data(), d.K, 8 * 128, copy_device_to_host), host_ok) << "the first launch ran";
    EXPECT_EQ(k[0], 1737075668u);
    EXPECT_EQ(host_rt_launch(kern_d_check_more_ns, 1, d.args(64, 0)), host_ok);
    EXPECT_EQ(host_rt_launch(kern_d_check_more_ns, 1, d.args(104, 0)), host_ok) << "the faulty launch";
    EXPECT_EQ(host_rt_get_last_error(), host_ok);
    EXPECT_EQ(host_rt_memcpy(f.data(), d.F, 128, copy_device_to_host), r.error);
    EXPECT_EQ(host_rt_get_last_error(), r.error);
    EXPECT_EQ(host_rt_get_last_error(), r.error);
    host_test_reset_device();
  }
  for (int e : {0, 1, 2, 9, 98, 101, 209, 400, 600, 701, 999}) EXPECT_FALSE(rt_error_is_sticky(e)) << e;
}

TEST_F(HostBackend, LargestGridCoversEveryEntry) {
  // 65535 blocks of 128 threads: the last entry belongs to block 65534.
  const uint32_t blocks = host_max_blocks;
  device_batch d(blocks);
  std::vector<uint64_t> p(d.n);
  for (uint32_t i = 0; i < d.n; ++i) p[i] = (uint64_t{1} << 40) + 2 * uint64_t{i} + 1;
  ASSERT_EQ(host_rt_memcpy(d.P, p.data(), 8 * size_t{d.n}, copy_host_to_device), host_ok);
  std::vector<uint8_t> f(d.n, 0xEE);
  ASSERT_EQ(host_rt_memcpy(d.F, f.data(), d.n, copy_host_to_device), host_ok);
  d.constants = constants_for(1, 1000, 1000, 2000, 20, 40, false);
  ASSERT_EQ(host_rt_launch(kern_d_start_ns, blocks, d.args()), host_ok);
  std::vector<uint64_t> k(d.n);
  ASSERT_EQ(host_rt_memcpy(k.data(), d.K, 8 * size_t{d.n}, copy_device_to_host), host_ok);
  ASSERT_EQ(host_rt_memcpy(f.data(), d.F, d.n, copy_device_to_host), host_ok);
  for (uint32_t i = 0; i < d.n; ++i) ASSERT_EQ(f[i], 0) << "flag of entry " << i << " not written";
  std::mt19937_64 rng(random_seed);
  std::vector<uint32_t> idx = {0, 127, 128, d.n - 129, d.n - 128, d.n - 1};
  for (int j = 0; j < 200; ++j) idx.push_back(static_cast<uint32_t>(rng() % d.n));
  for (uint32_t i : idx) ASSERT_EQ(k[i], ref_residue(p[i], 1000, false)) << "entry " << i;
}

// A queue of launches on a large batch: the copy right after them must see
// the result of all of them, in queue order.
TEST_F(HostBackend, LaunchesRunInOrderAndCopiesWaitForThem) {
  std::mt19937_64 rng(random_seed + 1);
  std::printf("seed %llu\n", static_cast<unsigned long long>(random_seed + 1));
  const uint32_t blocks = 256;
  device_batch d(blocks);
  for (int round = 0; round < 4; ++round) {
    SCOPED_TRACE(round);
    host_batch h{random_odd_moduli(rng, d.n), std::vector<uint64_t>(d.n), std::vector<uint64_t>(d.n),
                 std::vector<uint8_t>(d.n)};
    const uint32_t nmin = 64 + static_cast<uint32_t>(rng() % 5000);
    const uint32_t nstep = 8 + static_cast<uint32_t>(rng() % 20);
    const uint32_t span = nstep * 6;
    const uint32_t nmax = nmin + 9 * span + 5;
    // About one call in two hits, so that a call run out of order shows.
    const kv_constants c = constants_for(1, uint64_t{1} << 33, nmin, nmax, nstep, span, round % 2 == 0);
    d.constants = c;
    ASSERT_EQ(host_rt_memcpy(d.P, h.P.data(), 8 * size_t{d.n}, copy_host_to_device), host_ok);
    host_test_log_launches(true);
    ASSERT_EQ(host_rt_launch(kern_d_start_ns, blocks, d.args()), host_ok);
    serial_start(c, h);
    std::vector<host_launch_record> want = {{kern_d_start_ns, blocks, 0, 0, c}};
    for (uint32_t N = nmin; N < nmax; N += span) {
      const uint32_t shift = (N - nmin) / span % 2;
      ASSERT_EQ(host_rt_launch(kern_d_check_more_ns, blocks, d.args(N, shift)), host_ok);
      serial_check(c, h, N, shift);
      want.push_back({kern_d_check_more_ns, blocks, N, shift, c});
    }
    std::vector<uint8_t> f(d.n);
    std::vector<uint64_t> k(d.n);
    ASSERT_EQ(host_rt_memcpy(f.data(), d.F, d.n, copy_device_to_host), host_ok);
    ASSERT_EQ(host_rt_memcpy(k.data(), d.K, 8 * size_t{d.n}, copy_device_to_host), host_ok);
    uint32_t flagged = 0;
    for (uint32_t i = 0; i < d.n; ++i) {
      ASSERT_EQ(f[i], h.F[i]) << "flags of entry " << i;
      ASSERT_EQ(k[i], h.K[i]) << "residue of entry " << i;
      flagged += f[i] != 0;
    }
    EXPECT_GT(flagged, d.n / 4) << "too few hits to tell the order";
    const auto log = host_test_take_launch_log();
    ASSERT_EQ(log.size(), want.size());
    for (size_t i = 0; i < log.size(); ++i) {
      EXPECT_EQ(log[i].kernel, want[i].kernel) << i;
      EXPECT_EQ(log[i].blocks, want[i].blocks) << i;
      EXPECT_EQ(log[i].shift, want[i].shift) << i;
      if (i > 0) {
        EXPECT_EQ(log[i].N, want[i].N) << i;
      }
    }
    host_test_log_launches(false);
  }
}

// Each launch takes the constants it is queued with.
TEST_F(HostBackend, LaunchUsesTheConstantsOfItsTime) {
  std::mt19937_64 rng(random_seed + 2);
  const uint32_t blocks = 128;
  device_batch d(blocks);
  host_batch h{random_odd_moduli(rng, d.n), std::vector<uint64_t>(d.n), std::vector<uint64_t>(d.n),
               std::vector<uint8_t>(d.n)};
  const kv_constants wide = constants_for(1, uint64_t{1} << 50, 200, 2000, 12, 240, true);
  kv_constants narrow = wide;
  narrow.kmax = 1; // almost never a hit
  ASSERT_EQ(host_rt_memcpy(d.P, h.P.data(), 8 * size_t{d.n}, copy_host_to_device), host_ok);
  d.constants = wide;
  ASSERT_EQ(host_rt_launch(kern_d_start_ns, blocks, d.args()), host_ok);
  ASSERT_EQ(host_rt_launch(kern_d_check_more_ns, blocks, d.args(200, 0)), host_ok);
  d.constants = narrow;
  ASSERT_EQ(host_rt_launch(kern_d_check_more_ns, blocks, d.args(440, 1)), host_ok);
  d.constants = wide; // after the last launch: must not matter
  serial_start(wide, h);
  serial_check(wide, h, 200, 0);
  serial_check(narrow, h, 440, 1);
  std::vector<uint8_t> f(d.n);
  ASSERT_EQ(host_rt_memcpy(f.data(), d.F, d.n, copy_device_to_host), host_ok);
  uint32_t twos = 0;
  for (uint32_t i = 0; i < d.n; ++i) {
    ASSERT_EQ(f[i], h.F[i]) << "entry " << i;
    twos += f[i] == 2;
  }
  EXPECT_GT(twos, d.n / 2) << "the first call's hits, shifted once by the second";
}

// Two workers on device 0, each with constants of its own (the sign and the
// k range differ): neither sees the other's launches or values.
TEST_F(HostBackend, StreamsOfTwoThreadsAreIndependent) {
  std::mt19937_64 rng(random_seed + 3);
  const kv_constants cs[2] = {constants_for(1, uint64_t{1} << 34, 300, 1500, 10, 200, false),
                              constants_for(1, uint64_t{1} << 33, 300, 1500, 10, 200, true)};
  std::vector<uint64_t> primes[2] = {random_odd_moduli(rng, 128 * 64), random_odd_moduli(rng, 128 * 64)};
  bool ok[2] = {false, false};
  auto run = [&](int w) {
    const kv_constants& c = cs[w];
    device_batch d(64);
    d.constants = c;
    host_batch h{primes[w], std::vector<uint64_t>(d.n), std::vector<uint64_t>(d.n), std::vector<uint8_t>(d.n)};
    bool good = host_rt_memcpy(d.P, h.P.data(), 8 * size_t{d.n}, copy_host_to_device) == host_ok;
    for (int rep = 0; rep < 5 && good; ++rep) {
      good = host_rt_launch(kern_d_start_ns, 64, d.args()) == host_ok;
      for (uint32_t N = 300; N < 1500 && good; N += 200) good = host_rt_launch(kern_d_check_more_ns, 64, d.args(N, 1)) == host_ok;
      std::vector<uint8_t> f(d.n);
      good = good && host_rt_memcpy(f.data(), d.F, d.n, copy_device_to_host) == host_ok;
      if (rep == 0) {
        serial_start(c, h);
        for (uint32_t N = 300; N < 1500; N += 200) serial_check(c, h, N, 1);
      }
      good = good && f == h.F;
    }
    ok[w] = good;
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_TRUE(ok[0]);
  EXPECT_TRUE(ok[1]);
}

// A stream handle is the creating thread's own queue: used on that thread it
// behaves as the thread's default queue, and another thread cannot use it.
TEST_F(HostBackend, StreamHandlesAreTheCreatingThreadsQueue) {
  gpu_stream mine = nullptr, again = nullptr, theirs = nullptr;
  ASSERT_EQ(host_rt_stream_create(&mine), host_ok);
  ASSERT_EQ(host_rt_stream_create(&again), host_ok);
  EXPECT_NE(mine, nullptr);
  EXPECT_EQ(mine, again);
  std::thread([&] { host_rt_stream_create(&theirs); }).join();
  EXPECT_NE(theirs, mine);
  device_batch d(1);
  std::vector<uint8_t> f(d.n);
  const std::vector<uint64_t> p(d.n, (uint64_t{1} << 40) + 15);
  EXPECT_EQ(host_rt_memcpy(d.P, p.data(), 8 * size_t{d.n}, copy_host_to_device, mine), host_ok);
  EXPECT_EQ(host_rt_launch(kern_d_start_ns, 1, d.args(), mine), host_ok);
  EXPECT_EQ(host_rt_memcpy(f.data(), d.F, d.n, copy_device_to_host, mine), host_ok);
  EXPECT_EQ(host_rt_launch(kern_d_start_ns, 1, d.args(), theirs), host_error_invalid_resource_handle);
  EXPECT_EQ(host_rt_memcpy(f.data(), d.F, d.n, copy_device_to_host, theirs), host_error_invalid_resource_handle);
  EXPECT_EQ(host_rt_get_last_error(), host_error_invalid_resource_handle);
  EXPECT_STREQ(host_rt_get_error_string(host_error_invalid_resource_handle), "invalid resource handle");
  host_rt_stream_destroy(mine);
  EXPECT_EQ(host_rt_get_last_error(), host_ok);
  void* pinned = nullptr;
  ASSERT_EQ(host_rt_host_alloc(&pinned, 1000), host_ok);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(pinned) % 64, 0u);
  host_rt_host_free(pinned);
}

TEST_F(HostBackend, FreeWaitsForQueuedKernels) {
  std::mt19937_64 rng(random_seed + 4);
  const kv_constants c = constants_for(1, 1000, 64, 30000, 20, 30000, true);
  for (int rep = 0; rep < 3; ++rep) {
    auto* d = new device_batch(512);
    d->constants = c;
    std::vector<uint64_t> p = random_odd_moduli(rng, d->n);
    ASSERT_EQ(host_rt_memcpy(d->P, p.data(), 8 * size_t{d->n}, copy_host_to_device), host_ok);
    ASSERT_EQ(host_rt_launch(kern_d_start_ns, 512, d->args()), host_ok);
    ASSERT_EQ(host_rt_launch(kern_d_check_more_ns, 512, d->args(64, 0)), host_ok);
    delete d; // frees while the check call may still be running
    EXPECT_EQ(host_rt_get_last_error(), host_ok);
    EXPECT_EQ(host_test_live_allocations(), live_before);
  }
}

TEST_F(HostBackend, LaunchLogFollowsTheSwitch) {
  device_batch d(1);
  d.constants = constants_for(1, 1000, 64, 200, 20, 40, true);
  host_test_log_launches(false);
  ASSERT_EQ(host_rt_launch(kern_d_start_ns, 1, d.args()), host_ok);
  EXPECT_TRUE(host_test_take_launch_log().empty());
  host_test_log_launches(true);
  ASSERT_EQ(host_rt_launch(kern_d_check_more_ns_32_fermi, 1, d.args(96, 1)), host_ok);
  auto log = host_test_take_launch_log();
  ASSERT_EQ(log.size(), 1u);
  EXPECT_EQ(log[0].kernel, kern_d_check_more_ns_32_fermi);
  EXPECT_EQ(log[0].blocks, 1u);
  EXPECT_EQ(log[0].N, 96u);
  EXPECT_EQ(log[0].shift, 1u);
  EXPECT_TRUE(host_test_take_launch_log().empty()) << "taking the log empties it";
  // Another thread's launches are not in this thread's log.
  std::thread t([&] {
    host_rt_launch(kern_d_start_ns, 1, d.args());
    uint8_t f0;
    host_rt_memcpy(&f0, d.F, 1, copy_device_to_host); // waits for that thread's launch
  });
  t.join();
  EXPECT_TRUE(host_test_take_launch_log().empty());
  std::vector<uint8_t> f(128);
  EXPECT_EQ(host_rt_memcpy(f.data(), d.F, 128, copy_device_to_host), host_ok);
}

// ---- the null stream ----------------------------------------------------------------

// The launch sequence of a short-range batch as the CUDA backend queued it
// while d_check_short_ns went to the legacy stream: d_start_ns on the
// worker's stream, the check call on the null stream, the flag copy on the
// worker's stream. The null stream is not ordered with the worker's (a
// non-blocking stream), so the copy does not wait for the check call: its
// flags are those of d_start_ns alone. Only a wait on the null stream runs
// the call, and by then it sees the residues of whatever ran last.
TEST_F(HostBackend, NullStreamIsNotOrderedWithTheThreadsStream) {
  std::mt19937_64 rng(random_seed + 5);
  const uint32_t blocks = 8;
  device_batch d(blocks);
  const kv_constants c = constants_for(1, uint64_t{1} << 35, 64, 64 + 40, 1, 40, true);
  d.constants = c;
  host_batch h{random_odd_moduli(rng, d.n), std::vector<uint64_t>(d.n), std::vector<uint64_t>(d.n),
               std::vector<uint8_t>(d.n)};
  serial_start(c, h);
  for (uint32_t i = 0; i < d.n; ++i) d_check_short_ns_body(c, i, h.P.data(), h.K.data(), 64, h.F.data(), 0);
  uint32_t hits = 0;
  for (uint8_t f : h.F) hits += f != 0;
  ASSERT_GT(hits, d.n / 8) << "too few hits to see a missing call";
  gpu_stream s = nullptr;
  ASSERT_EQ(host_rt_stream_create(&s), host_ok);
  ASSERT_EQ(host_rt_memcpy(d.P, h.P.data(), 8 * size_t{d.n}, copy_host_to_device, s), host_ok);
  std::vector<uint8_t> f(d.n, 0xEE);
  ASSERT_EQ(host_rt_launch(kern_d_start_ns, blocks, d.args(), s), host_ok);
  ASSERT_EQ(host_rt_launch(kern_d_check_short_ns, blocks, d.args(64, 0), nullptr), host_ok);
  ASSERT_EQ(host_rt_memcpy(f.data(), d.F, d.n, copy_device_to_host, s), host_ok);
  EXPECT_EQ(f, std::vector<uint8_t>(d.n, 0)) << "the copy on the thread's stream waited for the null stream";
  EXPECT_EQ(host_rt_stream_query(s), host_ok);
  // A copy on the null stream waits for it.
  ASSERT_EQ(host_rt_memcpy(f.data(), d.F, d.n, copy_device_to_host, nullptr), host_ok);
  EXPECT_EQ(f, h.F);
  // Both on the thread's stream: ordered, the reference's flags.
  ASSERT_EQ(host_rt_launch(kern_d_start_ns, blocks, d.args(), s), host_ok);
  ASSERT_EQ(host_rt_launch(kern_d_check_short_ns, blocks, d.args(64, 0), s), host_ok);
  ASSERT_EQ(host_rt_memcpy(f.data(), d.F, d.n, copy_device_to_host, s), host_ok);
  EXPECT_EQ(f, h.F);
  // A query of the null stream runs what it holds.
  ASSERT_EQ(host_rt_launch(kern_d_start_ns, blocks, d.args(), nullptr), host_ok);
  EXPECT_EQ(host_rt_stream_query(nullptr), host_ok);
  ASSERT_EQ(host_rt_memcpy(f.data(), d.F, d.n, copy_device_to_host, s), host_ok);
  EXPECT_EQ(f, std::vector<uint8_t>(d.n, 0));
  EXPECT_EQ(host_rt_get_last_error(), host_ok);
}

// The CUDA backend cannot run here, so its source is read: every launch
// (<<<grid, block, shared, stream>>>) names a stream, and no copy goes
// through the synchronous cudaMemcpy, which runs on the legacy stream. A
// launch on the legacy stream is not ordered with the worker's
// non-blocking stream (the test above shows what that does to a batch).
TEST(CudaBackendSource, EveryLaunchAndCopyNamesAStream) {
  std::ifstream in(std::string(KV_SOURCE_DIR) + "/gpu/cuda/cuda_backend.cu");
  ASSERT_TRUE(in.good());
  std::stringstream buf;
  buf << in.rdbuf();
  const std::string src = buf.str();
  int launches = 0;
  for (size_t at = src.find("<<<"); at != std::string::npos; at = src.find("<<<", at + 3)) {
    const size_t end = src.find(">>>", at);
    ASSERT_NE(end, std::string::npos);
    const std::string config = src.substr(at + 3, end - at - 3);
    std::vector<std::string> parts;
    std::stringstream ss(config);
    for (std::string part; std::getline(ss, part, ',');) {
      part.erase(0, part.find_first_not_of(" \t\n"));
      part.erase(part.find_last_not_of(" \t\n") + 1);
      parts.push_back(part);
    }
    const size_t line = static_cast<size_t>(std::count(src.begin(), src.begin() + static_cast<long>(at), '\n')) + 1;
    ++launches;
    ASSERT_EQ(parts.size(), 4u) << "cuda_backend.cu:" << line << ": <<<" << config << ">>> names no stream";
    for (const char* legacy : {"0", "nullptr", "NULL", "cudaStreamLegacy", "cudaStreamPerThread"})
      EXPECT_NE(parts[3], legacy) << "cuda_backend.cu:" << line << ": <<<" << config << ">>>";
  }
  EXPECT_GT(launches, 0);
  for (size_t at = src.find("cudaMemcpy("); at != std::string::npos; at = src.find("cudaMemcpy(", at + 1)) {
    const size_t line = static_cast<size_t>(std::count(src.begin(), src.begin() + static_cast<long>(at), '\n')) + 1;
    ADD_FAILURE() << "cuda_backend.cu:" << line << ": a synchronous cudaMemcpy runs on the legacy stream";
  }
}

} // namespace

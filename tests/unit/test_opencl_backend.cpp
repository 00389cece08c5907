// The OpenCL backend's operations in this process, on PoCL's CPU device when
// it is installed: the error texts; the refusals where a GPU would run off an
// array or a launch has no queue; and two threads, each with its own queue,
// kernels and constants on one device, against the kernel bodies run
// serially on the host, batch after batch.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "gpu/kernels/kernels.h"
#ifdef KORVANE_HAVE_OPENCL
#include "gpu/opencl/opencl_backend.h"
#include "gpu/opencl/opencl_loader.h"
#endif

#ifdef KORVANE_HAVE_OPENCL
namespace {

// The CPU devices too, as --backend=opencl asks; empty when there is one.
std::string no_device() {
  static const std::string why = [] {
    setenv("POCL_CACHE_DIR", KV_POCL_CACHE_DIR, 0);
    const ocl_probe p = ocl_rt_probe(true);
    if (p.count > 0) return std::string();
    return std::string("no OpenCL device (PoCL: pocl-opencl-icd): ") +
           (p.library ? (p.error ? ocl_error_name(p.error) : "none found") : p.why);
  }();
  return why;
}

#define REQUIRE_DEVICE()                                   \
  do {                                                     \
    if (!no_device().empty()) GTEST_SKIP() << no_device(); \
  } while (0)

kv_constants constants_for(uint64_t kmax, uint32_t nmin, uint32_t nmax, uint32_t nstep, uint32_t span, bool proth) {
  uint32_t l = 0;
  while ((nmin >> (l + 1)) != 0) ++l;
  const uint32_t t = nmin >> (l - 5);
  kv_constants c{};
  c.kmax = kmax;
  c.kmin = 1;
  c.nmin = nmin;
  c.nmax = nmax;
  c.nstep = nstep;
  c.kernel_nstep = span;
  c.search_proth = proth ? 1 : 0;
  c.bbits = static_cast<int32_t>(l) - 6;
  c.mont_nstep = 64 - nstep;
  c.mont_nstep_small = 32 - nstep;
  c.r0 = uint64_t{1} << (64 - t);
  return c;
}

struct device_arrays {
  explicit device_arrays(uint32_t n) : n(n) {
    EXPECT_EQ(ocl_rt_malloc(&P, 8 * size_t{n}), CL_SUCCESS);
    EXPECT_EQ(ocl_rt_malloc(&Ps, 8 * size_t{n}), CL_SUCCESS);
    EXPECT_EQ(ocl_rt_malloc(&K, 8 * size_t{n}), CL_SUCCESS);
    EXPECT_EQ(ocl_rt_malloc(&F, n), CL_SUCCESS);
  }
  ~device_arrays() {
    ocl_rt_free(P);
    ocl_rt_free(Ps);
    ocl_rt_free(K);
    ocl_rt_free(F);
  }
  gpu_kernel_args args(const kv_constants& c, uint32_t N = 0, uint32_t shift = 0) const {
    return {static_cast<uint64_t*>(P), static_cast<uint64_t*>(Ps), static_cast<uint64_t*>(K), N,
            static_cast<uint8_t*>(F), shift, c};
  }
  uint32_t n;
  void *P = nullptr, *Ps = nullptr, *K = nullptr, *F = nullptr;
};

} // namespace

TEST(OpenCLBackend, ErrorTextsNameTheSymbolAndTheNumber) {
  EXPECT_STREQ(ocl_rt_get_error_string(-30), "OpenCL error CL_INVALID_VALUE (-30)");
  EXPECT_STREQ(ocl_rt_get_error_string(-11), "OpenCL error CL_BUILD_PROGRAM_FAILURE (-11)");
  EXPECT_STREQ(ocl_rt_get_error_string(-5), "OpenCL error CL_OUT_OF_RESOURCES (-5)");
  EXPECT_STREQ(ocl_rt_get_error_string(-1001), "OpenCL error CL_PLATFORM_NOT_FOUND_KHR (-1001)");
  EXPECT_STREQ(ocl_rt_get_error_string(-9999), "OpenCL error an unknown OpenCL error (-9999)");
}

// CUDA does not check a kernel's accesses, and neither does OpenCL: the
// backend refuses a launch or copy past an array, a launch without a queue
// and a grid the kernels cannot index; the first refusal stays pending.
TEST(OpenCLBackend, RefusesLaunchesAndCopiesPastTheArrays) {
  REQUIRE_DEVICE();
  ASSERT_EQ(ocl_rt_set_device(0), CL_SUCCESS);
  EXPECT_EQ(ocl_rt_set_device(ocl_rt_device_count()), CL_INVALID_DEVICE);
  EXPECT_EQ(ocl_rt_get_last_error(), CL_INVALID_DEVICE);
  gpu_stream s = nullptr;
  ASSERT_EQ(ocl_rt_stream_create(&s), CL_SUCCESS);
  const kv_constants c = constants_for(1000, 64, 200, 20, 40, true);
  {
    device_arrays d(128);
    std::vector<uint64_t> p(256, (uint64_t{1} << 40) + 15);
    EXPECT_EQ(ocl_rt_memcpy(d.P, p.data(), 8 * 128, copy_host_to_device, s), CL_SUCCESS);
    EXPECT_EQ(ocl_rt_memcpy(d.P, p.data(), 8 * 256, copy_host_to_device, s), CL_INVALID_VALUE);
    EXPECT_EQ(ocl_rt_memcpy(d.P, p.data(), 8 * 128, copy_host_to_device, nullptr), CL_INVALID_COMMAND_QUEUE);
    EXPECT_EQ(ocl_rt_launch(kern_d_start_ns, 1, d.args(c), s), CL_SUCCESS);
    EXPECT_EQ(ocl_rt_launch(kern_d_start_ns, 2, d.args(c), s), CL_INVALID_BUFFER_SIZE);
    EXPECT_EQ(ocl_rt_launch(kern_d_start_ns, 0, d.args(c), s), CL_INVALID_GLOBAL_WORK_SIZE);
    EXPECT_EQ(ocl_rt_launch(kern_d_start_ns, 65536, d.args(c), s), CL_INVALID_GLOBAL_WORK_SIZE);
    EXPECT_EQ(ocl_rt_launch(kern_d_check_more_ns, 1, d.args(c, 64), nullptr), CL_INVALID_COMMAND_QUEUE);
    gpu_kernel_args host_array = d.args(c);
    host_array.P = p.data();
    EXPECT_EQ(ocl_rt_launch(kern_d_start_ns, 1, host_array, s), CL_INVALID_BUFFER_SIZE);
    EXPECT_EQ(ocl_rt_get_last_error(), CL_INVALID_VALUE) << "the first refusal";
    EXPECT_EQ(ocl_rt_get_last_error(), CL_SUCCESS);
    std::vector<uint8_t> f(128, 0xFF);
    EXPECT_EQ(ocl_rt_memcpy(f.data(), d.F, 128, copy_device_to_host, s), CL_SUCCESS);
    EXPECT_EQ(f, std::vector<uint8_t>(128, 0)) << "d_start_ns cleared the flags";
  }
  int not_ours = 0;
  ocl_rt_free(&not_ours);
  EXPECT_EQ(ocl_rt_get_last_error(), CL_INVALID_MEM_OBJECT);
  void* pinned = nullptr;
  ASSERT_EQ(ocl_rt_host_alloc(&pinned, 4096), CL_SUCCESS);
  static_cast<char*>(pinned)[4095] = 1; // mapped host memory
  ocl_rt_host_free(pinned);
  ocl_rt_stream_destroy(s);
  EXPECT_EQ(ocl_rt_get_last_error(), CL_SUCCESS);
}

// Two workers on one device, each with its own queue, kernels, arrays and
// constants (clSetKernelArg of one never touches the other's kernels):
// every batch's flags and residues are those of the bodies.
TEST(OpenCLBackend, TwoThreadsWithTheirOwnQueuesGiveTheBodiesResults) {
  REQUIRE_DEVICE();
  const kv_constants cs[2] = {constants_for(uint64_t{1} << 33, 300, 1500, 10, 200, false),
                              constants_for(65535, 500, 1700, 16, 320, true)};
  const gpu_kernel members[2] = {kern_d_check_more_ns, kern_d_check_more_ns_small_kmax_fermi};
  bool ok[2] = {false, false};
  std::string what[2];
  auto run = [&](int w) {
    const kv_constants& c = cs[w];
    std::mt19937_64 rng(77 + w);
    if (ocl_rt_set_device(0) != CL_SUCCESS) return;
    gpu_stream s = nullptr;
    if (ocl_rt_stream_create(&s) != CL_SUCCESS) return;
    const uint32_t n = 128 * 16;
    bool good = true;
    {
      device_arrays d(n);
      for (int rep = 0; rep < 10 && good; ++rep) {
        std::vector<uint64_t> P(n), Ps(n), K(n);
        std::vector<uint8_t> F(n);
        for (auto& p : P) p = (rng() >> 24) | (uint64_t{1} << 40) | 1;
        good = ocl_rt_memcpy(d.P, P.data(), 8 * size_t{n}, copy_host_to_device, s) == CL_SUCCESS;
        good = good && ocl_rt_launch(kern_d_start_ns, n / 128, d.args(c), s) == CL_SUCCESS;
        for (uint32_t i = 0; i < n; ++i) d_start_ns_body(c, i, P.data(), Ps.data(), K.data(), F.data());
        for (uint32_t N = c.nmin; N < c.nmax && good; N += c.kernel_nstep) {
          const uint32_t shift = (N - c.nmin) / c.kernel_nstep % 3 == 1 ? 1 : 0;
          good = ocl_rt_launch(members[w], n / 128, d.args(c, N, shift), s) == CL_SUCCESS;
          for (uint32_t i = 0; i < n; ++i) {
            if (w == 0)
              d_check_more_ns_body<kern_d_check_more_ns>(c, i, P.data(), Ps.data(), K.data(), N, F.data(), shift);
            else
              d_check_more_ns_body<kern_d_check_more_ns_small_kmax_fermi>(c, i, P.data(), Ps.data(), K.data(), N,
                                                                          F.data(), shift);
          }
        }
        std::vector<uint64_t> gotK(n);
        std::vector<uint8_t> gotF(n);
        good = good && ocl_rt_memcpy(gotF.data(), d.F, n, copy_device_to_host, s) == CL_SUCCESS;
        good = good && ocl_rt_memcpy(gotK.data(), d.K, 8 * size_t{n}, copy_device_to_host, s) == CL_SUCCESS;
        if (good && (gotF != F || gotK != K)) {
          good = false;
          what[w] = "batch " + std::to_string(rep) + " differs from the bodies";
        }
      }
    }
    ocl_rt_stream_destroy(s);
    ok[w] = good && ocl_rt_get_last_error() == CL_SUCCESS;
  };
  std::thread a(run, 0), b(run, 1);
  a.join();
  b.join();
  EXPECT_TRUE(ok[0]) << what[0];
  EXPECT_TRUE(ok[1]) << what[1];
}
#endif

// The sizing of the CPU thread pools: the CPU budget (the affinity mask,
// lowered by the cap) and the helpers left beside the workers; and the pool
// itself at every helper count, including none.
#include <gtest/gtest.h>

#include <sched.h>

#include <atomic>
#include <vector>

#include "base/helper_pool.h"
#include "base/platform.h"

namespace {

uint32_t mask_cpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  return sched_getaffinity(0, sizeof set, &set) == 0 ? static_cast<uint32_t>(CPU_COUNT(&set)) : 1;
}

TEST(cpu_thread_budget, the_affinity_mask_lowered_by_the_cap) {
  const uint32_t cpus = mask_cpus();
  EXPECT_EQ(affinity_cpus(), cpus);
  struct row {
    uint32_t cap, budget;
  };
  const row rows[] = {{0, cpus}, {1, 1}, {cpus, cpus}, {cpus + 1, cpus}, {1024, cpus}, {2, std::min(2u, cpus)}};
  for (const row& r : rows) {
    set_cpu_thread_cap(r.cap);
    EXPECT_EQ(cpu_thread_cap(), r.cap);
    EXPECT_EQ(cpu_thread_budget(), r.budget) << "cap " << r.cap;
  }
  set_cpu_thread_cap(0);
}

TEST(helper_pool_size, leaves_a_cpu_to_each_worker) {
  struct row {
    uint32_t cpus, workers, helpers;
  };
  const row rows[] = {
      {1, 1, 0},  {2, 1, 1},  {15, 1, 14}, {15, 2, 13}, {15, 15, 0},
      {2, 32, 0}, {32, 1, 31}, {33, 1, 31}, {1024, 1, 31}, {1024, 32, 31},
  };
  for (const row& r : rows)
    EXPECT_EQ(helper_pool_size(r.cpus, r.workers), r.helpers) << r.cpus << " CPUs, " << r.workers << " workers";
}

// Every chunk runs exactly once at every helper count (0 runs them on the
// caller), with two callers at once.
TEST(helper_pool, every_chunk_runs_once_at_every_helper_count) {
  const uint32_t saved = helper_pool_helpers();
  for (uint32_t helpers : {0u, 1u, 3u, max_helpers}) {
    helper_pool_test_set_helpers(helpers);
    std::vector<std::atomic<int>> hits(257);
    auto bump = [](void* ctx, uint32_t i) { (*static_cast<std::vector<std::atomic<int>>*>(ctx))[i]++; };
    helper_pool_run(static_cast<uint32_t>(hits.size()), bump, &hits);
    for (size_t i = 0; i < hits.size(); ++i) ASSERT_EQ(hits[i].load(), 1) << "helpers " << helpers << " chunk " << i;
  }
  helper_pool_test_set_helpers(saved);
}

} // namespace

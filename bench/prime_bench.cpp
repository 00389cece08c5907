// kv-bench-primes: throughput of the prime generator (Google Benchmark).
//
//   range_sieve   one cursor, 512 KiB stretches (the default blocksize), set
//                 bits counted with popcount on the calling thread; once with
//                 no helpers (one thread) and once with the helper pool, which
//                 sieves each stretch in four parts. The cursor is created and
//                 one stretch sieved before timing, so the activation of the
//                 sieving primes is not in the figure.
//   prime_source  the shared source with the program's defaults and the
//                 helper pool
//                 (512 KiB blocks, 16 KiB chunks, 2 blocks ahead) over a fixed
//                 span, consumed by T threads that turn every set bit into a
//                 prime in a batch array as the driver's worker does. One
//                 iteration is a whole source: creation (and activation) is
//                 included, as it is once per run of the program.
//
// Each at p ~ 1e12 and p ~ 2^50; the range sieve also just below 2^62, where
// every odd prime below 2^31 sieves (the table then grows to them, 400 MB,
// before that row). Extra flags, before Google Benchmark's own:
//   --quick          shorter spans and times
//   --threads=N      the "all threads" count (default: CPUs in the affinity mask)
// The figures are printed as one table at the end (wall-clock rates).
#include <benchmark/benchmark.h>
#include <sched.h>

#include <algorithm>
#include <bit>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/helper_pool.h"
#include "primes/prime_source.h"
#include "primes/range_sieve.h"
#include "primes/small_primes.h"

namespace {

constexpr uint32_t block_bytes = 524288; // the program's default --blocksize
constexpr uint32_t chunk_bytes = 16384;  // default --chunksize
constexpr uint32_t blocks_ahead = 2;     // default --blocks
constexpr uint64_t block_span = uint64_t{block_bytes} * 16; // numbers per block

bool quick = false;
int all_threads = 1;

struct meta {
  std::string what, where;
  int threads;
  uint32_t helpers; // of the helper pool, for the sieve's parts
};
std::map<std::string, meta> metas;

void range_sieve_bench(benchmark::State& st, const char* key, uint64_t start, uint32_t helpers) {
  st.SetLabel(key);
  const uint32_t saved = helper_pool_helpers();
  helper_pool_test_set_helpers(helpers);
  const uint32_t words = block_bytes / 4;
  std::vector<uint32_t> bitmap(words);
  const uint64_t end = start + (uint64_t{1} << 38);
  small_primes_init(static_cast<uint32_t>(std::min<double>(std::sqrt(static_cast<double>(end)), 2147483647.0)));
  range_sieve* rs = range_sieve_create(start, end, 0);
  uint64_t base = 0;
  range_sieve_next(rs, bitmap.data(), words, &base); // activation, untimed
  uint64_t primes = 0, numbers = 0;
  for (auto _ : st) {
    uint32_t n = range_sieve_next(rs, bitmap.data(), words, &base);
    uint64_t c = 0;
    for (uint32_t i = 0; i < n; ++i) c += static_cast<uint64_t>(std::popcount(bitmap[i]));
    benchmark::DoNotOptimize(c);
    primes += c;
    numbers += 64ull * n;
  }
  range_sieve_destroy(rs);
  helper_pool_test_set_helpers(saved);
  st.counters["primes"] = static_cast<double>(primes);
  st.counters["numbers"] = static_cast<double>(numbers);
}

// The driver's worker loop without a search layer: a chunk's list or its
// bitmap's bits into a batch.
struct consumer_totals {
  uint64_t count = 0, sum = 0;
};

void consume(prime_source* src, uint64_t pmax, uint32_t batch_len, consumer_totals* out) {
  std::vector<uint64_t> batch(batch_len);
  uint32_t filled = 0;
  uint32_t chunk_words = prime_source_chunk_words(src);
  uint64_t count = 0, sum = 0;
  auto take = [&](uint64_t p) {
    count += 1;
    sum += p;
    batch[filled++] = p;
    if (filled == batch_len) {
      benchmark::DoNotOptimize(batch.data());
      filled = 0;
    }
  };
  for (;;) {
    prime_chunk chunk;
    uint64_t base = prime_source_next_chunk(src, &chunk);
    if (base >= pmax) break;
    for (uint32_t j = 0; j < chunk.count; ++j) take(chunk.origin + 2 * uint64_t{chunk.halves[j]});
    for (uint32_t i = 0; chunk.words && i < chunk_words; ++i)
      for (uint32_t bits = chunk.words[i]; bits; bits &= bits - 1)
        take(base + 2 * (32 * static_cast<uint64_t>(i) + std::countr_zero(bits)));
    prime_source_release_chunk(src, base);
  }
  out->count = count;
  out->sum = sum;
}

void prime_source_bench(benchmark::State& st, const char* key, uint64_t start, int threads) {
  st.SetLabel(key);
  const uint64_t span = (quick ? 16 : 128) * block_span; // 2^27 or 2^30 numbers
  const uint64_t pmax = start + span;
  const uint32_t qmax = static_cast<uint32_t>(std::sqrt(static_cast<double>(pmax)));
  const uint32_t batch_len = 2048u * static_cast<uint32_t>(all_threads);
  uint32_t chunk = chunk_bytes;
  if (block_bytes / chunk < static_cast<uint32_t>(threads)) chunk = block_bytes / threads;
  uint64_t primes = 0, numbers = 0;
  for (auto _ : st) {
    prime_source* src = prime_source_create(start | 1, pmax, qmax, block_bytes, chunk, blocks_ahead);
    std::vector<consumer_totals> totals(threads);
    std::vector<std::thread> pool;
    for (int t = 0; t < threads; ++t)
      pool.emplace_back(consume, src, pmax, batch_len, &totals[t]);
    for (auto& th : pool) th.join();
    prime_source_destroy(src);
    for (auto& t : totals) primes += t.count;
    numbers += span;
  }
  st.counters["primes"] = static_cast<double>(primes);
  st.counters["numbers"] = static_cast<double>(numbers);
}

class table_reporter : public benchmark::BenchmarkReporter {
public:
  bool ReportContext(const Context&) override { return true; }
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const Run& r : runs) {
      if (r.run_type != Run::RT_Iteration) continue;
      rows_.push_back(r);
    }
  }
  void Finalize() override {
    printf("%-13s %-7s %7s %7s %10s %8s %12s %12s %14s\n", "generator", "p from", "threads", "helpers",
           "iterations", "time s", "p-range/s", "primes/s", "primes/s/thread");
    for (const Run& r : rows_) {
      const meta& m = metas[r.report_label];
      if (r.error_occurred) {
        printf("%-13s %-7s %7d %7u  error: %s\n", m.what.c_str(), m.where.c_str(), m.threads, m.helpers,
               r.error_message.c_str());
        continue;
      }
      double secs = r.real_accumulated_time;
      auto get = [&](const char* k) {
        auto it = r.counters.find(k);
        return it == r.counters.end() ? 0.0 : static_cast<double>(it->second);
      };
      double primes = get("primes") / secs, numbers = get("numbers") / secs;
      printf("%-13s %-7s %7d %7u %10" PRId64 " %8.3f %12.4g %12.4g %14.4g\n", m.what.c_str(),
             m.where.c_str(), m.threads, m.helpers, static_cast<int64_t>(r.iterations), secs, numbers, primes,
             primes / m.threads);
    }
    fflush(stdout);
  }

private:
  std::vector<Run> rows_;
};

int affinity_count() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
  int n = CPU_COUNT(&set);
  return n > 0 ? n : 1;
}

} // namespace

int main(int argc, char** argv) {
  all_threads = affinity_count();
  std::vector<char*> args;
  for (int i = 0; i < argc; ++i) {
    if (i > 0 && strcmp(argv[i], "--quick") == 0) {
      quick = true;
    } else if (i > 0 && strncmp(argv[i], "--threads=", 10) == 0) {
      all_threads = std::max(1, atoi(argv[i] + 10));
    } else {
      args.push_back(argv[i]);
    }
  }
  int n = static_cast<int>(args.size());
  args.push_back(nullptr);

  // Every odd prime up to 2^26 (the sieving primes of both ranges), built
  // once, as the driver does before creating its source.
  small_primes_init(1u << 26);

  const double min_time = quick ? 0.1 : 1.0;
  const uint32_t pool_helpers = helper_pool_helpers();
  struct place {
    const char* where;
    uint64_t start;
  };
  const place places[] = {{"1e12", 1000000000000ull},
                          {"2^50", uint64_t{1} << 50},
                          {"2^62", (uint64_t{1} << 62) - (uint64_t{1} << 38) - 1}};
  for (const place& p : places) {
    const bool sieve_only = p.start > (uint64_t{1} << 61); // the engine serves the source there
    std::string name;
    for (uint32_t helpers : {0u, pool_helpers}) {
      if (helpers == 0 && !name.empty()) break; // no pool: one row
      name = std::string("range_sieve/") + p.where + "/helpers:" + std::to_string(helpers);
      metas[name] = {"range_sieve", p.where, 1, helpers};
      benchmark::RegisterBenchmark(name.c_str(), range_sieve_bench, metas.find(name)->first.c_str(), p.start,
                                   helpers)
          ->UseRealTime()
          ->MinTime(min_time);
    }
    std::vector<int> counts = {1};
    if (all_threads > 1) counts.push_back(all_threads);
    if (sieve_only) counts.clear();
    for (int t : counts) {
      name = std::string("prime_source/") + p.where + "/threads:" + std::to_string(t);
      metas[name] = {"prime_source", p.where, t, pool_helpers};
      benchmark::RegisterBenchmark(name.c_str(), prime_source_bench, metas.find(name)->first.c_str(), p.start, t)
          ->UseRealTime()
          ->MinTime(min_time);
    }
  }
  benchmark::Initialize(&n, args.data());
  table_reporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  small_primes_free();
  return 0;
}

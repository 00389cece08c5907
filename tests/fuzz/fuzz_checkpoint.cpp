// Fuzz target: reading the checkpoint file (read_checkpoint, with the
// search layer's line). The input is the file's content; a few
// bytes consumed from its end choose the run it is read by (pmin, pmax, the n
// range, whether the factors file is empty) and whether the file lies under
// the run's name or the fallback name. Values that the file itself holds are
// preferred, so that the fuzzer reaches accepted checkpoints too.
// Checks: the position returned is pmin or lies strictly between pmin and
// pmax; the messages are exactly the documented ones; and for a file without
// NUL bytes the whole outcome equals a reference that reads the same text
// with sscanf, following the documented steps.
#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "driver/checkpoint.h"
#include "driver/run_state.h"
#include "search/search_params.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* const run_name = "kvcheck.txt";

FILE* factors_empty = nullptr;
FILE* factors_full = nullptr;

struct outcome {
  uint64_t p = 0, base_count = 0, base_sum = 0;
  uint32_t factor_count = 0;
  std::string err;
  bool operator==(const outcome&) const = default;
};

std::string show(const outcome& o) {
  char buf[256];
  snprintf(buf, sizeof buf, "p=%" PRIu64 " base_count=%" PRIu64 " base_sum=%" PRIu64 " factor_count=%u\n", o.p,
           o.base_count, o.base_sum, o.factor_count);
  return buf + ("stderr: " + o.err);
}

// A number in the text after the first occurrence of key, or fallback.
uint64_t number_after(const std::string& text, const char* key, uint64_t fallback) {
  size_t at = text.find(key);
  if (at == std::string::npos) return fallback;
  return strtoull(text.c_str() + at + strlen(key), nullptr, 10);
}

// read_checkpoint and search_checkpoint_read as documented, on a NUL-free text.
outcome reference(const std::string& text, const char* name, bool factors_present) {
  outcome o;
  o.p = g_config.pmin;
  unsigned long long pmin = 0, p = 0, count = 0, sum = 0, checksum = 0;
  int used = -1;
  int fields = sscanf(text.c_str(), "pmin=%llu,p=%llu,count=%llu,sum=0x%llx,checksum=0x%llx\n%n", &pmin, &p,
                      &count, &sum, &checksum, &used);
  // The checksum belongs to line 1: the search line, and with it the factor
  // count, is read only after a whole valid line 1.
  bool valid = fields == 5 && pmin == g_config.pmin && g_config.pmin < p && p < g_config.pmax &&
               checksum == static_cast<uint64_t>(pmin + p + count + sum);
  if (valid) {
    // used is set once the line and the white space after it matched.
    unsigned nmin = 0, nmax = 0, factor_count = 0;
    int got = sscanf(text.c_str() + used, "nmin=%u,nmax=%u,factor_count=%u", &nmin, &nmax, &factor_count);
    if (got >= 3) o.factor_count = factor_count;
    valid = got == 3 && nmin == g_search.nmin && nmax == g_search.nmax;
    if (valid && factor_count > 0 && !factors_present) {
      o.err += "Factors file missing.  Restarting test.\n";
      valid = false;
    }
    if (!valid) o.factor_count = 0;
  }
  if (valid) {
    o.err += "Resuming from checkpoint p=" + std::to_string(p) + " in " + name + "\n";
    o.p = p;
    o.base_count = count;
    o.base_sum = sum;
  } else {
    o.err += std::string("Ignoring invalid checkpoint in ") + name + "\n";
  }
  return o;
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fz::work_dir();
  factors_empty = fopen("factors-empty.txt", "w+");
  factors_full = fopen("factors-full.txt", "w+");
  if (!factors_empty || !factors_full) abort();
  fputs("1000003 | 5*2^100+1\n", factors_full);
  fflush(factors_full);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  uint8_t mode = fdp.ConsumeIntegral<uint8_t>();
  uint64_t pmin_pick = fdp.ConsumeIntegral<uint64_t>();
  std::string text = fdp.ConsumeRemainingBytesAsString();

  g_config = run_config{};
  g_search = search_params{};
  g_products.factor_count = 0;
  // pmin: the file's own value, or one from the input; pmax: above the file's
  // p, at it, or at pmin + 1 (so that p < pmax fails).
  uint64_t file_p = number_after(text, ",p=", 0);
  g_config.pmin = (mode & 1) ? number_after(text, "pmin=", pmin_pick) : pmin_pick;
  switch ((mode >> 1) & 3) {
  case 0: g_config.pmax = file_p + 1; break;
  case 1: g_config.pmax = file_p; break;
  case 2: g_config.pmax = g_config.pmin + 1; break;
  default: g_config.pmax = uint64_t{1} << 62; break;
  }
  g_search.nmin = static_cast<uint32_t>((mode & 8) ? number_after(text, "nmin=", 64) : 64);
  g_search.nmax = static_cast<uint32_t>((mode & 8) ? number_after(text, "nmax=", 1000) : 1000);
  bool factors_present = mode & 16;
  g_products.factors_stream = factors_present ? factors_full : factors_empty;
  bool fallback = mode & 32;
  const char* name = fallback ? checkpoint_fallback_name : run_name;
  g_config.checkpoint_file = const_cast<char*>(run_name);

  unlink(run_name);
  unlink(checkpoint_fallback_name);
  {
    FILE* f = fopen(name, "wb");
    if (!f) abort();
    fwrite(text.data(), 1, text.size(), f);
    fclose(f);
  }

  outcome real;
  {
    fz::capture cap;
    real.p = read_checkpoint();
    cap.finish();
    real.err = cap.err;
    FZ_CHECK(cap.out.empty(), cap.out);
  }
  real.base_count = g_config.base_count;
  real.base_sum = g_config.base_sum;
  real.factor_count = g_products.factor_count;

  const std::string resume = "Resuming from checkpoint p=" + std::to_string(real.p) + " in " + name + "\n";
  const std::string ignore = std::string("Ignoring invalid checkpoint in ") + name + "\n";
  const std::string missing = "Factors file missing.  Restarting test.\n";
  if (real.p != g_config.pmin) {
    FZ_CHECK(g_config.pmin < real.p && real.p < g_config.pmax, show(real));
    FZ_CHECK(real.err == resume, show(real));
  } else {
    FZ_CHECK(real.err == ignore || real.err == missing + ignore, show(real));
    FZ_CHECK(real.factor_count == 0 && real.base_count == 0 && real.base_sum == 0, show(real));
  }
  if (text.find('\0') == std::string::npos) {
    outcome want = reference(text, name, factors_present);
    FZ_CHECK(real == want, "file:\n" + text + "\n--- read_checkpoint:\n" + show(real) + "\n--- reference:\n" +
                               show(want));
  }
  g_products.factors_stream = nullptr;
  return 0;
}

// The checkpoint file: its name, the line 1 format and checksum, the reading
// rules (field count, pmin, pmin < p < pmax, the search line, CRLF, the
// fallback name) and the replacement by rename that keeps the previous
// checkpoint whole when a new one cannot be written.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <string>

#include "driver/checkpoint.h"
#include "driver/run_state.h"
#include "search/search_params.h"
#include "tests/support/process.h"

namespace {

// The name carries the typed text of pmin, not its value, so 1e12 and 1000000000000 give different
// files although they are the same number. Empty and null text both leave just the bare name.
TEST(CheckpointName, PminTextAsTyped) {
  const struct {
    const char* text;
    const char* name;
  } cases[] = {{"1e12", "kvcheck1e12.txt"},
               {"1000000000000", "kvcheck1000000000000.txt"},
               {"", "kvcheck.txt"},
               {nullptr, "kvcheck.txt"}};
  run_config saved = g_config;
  for (const auto& c : cases) {
    g_config.pmin_text = const_cast<char*>(c.text);
    make_checkpoint_name();
    EXPECT_STREQ(g_config.checkpoint_file, c.name) << (c.text ? c.text : "(none)");
    // Each make_checkpoint_name call leaves a heap string that the caller has to free before the
    // next one replaces the pointer.
    free(g_config.checkpoint_file);
  }
  g_config = saved;
}

constexpr uint64_t pmin = 1000000000000;
constexpr uint64_t pmax = 1000100000000;

std::string line1(uint64_t file_pmin, uint64_t p, uint64_t count, uint64_t sum,
                  uint64_t checksum_error = 0) {
  char buf[200];
  snprintf(buf, sizeof buf,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
           ",checksum=0x%016" PRIx64 "\n",
           file_pmin, p, count, sum, file_pmin + p + count + sum + checksum_error);
  return buf;
}

std::string with_crlf(const std::string& text) {
  std::string out;
  for (char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
}

std::string hex(uint64_t v) {
  char buf[20];
  snprintf(buf, sizeof buf, "%" PRIx64, v);
  return buf;
}

// A run over [pmin, pmax) with n 64..2000, working in a temporary directory.
class CheckpointFile : public ::testing::Test {
protected:
  // Checkpoint names are relative, so the working directory moves into the temporary one before
  // any file is touched. The n range set here must match search_line, and the zeroed worker stats
  // make the written totals predictable.
  void SetUp() override {
    saved_config = g_config;
    saved_nmin = g_search.nmin;
    saved_nmax = g_search.nmax;
    ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
    g_config.pmin = pmin;
    g_config.pmax = pmax;
    g_config.nthreads = 2;
    g_config.base_count = g_config.base_sum = 0;
    g_config.pmin_text = const_cast<char*>("1e12");
    make_checkpoint_name();
    g_search.nmin = 64;
    g_search.nmax = 2000;
    g_products.factor_count = 0;
    for (worker_stats& s : g_state.stats) s = worker_stats{};
  }
  // The name made in SetUp is freed before the saved configuration overwrites its pointer.
  // Changing back to the old directory comes before dir's destructor removes the temporary one.
  void TearDown() override {
    free(g_config.checkpoint_file);
    g_config = saved_config;
    g_search.nmin = saved_nmin;
    g_search.nmax = saved_nmax;
    g_products.factor_count = 0;
    for (worker_stats& s : g_state.stats) s = worker_stats{};
    EXPECT_EQ(chdir(saved_cwd), 0);
  }
  // read_checkpoint with its message; the totals it set.
  uint64_t read(std::string* message) {
    // Cleared first, so that totals seen after the call can only come from the checkpoint just
    // read.
    g_config.base_count = g_config.base_sum = 0;
    testing::internal::CaptureStderr();
    uint64_t p = read_checkpoint();
    *message = testing::internal::GetCapturedStderr();
    return p;
  }
  temp_dir dir;
  run_config saved_config;
  uint32_t saved_nmin = 0, saved_nmax = 0;
  char saved_cwd[4096];
};

// Must agree with the n range and factor count of SetUp. The count stays 0 because no factors file
// is set up here; the Confirm tests expect a nonzero count with an empty factors file to be
// refused.
const char* search_line = "nmin=64,nmax=2000,factor_count=0\n";

TEST_F(CheckpointFile, WriteThenReadRoundTrip) {
  g_config.base_count = 100;
  g_config.base_sum = 0xFFFFFFFFFFFFFF00ull; // the sum wraps modulo 2^64
  // The written totals are the base plus every worker's share: 100 + 7 + 3 = 110 primes, and
  // 0xFFFFFFFFFFFFFF00 + 0x200 + 0x50 wraps to 0x150.
  g_state.stats[0] = {7, 0x200};
  g_state.stats[1] = {3, 0x50};
  write_checkpoint(1000050000001);
  EXPECT_EQ(dir.read("kvcheck1e12.txt"),
            line1(pmin, 1000050000001, 110, 0x150) + search_line);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"kvcheck1e12.txt"}); // no temporary file
  std::string message;
  EXPECT_EQ(read(&message), 1000050000001u);
  EXPECT_EQ(message, "Resuming from checkpoint p=1000050000001 in kvcheck1e12.txt\n");
  EXPECT_EQ(g_config.base_count, 110u);
  EXPECT_EQ(g_config.base_sum, 0x150u);
}

TEST_F(CheckpointFile, EveryChangedDigitOfLine1IsRejected) {
  const std::string good = line1(pmin, 1000050000001, 1808989, 0x1234abcd5678ef90);
  int changed = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    // Only decimal digits are altered; the hex letters a to f stay. The zero of each "0x" is
    // altered too, which spoils the prefix instead of a value.
    if (!isdigit(static_cast<unsigned char>(good[i]))) continue;
    std::string bad = good;
    // The replacement always differs from the original digit, so one field changes and the
    // checksum no longer fits.
    bad[i] = good[i] == '1' ? '2' : '1';
    dir.write("kvcheck1e12.txt", bad + search_line);
    std::string message;
    EXPECT_EQ(read(&message), pmin) << bad;
    EXPECT_EQ(message, "Ignoring invalid checkpoint in kvcheck1e12.txt\n") << bad;
    EXPECT_EQ(g_config.base_count, 0u) << bad;
    ++changed;
  }
  // Guards against a loop that tests almost nothing; pmin and p alone supply 26 digits.
  EXPECT_GT(changed, 50);
}

// Each rejected case breaks one rule and keeps the rest of the file valid where it can, with a
// checksum that fits the altered fields. A rejected file makes read_checkpoint return pmin, which
// is why no valid case may use p equal to pmin. In the short hex case, 14 is count 5 plus sum 9.
TEST_F(CheckpointFile, ReadingRules) {
  const uint64_t mid = 1000050000001;
  const struct {
    const char* what;
    std::string content;
    uint64_t start; // what read_checkpoint returns
  } cases[] = {
      {"valid", line1(pmin, mid, 5, 9) + search_line, mid},
      {"CRLF line ends", with_crlf(line1(pmin, mid, 5, 9) + search_line), mid},
      {"short hex fields", "pmin=1000000000000,p=1000050000001,count=5,sum=0x9,checksum=0x" +
                               hex(pmin + mid + 14) + "\n" + search_line,
       mid},
      {"other pmin", line1(pmin + 2, mid, 5, 9) + search_line, pmin},
      {"p equal to pmin", line1(pmin, pmin, 0, 0) + search_line, pmin},
      {"p below pmin", line1(pmin, pmin - 1, 0, 0) + search_line, pmin},
      {"p equal to pmax", line1(pmin, pmax, 5, 9) + search_line, pmin},
      {"p above pmax", line1(pmin, pmax + 2, 5, 9) + search_line, pmin},
      {"checksum off by one", line1(pmin, mid, 5, 9, 1) + search_line, pmin},
      {"search line of other n", line1(pmin, mid, 5, 9) + "nmin=65,nmax=2000,factor_count=0\n",
       pmin},
      {"no search line", line1(pmin, mid, 5, 9), pmin},
      {"cut short", line1(pmin, mid, 5, 9).substr(0, 40), pmin},
      {"empty", "", pmin},
  };
  for (const auto& c : cases) {
    dir.write("kvcheck1e12.txt", c.content);
    std::string message;
    EXPECT_EQ(read(&message), c.start) << c.what;
    bool resumed = c.start != pmin;
    // Position 0 means that the message starts with this text, so nothing may be printed before
    // it.
    EXPECT_EQ(message.find(resumed ? "Resuming from checkpoint" : "Ignoring invalid checkpoint"),
              0u)
        << c.what << ": " << message;
    // A rejected checkpoint must leave the base totals at zero, or primes would be counted that
    // the restarted run tests again.
    EXPECT_EQ(g_config.base_count, resumed ? 5u : 0u) << c.what;
  }
}

TEST_F(CheckpointFile, FallbackNameIsReadButNeverWritten) {
  std::string message;
  EXPECT_EQ(read(&message), pmin);
  EXPECT_EQ(message, ""); // no file at all: silent start at pmin
  dir.write("kvcheckpoint.txt", line1(pmin, 1000000262145, 5, 9) + search_line);
  EXPECT_EQ(read(&message), 1000000262145u);
  EXPECT_EQ(message, "Resuming from checkpoint p=1000000262145 in kvcheckpoint.txt\n");
  // The run's own name wins when both exist.
  dir.write("kvcheck1e12.txt", line1(pmin, 1000000524289, 5, 9) + search_line);
  EXPECT_EQ(read(&message), 1000000524289u);
  // Writing and then deleting touches only the run's own name, so the fallback file is all that
  // remains.
  write_checkpoint(1000000786433);
  delete_checkpoint();
  EXPECT_EQ(dir.list(), std::vector<std::string>{"kvcheckpoint.txt"});
}

// When the temporary file cannot be made, the previous checkpoint stays.
TEST_F(CheckpointFile, FailedWriteKeepsThePreviousCheckpoint) {
  write_checkpoint(1000000262145);
  const std::string before = dir.read("kvcheck1e12.txt");
  // A directory in the temporary file's place makes opening it for writing fail, even for root,
  // whom file permissions would not stop.
  ASSERT_EQ(mkdir(dir.file("kvcheck1e12.txt.tmp").c_str(), 0755), 0);
  // Changed totals make a wrongly replaced checkpoint visible, besides the different p.
  g_state.stats[0] = {10, 20};
  write_checkpoint(1000000524289);
  EXPECT_EQ(dir.read("kvcheck1e12.txt"), before);
  ASSERT_EQ(rmdir(dir.file("kvcheck1e12.txt.tmp").c_str()), 0);
  // With the obstacle gone the same write succeeds, so the earlier failure has no lasting effect,
  // and the rename leaves no temporary file behind.
  write_checkpoint(1000000524289);
  EXPECT_EQ(dir.read("kvcheck1e12.txt"), line1(pmin, 1000000524289, 10, 20) + search_line);
  EXPECT_EQ(dir.list(), std::vector<std::string>{"kvcheck1e12.txt"});
}

} // namespace

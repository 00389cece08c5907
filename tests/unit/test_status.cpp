// The status line: the rate with its unit and decimals, the CPU cores, the
// percentage done from pmin, the ETA from this run's own progress, and the
// line ending chosen by quiet.
#include <gtest/gtest.h>

#include <cstring>
#include <ctime>
#include <limits>
#include <regex>
#include <string>

#include "driver/run_state.h"
#include "driver/status.h"

namespace {

struct rate_case {
  double per_second;
  const char* text;
};

TEST(FormatRate, UnitAndDecimals) {
  const rate_case cases[] = {
      {2345678, "2.346M"}, {45670, "45.67K"}, {999.5, "999.5"},   {123456789, "123.5M"},
      {1e6, "1.000M"},     {1000, "1.000K"},  {999999, "1000.0K"},  {12, "12.00"},
      {0, "0.000"},        {9.9994, "9.999"}, {5e9, "5000M"},     {150000, "150.0K"},
      // Not a number (0/0, whose sign bit is set on x86) and infinity (x/0):
      // the C library's words, without a unit.
      {0.0 / 0.0, "nan"},  {-std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::quiet_NaN(), "nan"},
      {std::numeric_limits<double>::infinity(), "inf"},
  };
  for (const rate_case& c : cases) {
    char buf[32];
    format_rate(c.per_second / 1e6, buf, sizeof buf); // the rate is per microsecond
    EXPECT_STREQ(buf, c.text) << "rate " << c.per_second << " per second";
  }
}

// A run over [1000, 2000) that started at p_start 1000, 100 s ago.
class StatusLine : public ::testing::Test {
protected:
  void SetUp() override {
    saved_config = g_config;
    saved_clock = g_state.clock;
    g_config.pmin = 1000;
    g_config.pmax = 2000;
    g_config.p_start = 1000;
    g_config.quiet = false;
    run_clock& c = g_state.clock;
    c.sieve_start_seconds = static_cast<int64_t>(time(nullptr)) - 100;
    c.last_report_us = 5000000;
    c.last_report_cpu_us = 1000000;
    c.last_report_p = 1000;
  }
  void TearDown() override {
    g_config = saved_config;
    g_state.clock = saved_clock;
  }
  // The line for position p after 2 s of wall time and 5 s of processor time.
  static std::string line_at(uint64_t p) {
    testing::internal::CaptureStdout();
    print_status(7000000, 6000000, p);
    return testing::internal::GetCapturedStdout();
  }
  run_config saved_config;
  run_clock saved_clock;
};

TEST_F(StatusLine, FieldsAndNewlineWhenNotQuiet) {
  std::string line = line_at(1250);
  // 250 numbers in 2 s; 5 s of CPU in 2 s; 25% of the range.
  EXPECT_EQ(line.rfind("p=1250, 125.0 p/sec, 2.50 CPU cores, 25.0% done. ETA ", 0), 0u) << line;
  EXPECT_EQ(line.back(), '\n');
  EXPECT_EQ(line.find('\r'), std::string::npos);
}

TEST_F(StatusLine, QuietEndsWithCarriageReturn) {
  g_config.quiet = true;
  std::string line = line_at(1250);
  ASSERT_FALSE(line.empty());
  EXPECT_EQ(line.back(), '\r');
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST_F(StatusLine, NoEtaBeforeThePositionMoved) {
  std::string line = line_at(1000);
  EXPECT_EQ(line, "p=1000, 0.000 p/sec, 2.50 CPU cores, 0.0% done.   \n");
}

// Two status lines in the same microsecond (report 0) with the position
// unmoved: the rate is 0/0.
TEST_F(StatusLine, ZeroIntervalPrintsNanRate) {
  testing::internal::CaptureStdout();
  print_status(5000000, 1000000, 1000);
  std::string line = testing::internal::GetCapturedStdout();
  EXPECT_EQ(line.rfind("p=1000, nan p/sec, ", 0), 0u) << line;
}

// Half of this run's part done after 100 s: the ETA is 100 s from now.
TEST_F(StatusLine, EtaExtrapolatesThisRunOnly) {
  g_config.p_start = 1500; // resumed half way: done counts from pmin, the ETA from p_start
  g_state.clock.last_report_p = 1500;
  time_t now = time(nullptr);
  std::string line = line_at(1750);
  EXPECT_NE(line.find("75.0% done. ETA "), std::string::npos) << line;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex("ETA (\\d\\d \\S+ \\d\\d:\\d\\d)  \n$")))
      << line;
  bool matched = false;
  for (time_t t = now + 99; t <= now + 102; ++t) {
    tm local;
    char want[32];
    localtime_r(&t, &local);
    strftime(want, sizeof want, "%d %b %H:%M", &local);
    matched = matched || m[1] == want;
  }
  EXPECT_TRUE(matched) << line;
}

} // namespace

// Input sieve files: the scan's format, sign and ranges, the readers' marks in
// candidate_rows, and every failure message with its stream and status.
// Each fixture file is written into a temporary directory; the expected marks
// are the terms the file lists, worked out by hand from its lines.
// Longer than most files: one test file per module, and every fixture file
// goes through the same scan, reader and captured streams.
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <thread>
#include <utility>

#include <gtest/gtest.h>

#include "search/input_files.h"
#include "search/search_params.h"
#include "tests/support/process.h"

namespace {

using term_set = std::set<std::pair<uint64_t, uint32_t>>;

struct captured {
  int status = -1; // exit status 0..255, -1 when the child did not exit
  std::string out, err;
};

// Exit statuses as the parent sees them (program_exit(-140) gives 116).
constexpr int status_of(int code) { return code & 0xff; }

class input_files_test : public ::testing::Test {
protected:
  temp_dir dir;

  void SetUp() override { reset(); }
  void TearDown() override { free_rows(); }

  void reset() {
    free_rows();
    g_search = search_params{};
  }

  void free_rows() {
    if (!g_products.candidate_rows) return;
    for (uint32_t r = 0; r < g_products.row_count; ++r) free(g_products.candidate_rows[r]);
    free(g_products.candidate_rows);
    g_products.candidate_rows = nullptr;
    g_products.row_count = 0;
  }

  // Writes a fixture file and names it as the input file.
  std::string input(const std::string& content, const std::string& name = "in.txt") {
    dir.write(name, content);
    path = dir.file(name);
    g_search.input_file = path.c_str();
    return path;
  }

  // What set-up does between the scan and the reader: move the k bounds onto
  // the class modshift mod modulus and allocate the zeroed rows.
  void make_rows() {
    move_k_bounds();
    candidate_rows_alloc();
  }

  // Every marked term, k rebuilt from the bit index on the residue class.
  term_set marked() const {
    term_set terms;
    const search_params& s = g_search;
    for (uint32_t r = 0; r < g_products.row_count; ++r)
      for (uint64_t i = 0; i < 8 * g_products.row_bytes; ++i)
        if (g_products.candidate_rows[r][i / 8] >> (i % 8) & 1)
          terms.insert({(s.kmin_div + i) * s.modulus + s.modshift, s.nmin + r});
    return terms;
  }

  // Scan, rows, then the reader of the format found: set-up's order.
  std::string scan_and_read() {
    testing::internal::CaptureStdout();
    input_file* f = input_scan();
    make_rows();
    if (g_search.input_format == input_newpgen)
      input_read_newpgen(f);
    else
      input_read_abcd(f);
    return testing::internal::GetCapturedStdout();
  }

  // The terms the reader of the content's format (ABCD when it starts with
  // 'A', else NewPGen) marks over the given ranges, without a scan.
  term_set read_without_scan(const std::string& content, uint64_t kmin, uint64_t kmax, uint32_t nmin,
                             uint32_t nmax) {
    reset();
    input(content);
    g_search.kmin = kmin;
    g_search.kmax = kmax;
    g_search.nmin = nmin;
    g_search.nmax = nmax;
    g_search.input_format = content[0] == 'A' ? input_abcd : input_newpgen;
    make_rows();
    testing::internal::CaptureStdout();
    if (g_search.input_format == input_abcd)
      input_read_abcd(nullptr);
    else
      input_read_newpgen(nullptr);
    testing::internal::GetCapturedStdout();
    return marked();
  }

  std::string scan_only(input_file** f) {
    testing::internal::CaptureStdout();
    *f = input_scan();
    return testing::internal::GetCapturedStdout();
  }

  // Runs fn in a child with both output streams captured; while_running (if
  // given) runs in the parent before it waits for the child.
  captured in_child(const std::function<void()>& fn, const std::function<void()>& while_running = {}) {
    fflush(stdout);
    fflush(stderr);
    std::string out_name = dir.file("child.out"), err_name = dir.file("child.err");
    pid_t pid = fork();
    if (pid == 0) {
      int o = open(out_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      int e = open(err_name.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(o, 1);
      dup2(e, 2);
      fn();
      fflush(stdout);
      fflush(stderr);
      _exit(0);
    }
    if (while_running) while_running();
    int wstatus = 0;
    waitpid(pid, &wstatus, 0);
    captured c;
    if (WIFEXITED(wstatus)) c.status = WEXITSTATUS(wstatus);
    c.out = dir.read("child.out");
    c.err = dir.read("child.err");
    return c;
  }

  std::string path;
};

// ---- ABCD scan and reader ----------------------------------------------------

TEST_F(input_files_test, abcd_header_without_deltas_is_one_term) {
  input("ABCD 7*2^$a+1 [1000]\n");
  std::string out = scan_and_read();
  EXPECT_EQ(out, "Scanning ABCD file...\n"
                 "Found K's from 7 to 7.\n"
                 "Found N's from 1000 to 1001.\n"
                 "Reading ABCD file.\n"
                 "Read 1 terms from ABCD format input file `" + path + "'\n");
  EXPECT_EQ(g_search.input_format, input_abcd);
  EXPECT_EQ(g_search.sign, +1);
  EXPECT_EQ(g_search.nmin, 1000u);
  EXPECT_EQ(g_search.nmax, 1001u);
  EXPECT_EQ(marked(), (term_set{{7, 1000}}));
}

TEST_F(input_files_test, riesel_block_with_deltas) {
  input("ABCD 5*2^$a-1 [100]\n2\n4\n");
  std::string out = scan_and_read();
  EXPECT_EQ(out, "Scanning ABCD file...\n"
                 "Found K's from 5 to 5.\n"
                 "Found N's from 100 to 107.\n"
                 "Reading ABCD file.\n"
                 "Read 3 terms from ABCD format input file `" + path + "'\n");
  EXPECT_EQ(g_search.sign, -1);
  EXPECT_EQ(g_search.kmin, 5u);
  EXPECT_EQ(g_search.kmax, 5u);
  EXPECT_EQ(marked(), (term_set{{5, 100}, {5, 102}, {5, 106}}));
}

// Several blocks, comments after headers and numbers, blank lines between
// blocks; k = 1 mod 16 shows progress (the scan never shows the first header).
const char* const several_blocks = "ABCD 1*2^$a+1 [10] sieved to 1e9\n"
                                   "1\n"
                                   "2 trailing text\n"
                                   "\n"
                                   "ABCD 3*2^$a+1 [9]\n"
                                   "5\n"
                                   "\n\n"
                                   "ABCD 17*2^$a+1 [12]\n";
const term_set several_terms = {{1, 10}, {1, 11}, {1, 13}, {3, 9}, {3, 14}, {17, 12}};

TEST_F(input_files_test, several_blocks) {
  g_search.sign = -1; // -R is overridden by the header
  input(several_blocks);
  std::string out = scan_and_read();
  EXPECT_EQ(out, "Scanning ABCD file...\n"
                 "\rFound K=17\r"
                 "Found K's from 1 to 17.\n"
                 "Found N's from 9 to 15.\n"
                 "Reading ABCD file.\n"
                 "\rRead K=1\r\rRead K=17\r"
                 "Read 6 terms from ABCD format input file `" + path + "'\n");
  EXPECT_EQ(g_search.sign, +1);
  EXPECT_EQ(marked(), several_terms);
}

TEST_F(input_files_test, line_ends_crlf_and_missing_final_break) {
  struct row {
    const char* what;
    std::string content;
  };
  std::string crlf;
  for (const char* c = several_blocks; *c; ++c) crlf += *c == '\n' ? std::string("\r\n") : std::string(1, *c);
  std::string no_final = several_blocks;
  no_final.pop_back();
  const row rows[] = {{"CR LF", crlf}, {"no final line break", no_final}};
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    input(r.content);
    std::string out = scan_and_read();
    EXPECT_NE(out.find("Found N's from 9 to 15.\n"), std::string::npos) << out;
    EXPECT_NE(out.find("Read 6 terms from ABCD"), std::string::npos) << out;
    EXPECT_EQ(marked(), several_terms);
  }
}

// A CR LF pair split across two read blocks still reads as one line break:
// blank CR LF lines between deltas would otherwise end the reader's block.
TEST_F(input_files_test, crlf_split_across_read_blocks) {
  const size_t units = (size_t{1} << 20) / 5 + 1000;
  for (int pad = 0; pad < 5; ++pad) {
    SCOPED_TRACE("header padding " + std::to_string(pad));
    reset();
    std::string content = "ABCD 5*2^$a+1 [100]" + std::string(pad, ' ') + "\r\n";
    for (size_t u = 0; u < units; ++u) content += "0\r\n\r\n";
    input(content);
    g_search.kmin = g_search.kmax = 5;
    g_search.nmin = g_search.nmax = 100;
    make_rows();
    testing::internal::CaptureStdout();
    input_read_abcd(nullptr);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Read " + std::to_string(units + 1) + " terms"), std::string::npos) << out;
  }
}

// The scan ends at the first blank line inside a block; the reader skips it
// and counts every term, in range or not.
TEST_F(input_files_test, blank_line_inside_block_ends_scan) {
  input("ABCD 5*2^$a+1 [100]\n\n2\n4\nABCD 7*2^$a+1 [50]\n");
  std::string out = scan_and_read();
  EXPECT_EQ(out, "Scanning ABCD file...\n"
                 "Found K's from 5 to 5.\n"
                 "Found N's from 100 to 101.\n"
                 "Reading ABCD file.\n"
                 "Read 4 terms from ABCD format input file `" + path + "'\n");
  EXPECT_EQ(marked(), (term_set{{5, 100}}));
}

TEST_F(input_files_test, abcd_sign_character) {
  const std::pair<const char*, int> rows[] = {{"+", +1}, {"-", -1}, {" ", -1}, {"x", -1}};
  for (const auto& [sign_char, sign] : rows) {
    SCOPED_TRACE(std::string("sign character '") + sign_char + "'");
    reset();
    input(std::string("ABCD 5*2^$a") + sign_char + "1 [100]\n2\n");
    input_file* f;
    scan_only(&f);
    EXPECT_EQ(g_search.sign, sign);
    make_rows();
    testing::internal::CaptureStdout();
    input_read_abcd(f);
    testing::internal::GetCapturedStdout();
    EXPECT_EQ(marked(), (term_set{{5, 100}, {5, 102}}));
  }
}

// ---- NewPGen -----------------------------------------------------------------

TEST_F(input_files_test, newpgen_header_values) {
  const std::pair<const char*, int> rows[] = {{"1", +1}, {"257", +1}, {"255", -1}, {"-1", -1}};
  for (const auto& [value, sign] : rows) {
    SCOPED_TRACE(std::string("header value ") + value);
    reset();
    input(std::string(" \n1000000000:P:1:2:") + value + "\n3 10\n11 20\n5 11\n");
    std::string out = scan_and_read();
    EXPECT_EQ(out, "Found K's from 3 to 11.\n"
                   "Found N's from 10 to 21.\n"
                   "Read 3 terms from NewPGen format input file `" + path + "'\n");
    EXPECT_EQ(g_search.input_format, input_newpgen);
    EXPECT_EQ(g_search.sign, sign);
    EXPECT_EQ(marked(), (term_set{{3, 10}, {5, 11}, {11, 20}}));
  }
}

TEST_F(input_files_test, newpgen_crlf_and_missing_final_break) {
  input("1000:P:1:2:1\r\n3 10\r\n5 11");
  std::string out = scan_and_read();
  EXPECT_NE(out.find("Read 2 terms from NewPGen"), std::string::npos) << out;
  EXPECT_EQ(marked(), (term_set{{3, 10}, {5, 11}}));
}

// An unreadable pair ends the data; what came before counts.
TEST_F(input_files_test, newpgen_data_ends_at_unreadable_pair) {
  input("1000:P:1:2:1\n3 10\n5 11\n7 x\n9 12\n");
  std::string out = scan_and_read();
  EXPECT_NE(out.find("Found K's from 3 to 5.\n"), std::string::npos) << out;
  EXPECT_EQ(marked(), (term_set{{3, 10}, {5, 11}}));
}

// ---- ranges ------------------------------------------------------------------

TEST_F(input_files_test, given_ranges_narrower_than_file) {
  struct row {
    const char* what;
    std::string content;
    const char* count_line;
  };
  const row rows[] = {
      {"ABCD", "ABCD 3*2^$a+1 [10]\n2\nABCD 5*2^$a+1 [10]\n2\n5\nABCD 7*2^$a+1 [30]\n",
       "Read 6 terms from ABCD format"},
      {"NewPGen", "1000:P:1:2:1\n3 10\n3 12\n5 10\n5 12\n5 17\n7 30\n", "Read 2 terms from NewPGen format"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    input(r.content);
    g_search.kmin = 4; // moved up to 5
    g_search.kmax = 5;
    g_search.nmin = 11; // kept: above the file's 10
    std::string out = scan_and_read();
    EXPECT_NE(out.find(r.count_line), std::string::npos) << out;
    EXPECT_EQ(g_search.nmin, 11u);
    EXPECT_EQ(g_search.nmax, 31u);
    EXPECT_EQ(marked(), (term_set{{5, 12}, {5, 17}}));
  }
}

TEST_F(input_files_test, given_n_range_is_narrowed_by_file) {
  input("ABCD 5*2^$a+1 [100]\n2\n4\n");
  g_search.nmin = 50;
  g_search.nmax = 500;
  input_file* f;
  scan_only(&f);
  EXPECT_EQ(g_search.nmin, 100u);
  EXPECT_EQ(g_search.nmax, 107u);
  make_rows();
  testing::internal::CaptureStdout();
  input_read_abcd(f);
  testing::internal::GetCapturedStdout();
}

TEST_F(input_files_test, all_ranges_given_reads_abcd_without_scan) {
  input("ABCD 5*2^$a+1 [100]\n2\n4\nABCD 17*2^$a+1 [100]\n");
  g_search.kmin = 1;
  g_search.kmax = 20;
  g_search.nmin = 100;
  g_search.nmax = 104;
  make_rows();
  testing::internal::CaptureStdout();
  input_read_abcd(nullptr);
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, "Opening file " + path + "\n"
                 "Reading ABCD file.\n"
                 "\rRead K=17\r"
                 "Read 4 terms from ABCD format input file `" + path + "'\n");
  EXPECT_EQ(marked(), (term_set{{5, 100}, {5, 102}, {17, 100}}));
}

// Numbers too large for their field saturate and so lie outside every range:
// nothing is marked for them, and the terms after them still are.
TEST_F(input_files_test, oversized_numbers_mark_nothing) {
  struct row {
    const char* what;
    std::string content;
    term_set terms;
  };
  const row rows[] = {
      {"ABCD k", "ABCD 99999999999999999999999*2^$a+1 [100]\n2\nABCD 5*2^$a+1 [101]\n", {{5, 101}}},
      {"ABCD n", "ABCD 5*2^$a+1 [99999999999]\nABCD 7*2^$a+1 [100]\n", {{7, 100}}},
      {"NewPGen k and n", "1:P:1:2:1\n99999999999999999999999 100\n5 4294967297\n+7 101\n-3 100\n9 102\n",
       {{7, 101}, {9, 102}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(read_without_scan(r.content, 1, 15, 100, 110), r.terms);
  }
}

// A minus sign negates modulo the field width, as scanf's conversions do,
// also for a magnitude that is exactly the field's largest value: only a
// magnitude beyond it saturates. (Found by fuzz_newpgen.)
TEST_F(input_files_test, negated_largest_magnitude_wraps_to_one) {
  struct row {
    const char* what;
    std::string content;
    term_set terms;
  };
  const row rows[] = {
      {"ABCD k", "ABCD -18446744073709551615*2^$a+1 [100]\n2\n", {{1, 100}, {1, 102}}},
      {"NewPGen k and n",
       "1:P:1:2:1\n-18446744073709551615 100\n7 -4294967295\n9 -4294967196\n-18446744073709551616 101\n",
       {{1, 100}, {7, 1}, {9, 100}}},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    EXPECT_EQ(read_without_scan(r.content, 1, 15, 1, 110), r.terms);
  }
}

// Exponents at the top of the 32-bit range: the scan's nmax is 2^32 - 1, and
// with nmin 0 set-up's row count nmax - nmin + 1 wraps to 0. The readers mark
// only rows that exist, so nothing is written outside the row array.
TEST_F(input_files_test, rows_of_a_wrapped_count_are_not_written) {
  const std::string rows[] = {"ABCD 1*2^$a+1 [0]\nABCD 2*2^$a+1 [4294967294]\n",
                              "1:P:1:2:1\n1 0\n1 4294967294\n"};
  for (const std::string& content : rows) {
    SCOPED_TRACE(content);
    reset();
    input(content);
    input_file* f;
    scan_only(&f);
    EXPECT_EQ(g_search.nmin, 0u);
    EXPECT_EQ(g_search.nmax, 4294967295u);
    make_rows();
    EXPECT_EQ(g_products.row_count, 0u);
    testing::internal::CaptureStdout();
    if (g_search.input_format == input_abcd)
      input_read_abcd(f);
    else
      input_read_newpgen(f);
    std::string out = testing::internal::GetCapturedStdout();
    EXPECT_NE(out.find("Read 2 terms"), std::string::npos) << out;
    EXPECT_EQ(out.find("NewPGen") == std::string::npos, content[0] == 'A') << out;
    EXPECT_TRUE(marked().empty());
  }
}

// ---- NewPGen ":M:" and ABCD by k, as other sieves write them ----------------------

TEST_F(input_files_test, newpgen_m_headers_are_riesel_files) {
  // Many k and n (258), and fixed n (2); -R not given.
  const char* const rows[] = {"1000003:M:1:2:258\n3 10\n11 20\n5 11\n", "1000003:M:1:2:2\n3 10\n11 10\n5 10\n"};
  for (const char* content : rows) {
    SCOPED_TRACE(content);
    reset();
    input(content);
    std::string out = scan_and_read();
    EXPECT_EQ(g_search.input_format, input_newpgen);
    EXPECT_EQ(g_search.sign, -1);
    EXPECT_EQ(out.rfind("Found K's from 3 to 11.\n", 0), 0u) << out;
    EXPECT_NE(out.find("Read 3 terms from NewPGen format input file `" + path + "'\n"), std::string::npos) << out;
    EXPECT_EQ(marked().size(), 3u);
  }
  // The same checks as ":P:" files: a k off the class names its line.
  reset();
  input("1000003:M:1:2:2\n3 10\n6 10\n");
  captured c = in_child([this] {
    input_file* f = input_scan();
    make_rows();
    input_read_newpgen(f);
  });
  EXPECT_EQ(c.status, status_of(-140));
  EXPECT_EQ(c.err, "Invalid line 3 in input file `" + path + "'\n");
}

TEST_F(input_files_test, newpgen_one_n_header_type_1) {
  input("1000003:P:1:2:1\n15 5000\n27 5000\n3 5000\n");
  std::string out = scan_and_read();
  EXPECT_EQ(out, "Found K's from 3 to 27.\n"
                 "Found N's from 5000 to 5001.\n"
                 "Read 3 terms from NewPGen format input file `" + path + "'\n");
  EXPECT_EQ(g_search.sign, +1);
  EXPECT_EQ(marked(), (term_set{{3, 5000}, {15, 5000}, {27, 5000}}));
}

// One block per n: the header's k, then k deltas; comments, blank lines and
// CR LF line ends; the sign from the first header ('-' here, over -R unset).
const char* const by_k_file = "ABCD $a*2^5000-1 [3] fixed n, sieved to 1e9\r\n"
                              "2\r\n"
                              "\r\n"
                              "6 trailing text\n"
                              "  4\n"
                              "ABCD $a*2^5002-1 [1]\n"
                              "18446744073709551614\n";
const term_set by_k_terms = {{3, 5000}, {5, 5000}, {11, 5000}, {15, 5000}, {1, 5002}};

TEST_F(input_files_test, abcd_by_k_blocks_of_one_n) {
  input(by_k_file);
  // The scan's kmax is the file's (set-up then refuses it against pmin).
  captured scan = in_child([] { input_scan(); });
  EXPECT_EQ(scan.status, 0);
  EXPECT_EQ(scan.out, "Scanning ABCD file...\n"
                      "Found K's from 1 to 18446744073709551615.\n"
                      "Found N's from 5000 to 5003.\n");
  // A narrower -K keeps the last term out of the rows.
  reset();
  input(by_k_file);
  g_search.kmax = 1000;
  EXPECT_EQ(scan_and_read(), "Scanning ABCD file...\n"
                             "Found K's from 1 to 18446744073709551615.\n"
                             "Found N's from 5000 to 5003.\n"
                             "Reading ABCD file.\n"
                             "Read 6 terms from ABCD format input file `" + path + "'\n");
  EXPECT_EQ(g_search.input_format, input_abcd_k);
  EXPECT_EQ(g_search.sign, -1);
  EXPECT_EQ(g_search.kmax, 1001u);
  EXPECT_EQ(marked(), by_k_terms);
  // All four ranges given: no scan, the header tells the layout.
  EXPECT_EQ(read_without_scan(by_k_file, 1, 11, 5000, 5003), (term_set{{3, 5000}, {5, 5000}, {11, 5000}, {1, 5002}}));
  // Off the class modshift mod modulus: counted, never marked.
  reset();
  input("ABCD $a*2^77+1 [1]\n1\n1\n1\n");
  g_search.modulus = 4;
  g_search.modshift = 3;
  g_search.kmax = 9;
  std::string out2 = scan_and_read();
  EXPECT_NE(out2.find("Read 4 terms from ABCD format input file"), std::string::npos) << out2;
  EXPECT_EQ(marked(), (term_set{{3, 77}}));
}

TEST_F(input_files_test, abcd_by_k_invalid_lines_end_with_status_140) {
  struct row {
    const char* what;
    std::string content;
    std::string message; // after the prefix, before the name
  };
  const row rows[] = {
      {"a delta past 2^64 - 1", "ABCD $a*2^100+1 [18446744073709551610]\n5\n\n6\n", "Invalid line 4 in input file `"},
      {"a delta of more than 64 bits", "ABCD $a*2^100+1 [1]\n3\n18446744073709551616\n", "Invalid line 3 in input file `"},
      {"a first k of more than 64 bits", "ABCD $a*2^100+1 [18446744073709551616]\n2\n", "Invalid header in input file `"},
      {"a later k of more than 64 bits", "ABCD $a*2^100+1 [1]\n2\nABCD $a*2^101+1 [99999999999999999999]\n",
       "Invalid line 3 in input file `"},
      {"no k", "ABCD $a*2^100+1 []\n2\n", "Invalid header in input file `"},
      {"truncated", "ABCD $a*2^100+1 [", "Invalid header in input file `"},
      {"no n", "ABCD $a*2^+1 [3]\n", "Invalid header in input file `"},
      {"NewPGen :M: value 1", "1000003:M:1:2:1\n3 10\n", "Invalid header in input file `"},
      {"NewPGen :M: value 257", "1000003:M:1:2:257\n3 10\n", "Invalid header in input file `"},
      {"NewPGen :M: value 255", "1000003:M:1:2:255\n3 10\n", "Invalid header in input file `"},
      {"NewPGen :M: value 259", "1000003:M:1:2:259\n3 10\n", "Invalid header in input file `"},
      {"NewPGen :P: value 258", "1000003:P:1:2:258\n3 10\n", "Invalid header in input file `"},
      {"NewPGen :Q:", "1000003:Q:1:2:1\n3 10\n", "Invalid header in input file `"},
      {"NewPGen :M: without pairs", "1000003:M:1:2:2\n", "Invalid line 2 in input file `"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    input(r.content);
    captured c = in_child([] { input_scan(); });
    EXPECT_EQ(c.status, status_of(-140));
    EXPECT_EQ(c.err, r.message + path + "'\n");
  }
  // The reader without a scan says the same about a delta.
  input("ABCD $a*2^100+1 [18446744073709551610]\n5\n6\n");
  g_search.kmin = 1;
  g_search.kmax = 9;
  g_search.nmin = 100;
  g_search.nmax = 101;
  make_rows();
  captured c = in_child([] { input_read_abcd(nullptr); });
  EXPECT_EQ(c.status, status_of(-140));
  EXPECT_EQ(c.err, "Invalid line 3 in input file `" + path + "'\n");
}

// ---- failures ----------------------------------------------------------------

TEST_F(input_files_test, invalid_files_end_with_status_140) {
  struct row {
    const char* what;
    std::string content;
    const char* message; // after the prefix, before the name
  };
  const row rows[] = {
      {"NewPGen value 2", "1000:P:1:2:2\n3 10\n", "Invalid header in input file `"},
      {"NewPGen value 256", "1000:P:1:2:256\n3 10\n", "Invalid header in input file `"},
      {"white space before ABCD", " ABCD 5*2^$a+1 [100]\n", "Invalid header in input file `"},
      {"truncated ABCD header", "ABCD 5*2^$a+1 [", "Invalid header in input file `"},
      {"empty file", "", "Invalid header in input file `"},
      {"binary", std::string("\x01\xff\x00\x7f", 4), "Invalid header in input file `"},
      {"NewPGen without pairs", "1000:P:1:2:1\n", "Invalid line 2 in input file `"},
      {"NewPGen with an unreadable first pair", "1000:P:1:2:1\n3 x\n", "Invalid line 2 in input file `"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    input(r.content);
    captured c = in_child([] { input_scan(); });
    EXPECT_EQ(c.status, status_of(-140));
    EXPECT_EQ(c.err, std::string(r.message) + path + "'\n");
  }
}

TEST_F(input_files_test, newpgen_reader_rejects_k_off_the_class) {
  input("1000:P:1:2:1\n3 10\n5 11\n6 12\n7 13\n");
  captured c = in_child([this] {
    input_file* f = input_scan();
    make_rows();
    input_read_newpgen(f);
  });
  EXPECT_EQ(c.status, status_of(-140));
  EXPECT_EQ(c.err, "Invalid line 4 in input file `" + path + "'\n");
  EXPECT_NE(c.out.find("Found K's from 3 to 7.\n"), std::string::npos) << c.out;
}

// With all four ranges given no scan runs and the file is read as ABCD.
TEST_F(input_files_test, newpgen_file_without_scan_is_invalid_header) {
  input("1000:P:1:2:1\n3 10\n");
  g_search.kmin = 1;
  g_search.kmax = 9;
  g_search.nmin = 1;
  g_search.nmax = 20;
  make_rows();
  captured c = in_child([] { input_read_abcd(nullptr); });
  EXPECT_EQ(c.status, status_of(-140));
  EXPECT_EQ(c.out, "Opening file " + path + "\n");
  EXPECT_EQ(c.err, "Invalid header in input file `" + path + "'\n");
}

TEST_F(input_files_test, missing_file_ends_with_status_108) {
  std::string name = dir.file("missing.txt");
  g_search.input_file = name.c_str();
  const std::string error = name + ": No such file or directory\n";
  struct row {
    const char* what;
    std::function<void()> call;
    std::string out;
  };
  const row rows[] = {
      {"scan", [] { input_scan(); }, ""},
      {"ABCD reader", [] { input_read_abcd(nullptr); }, "Opening file " + name + "\n"},
      {"NewPGen reader", [] { input_read_newpgen(nullptr); }, ""},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    captured c = in_child(r.call);
    EXPECT_EQ(c.status, status_of(-108));
    EXPECT_EQ(c.out, r.out);
    EXPECT_EQ(c.err, error);
  }
}

// A read error after a good start: the file is the slave side of a pseudo
// terminal, which gives its data and then EIO once the master side closes.
TEST_F(input_files_test, read_errors_end_with_status_140) {
  struct row {
    const char* what;
    const char* content;
    std::function<void()> call;
    const char* out_end;
    const char* err; // before the name
  };
  const row rows[] = {
      {"scan", "ABCD 5*2^$a+1 [100]\n2\n", [] { input_scan(); }, "Scanning ABCD file...\n",
       "Error reading input file `"},
      {"ABCD reader", "ABCD 5*2^$a+1 [100]\n2\n", [] { input_read_abcd(nullptr); }, "\nError reading input file `",
       nullptr},
      {"NewPGen reader", "1000:P:1:2:1\n5 100\n", [] { input_read_newpgen(nullptr); }, "",
       "Error reading input file `"},
  };
  for (const row& r : rows) {
    SCOPED_TRACE(r.what);
    reset();
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) GTEST_SKIP() << "no pseudo terminals";
    std::string slave_name = ptsname(master);
    int slave = open(slave_name.c_str(), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    termios raw;
    tcgetattr(slave, &raw);
    cfmakeraw(&raw);
    tcsetattr(slave, TCSANOW, &raw);
    ASSERT_EQ(write(master, r.content, strlen(r.content)), static_cast<ssize_t>(strlen(r.content)));
    g_search.input_file = slave_name.c_str();
    g_search.kmin = g_search.kmax = 5;
    g_search.nmin = g_search.nmax = 100;
    make_rows();
    // Close the master once the child has taken the data from the terminal.
    auto hang_up = [&] {
      int waiting = 1;
      for (int i = 0; i < 2000 && waiting > 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (ioctl(slave, TIOCINQ, &waiting) != 0) break;
      }
      close(master);
      close(slave);
    };
    // The child must not hold the master open itself, or no hang-up comes.
    auto read_in_child = [&] {
      close(master);
      close(slave);
      r.call();
    };
    captured c = in_child(read_in_child, hang_up);
    EXPECT_EQ(c.status, status_of(-140));
    std::string expected_out_end = r.out_end + (r.err ? std::string() : slave_name + "'\n");
    EXPECT_TRUE(c.out.size() >= expected_out_end.size() &&
                c.out.compare(c.out.size() - expected_out_end.size(), std::string::npos, expected_out_end) == 0)
        << c.out;
    EXPECT_EQ(c.err, r.err ? std::string(r.err) + slave_name + "'\n" : std::string());
  }
}

} // namespace

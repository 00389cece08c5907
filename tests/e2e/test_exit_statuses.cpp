// The exit-status table of the guide (docs/guide.md) and of the man page
// (docs/korvane-cuda.h2m): both hold the same rows with the same texts, and
// each status the standalone program can give is provoked here by running
// its case, which must end with the row's shell status. (The BOINC build's
// own rows, -117 and -198, are not provoked here.)
#include <gtest/gtest.h>

#include <csignal>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

struct status_row {
  std::string status, shell, meaning;
  bool operator==(const status_row&) const = default;
};

std::string file_text(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

std::string trimmed(const std::string& s) {
  size_t a = s.find_first_not_of(' '), b = s.find_last_not_of(' ');
  return a == std::string::npos ? "" : s.substr(a, b - a + 1);
}

// The rows of the guide's table: the lines after "| status | shell | meaning |".
std::vector<status_row> guide_rows() {
  std::vector<status_row> rows;
  std::istringstream in(file_text(std::string(KV_SOURCE_DIR) + "/docs/guide.md"));
  std::string line;
  bool in_table = false;
  while (std::getline(in, line)) {
    if (line == "| status | shell | meaning |") {
      in_table = true;
      std::getline(in, line); // |---|---|---|
      continue;
    }
    if (!in_table) continue;
    if (line.empty() || line[0] != '|') break;
    std::vector<std::string> cells;
    size_t at = 1;
    for (size_t bar; (bar = line.find('|', at)) != std::string::npos; at = bar + 1)
      cells.push_back(trimmed(line.substr(at, bar - at)));
    if (cells.size() == 3) rows.push_back({cells[0], cells[1], cells[2]});
  }
  return rows;
}

// roff to plain text: "\-" is a minus, font changes go.
std::string plain(std::string text) {
  for (const char* code : {"\\fB", "\\fR", "\\fI"})
    for (size_t at = text.find(code); at != std::string::npos; at = text.find(code)) text.erase(at, 3);
  for (size_t at = text.find("\\-"); at != std::string::npos; at = text.find("\\-")) text.erase(at, 1);
  return text;
}

// The entries of the man page's EXIT STATUS section: ".TP", ".B STATUS
// (shell N)", then the text up to the next entry.
std::vector<status_row> man_rows() {
  std::vector<status_row> rows;
  std::istringstream in(file_text(std::string(KV_SOURCE_DIR) + "/docs/korvane-cuda.h2m"));
  std::string line;
  bool in_section = false;
  while (std::getline(in, line)) {
    if (line == "[EXIT STATUS]") {
      in_section = true;
      continue;
    }
    if (!in_section) continue;
    if (!line.empty() && line[0] == '[') break;
    if (line.rfind(".B ", 0) == 0 && line.find(" (shell ") != std::string::npos) {
      const size_t open = line.find(" (shell ");
      rows.push_back({plain(line.substr(3, open - 3)), line.substr(open + 8, line.size() - open - 9), ""});
    } else if (!rows.empty() && !line.empty() && line != ".TP") {
      std::string& m = rows.back().meaning;
      m += (m.empty() ? "" : " ") + plain(line);
    }
  }
  return rows;
}

TEST(ExitStatuses, GuideAndManPageHoldTheSameTable) {
  const std::vector<status_row> guide = guide_rows(), man = man_rows();
  ASSERT_GE(guide.size(), 10u);
  EXPECT_EQ(guide.size(), man.size());
  for (size_t i = 0; i < guide.size() && i < man.size(); ++i) {
    SCOPED_TRACE("row " + std::to_string(i));
    EXPECT_EQ(guide[i].status, man[i].status);
    EXPECT_EQ(guide[i].shell, man[i].shell);
    EXPECT_EQ(guide[i].meaning, man[i].meaning);
    // The shell column is the status as the shell sees it.
    if (guide[i].status.find_first_not_of("-0123456789") == std::string::npos) {
      EXPECT_EQ(std::stoi(guide[i].shell), std::stoi(guide[i].status) & 0xff);
    }
  }
}

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

struct status_case {
  const char* what;
  std::vector<std::string> args;
  std::vector<std::string> env;
  std::string status;               // the table's status column
  std::map<std::string, std::string> files; // written into the directory first
  int signal = 0;                   // sent once "Sieve started" is seen
};

// A checkpoint of a Riesel job of the same -p text, valid for the run below.
std::string riesel_checkpoint() {
  const unsigned long long pmin = 1000000000000ull, p = 1000000000001ull;
  const unsigned long long checksum = pmin + p + 0 + 0;
  return "pmin=" + std::to_string(pmin) + ",p=" + std::to_string(p) + ",count=0,sum=0x0000000000000000,checksum=0x" +
         [&] {
           char hex[17];
           snprintf(hex, sizeof hex, "%016llx", checksum);
           return std::string(hex);
         }() +
         "\nnmin=64,nmax=200,factor_count=0\njob=k*2^n-1,kmin=1,kmax=1001,nmin=64,nmax=200,modulus=2,modshift=1\n";
}

TEST(ExitStatuses, EachStatusOfTheTableIsTheRunsOwn) {
  const std::vector<std::string> range = {"-k", "1", "-K", "1001", "-n", "64", "-N", "200", "-q"};
  const std::vector<std::string> small = std::vector<std::string>{"-p", "1e12", "-P", "1000001e6"} + range;
  const std::vector<std::string> long_run = std::vector<std::string>{"-p", "1e12", "-P", "2e12"} + range;
  const status_case cases[] = {
      {"complete", small, {}, "0", {}},
      {"help", {"-h"}, {}, "0", {}},
      {"version", {"--version"}, {}, "0", {}},
      {"bad option value", {"-p", "2"}, {}, "1", {}},
      {"kvconfig.txt line", {}, {}, "1", {{"kvconfig.txt", "rep 30\n"}}},
      {"argument that is no option", small + std::vector<std::string>{"terms.abcd"}, {}, "1", {}},
      {"pmax not above pmin", std::vector<std::string>{"-p", "1e12", "-P", "1e12"} + range, {}, "1", {}},
      {"another job's checkpoint", small, {}, "1", {{"kvcheck1e12.txt", riesel_checkpoint()}}},
      {"no worker could work", small + std::vector<std::string>{"-d", "1", {}}, {}, "1", {}},
      {"factors that could not be written", {"-p", "4368190833", "-P", "4368194833", "-k", "1", "-K", "1", "-n",
                                              "1000", "-N", "50000", "-q", "-f", "/dev/full"},
       {}, "3", {}},
      {"factors file", small + std::vector<std::string>{"-f", "no/such/dir/f.txt"}, {}, "-108", {}},
      {"input file missing", {"-p", "1e12", "-P", "1000001e6", "-i", "missing.txt"}, {}, "-108", {}},
      {"invalid input file", {"-p", "1e12", "-P", "1000001e6", "-i", "bad.txt"}, {}, "-140",
       {{"bad.txt", "no header\n"}}},
      {"failed device self-test", {"-p", "4368190833", "-P", "4368194833", "-k", "1", "-K", "1", "-n", "1000",
                                   "-N", "50000", "-q"},
       {"KV_HOST_TEST_FAULT=d_check_more_ns_32_fermi"}, "-150", {}},
      {"no range", {}, {}, "-178", {}},
      {"kmax >= pmin", std::vector<std::string>{"-p", "1e12", "-k", "1", "-K", "1e12", "-N", "200"}, {}, "-178", {}},
      {"empty n range", std::vector<std::string>{"-p", "1e12", "-k", "1", "-K", "1001", "-n", "200", "-N", "200"}, {},
       "-178", {}},
      {"pmin at most 2^32", std::vector<std::string>{"-p", "4294967296", "-P", "4295967296"} + range, {}, "-178", {}},
      {"SIGINT", long_run, {}, "SIGINT", {}, SIGINT},
      {"SIGTERM", long_run, {}, "SIGTERM", {}, SIGTERM},
  };
  std::map<std::string, std::string> shell_of;
  for (const status_row& r : guide_rows()) shell_of[r.status] = r.shell;
  for (const status_case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(shell_of.count(c.status), 1u) << c.status << " is not in the table";
    temp_dir dir;
    for (const auto& [name, content] : c.files) dir.write(name, content);
    run_options o;
    o.cwd = dir.path;
    o.env = c.env;
    o.timeout_s = 120;
    if (c.signal) {
      o.signal = c.signal;
      o.after_text = "Sieve started";
      o.delay_s = 0.5;
    }
    run_result r = run_program(KV_PROGRAM, c.args, o);
    if (c.status == "-150" && r.err.find("CPU host backend") == std::string::npos) continue; // a real GPU
    EXPECT_EQ(r.shell_status(), std::stoi(shell_of[c.status])) << r.err;
  }
}

} // namespace

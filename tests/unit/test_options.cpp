// The driver's option handler, command line and configuration file: each
// driver option's accepted and rejected values, the priority words, the
// pmin text, getopt_long's abbreviations, and the file's line rules with the
// exact message and exit status of every rejection.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/options.h"
#include "search/search_hooks.h"
#include "driver/run_state.h"
#include "tests/support/process.h"

namespace {

using ::testing::ExitedWithCode;

// Every test starts from the built-in defaults.
class options_test : public ::testing::Test {
protected:
  void SetUp() override { reset_config(); }
  void TearDown() override { reset_config(); }
  static void reset_config() {
    free(g_config.pmin_text);
    g_config = run_config{};
  }
};

// argv for getopt_long, which permutes it: owned, writable copies.
struct arg_list {
  explicit arg_list(std::vector<std::string> args) : text(std::move(args)) {
    text.insert(text.begin(), "korvane-cuda");
    for (std::string& s : text) pointers.push_back(s.data());
    pointers.push_back(nullptr);
  }
  int argc() const { return static_cast<int>(text.size()); }
  char** argv() { return pointers.data(); }
  std::vector<std::string> text;
  std::vector<char*> pointers;
};

int parse(std::vector<std::string> args) {
  arg_list list(std::move(args));
  return parse_command_line(list.argc(), list.argv());
}

// ---- the option table ------------------------------------------------------

TEST(option_table, rows_match_the_short_option_string) {
  static const char* const names[] = {
      "pmin", "pmax", "qmax", "blocksize", "chunksize", "blocks", "checkpoint", "report",
      "nthreads", "priority", "help", "version", "quiet", "cputhreads", "kmin", "kmax", "modulus", "modshift",
      "nmin", "nmax", "input", "factors", "device", "bitsatatime", "mthreads", "riesel", "backend", "list-devices",
      "spf-target", "fps-target", "rate-minutes", "test-clock", "output-terms", "memory"};
  size_t row = 0;
  for (; option_table[row].name != nullptr; ++row) {
    const struct option& o = option_table[row];
    ASSERT_LT(row, std::size(names));
    EXPECT_STREQ(o.name, names[row]);
    EXPECT_EQ(o.flag, nullptr) << o.name;
    if (o.val == key_blocks) {
      EXPECT_EQ(o.has_arg, required_argument);
      continue;
    }
    if (o.val == key_version || o.val == search_key_list_devices) {
      EXPECT_EQ(o.has_arg, no_argument);
      continue;
    }
    // --backend, the rate targets and --output-terms have long names only.
    if (o.val >= 256) {
      EXPECT_EQ(o.has_arg, required_argument) << o.name;
      continue;
    }
    // The short letter exists, with a colon exactly when an argument is required.
    const char* at = strchr(short_options, o.val);
    ASSERT_NE(at, nullptr) << o.name;
    EXPECT_EQ(at[1] == ':', o.has_arg == required_argument) << o.name;
  }
  EXPECT_EQ(row, std::size(names));
  EXPECT_STREQ(short_options, "p:P:Q:B:C:c:r:t:z:qhT:k:K:n:N:i:f:b:d:m:M:s:R");
}

// ---- apply_option ----------------------------------------------------------

struct apply_case {
  int key;
  const char* text;
  int rc;
  uint64_t stored; // the field after a success
};

std::ostream& operator<<(std::ostream& os, const apply_case& c) {
  os << "key ";
  if (c.key < 256) os << '\'' << static_cast<char>(c.key) << '\'';
  else os << c.key;
  return os << " text \"" << c.text << "\"";
}

uint64_t driver_field(int key) {
  switch (key) {
  case 'p': return g_config.pmin;
  case 'P': return g_config.pmax;
  case 'Q': return g_config.qmax;
  case 'B': return g_config.blocksize;
  case 'C': return g_config.chunksize;
  case key_blocks: return g_config.blocks;
  case 'c': return g_config.checkpoint;
  case 'r': return g_config.report;
  case 't': return static_cast<uint64_t>(g_config.nthreads);
  case 'z': return g_config.priority;
  case 'T': return g_config.cputhreads;
  case key_memory: return g_config.memory_cap;
  }
  ADD_FAILURE() << "no field for key " << key;
  return 0;
}

const apply_case apply_cases[] = {
    {'p', "3", 0, 3},
    {'p', "1e12", 0, 1000000000000ull},
    {'p', "4611686018427387903", 0, 4611686018427387903ull},
    {'p', "2", -2, 0},
    {'p', "4611686018427387904", -2, 0},
    {'p', "1e12x", -1, 0},
    {'P', "4", 0, 4},
    {'P', "1b62", 0, 4611686018427387904ull},
    {'P', "4611686018427387905", -2, 0},
    {'P', "3", -2, 0},
    {'P', "2^62", -1, 0},
    {'Q', "1b31", 0, 2147483648u},
    {'Q', "3", 0, 3},
    {'Q', "1b32", -2, 0},
    {'Q', "2", -2, 0},
    {'B', "8k", 0, 8192},
    {'B', "2K", 0, 2000}, // no power-of-two rule
    {'B', "128m", 0, 134217728},
    {'B', "1K", -2, 0},
    {'B', "129m", -2, 0},
    {'C', "16", 0, 16},
    {'C', "512k", 0, 524288},
    {'C', "15", -2, 0},
    {'C', "513k", -2, 0},
    {key_blocks, "2", 0, 2},
    {key_blocks, "4", 0, 4},
    {key_blocks, "5", -2, 0},
    {key_blocks, "1", -2, 0},
    {'c', "0", 0, 0}, // no periodic checkpoint
    {'c', "4294967295", 0, 4294967295u},
    {'c', "4294967296", -2, 0},
    {'c', "", -1, 0}, // an empty value must not turn checkpoints off
    {'r', "0", 0, 0},
    {'r', "1e3", 0, 1000},
    {'r', "-1", -2, 0},
    {'t', "1", 0, 1},
    {'t', "32", 0, 32},
    {'t', "0", -2, 0},
    {'t', "33", -2, 0},
    {'t', "two", -1, 0},
    {'z', "idle", 0, 20},
    {'z', "low", 0, 11},
    {'z', "normal", 0, 1},
    {'z', "none", 0, 0},
    {'z', "0", 0, 1}, // nice value + 1
    {'z', "19", 0, 20},
    {'z', "20", -2, 0},
    {'z', "Idle", -1, 0}, // the words are case-sensitive
    {'z', "", -1, 0},
    {'T', "1", 0, 1},
    {'T', "1024", 0, 1024}, // the most CPUs an affinity mask holds
    {'T', "1k", 0, 1024},
    {'T', "0", -2, 0},
    {'T', "1025", -2, 0},
    {'T', "-1", -2, 0},
    {'T', "4x", -1, 0},
    {'T', "", -1, 0},
    // --memory: the number syntax, K M G decimal and k m g binary.
    {key_memory, "1G", 0, 1000000000ull},
    {key_memory, "1g", 0, uint64_t{1} << 30},
    {key_memory, "512M", 0, 512000000ull},
    {key_memory, "1b40", 0, uint64_t{1} << 40},
    {key_memory, "0", -2, 0},
    {key_memory, "1X", -1, 0},
};

TEST_F(options_test, driver_options_store_or_reject) {
  for (const apply_case& c : apply_cases) {
    reset_config();
    g_config.priority = 7; // so that "none" is seen to store 0
    uint64_t before = driver_field(c.key);
    int rc = apply_option(c.key, c.text, nullptr);
    EXPECT_EQ(rc, c.rc) << c;
    EXPECT_EQ(driver_field(c.key), rc == 0 ? c.stored : before) << c;
  }
}

TEST_F(options_test, pmin_keeps_the_text_as_typed) {
  ASSERT_EQ(apply_option('p', "1e12", nullptr), 0);
  EXPECT_STREQ(g_config.pmin_text, "1e12");
  char from_file[] = "1000000000000";
  ASSERT_EQ(apply_option('p', from_file, config_file_name), 0);
  strcpy(from_file, "garbage");       // the file's line buffer is reused
  EXPECT_STREQ(g_config.pmin_text, "1000000000000");
  EXPECT_EQ(g_config.pmin, 1000000000000ull);
}

TEST_F(options_test, flags_unknown_keys_and_search_keys) {
  EXPECT_EQ(apply_option('h', nullptr, nullptr), 0);
  EXPECT_EQ(apply_option('q', nullptr, nullptr), 0);
  EXPECT_TRUE(g_config.help);
  EXPECT_TRUE(g_config.quiet);
  EXPECT_EQ(apply_option('?', nullptr, nullptr), -3);
  // Keys that are not the driver's go to the search layer, result and all.
  EXPECT_EQ(apply_option('k', "5", nullptr), 0);
  EXPECT_EQ(apply_option('k', "5x", nullptr), -1);
  EXPECT_EQ(apply_option('R', nullptr, nullptr), 0);
}

// ---- the command line --------------------------------------------------------

TEST_F(options_test, command_line_forms) {
  EXPECT_EQ(parse({"--rep=30", "-c", "0", "--pmax", "5e12", "--blocks=3", "-q"}), 5);
  EXPECT_EQ(g_config.report, 30u);     // unique prefix of report
  EXPECT_EQ(g_config.checkpoint, 0u);
  EXPECT_EQ(g_config.pmax, 5000000000000ull);
  EXPECT_EQ(g_config.blocks, 3u);
  EXPECT_TRUE(g_config.quiet);

  // A lone -- ends the options; what follows is not applied but refused
  // (stray arguments: command_line_rejections_exit_1).
  reset_config();
  EXPECT_EQ(parse({"-r", "10", "--"}), 1);
  EXPECT_EQ(g_config.report, 10u);

  // The last of repeated options wins; -p1e12 is one argument.
  reset_config();
  EXPECT_EQ(parse({"-p", "5", "-p1e12"}), 2);
  EXPECT_EQ(g_config.pmin, 1000000000000ull);
  EXPECT_STREQ(g_config.pmin_text, "1e12");
}

struct reject_case {
  std::vector<std::string> args;
  const char* message; // a regular expression on standard error
};

TEST_F(options_test, command_line_rejections_exit_1) {
  const reject_case cases[] = {
      {{"-p", "2"}, "^korvane-cuda: out of range argument -p 2\n$"},
      // An argument that is no option (a file name without its -i), also
      // after a lone --, which ends the options: refused, never ignored.
      {{"--rep=30", "stray", "--blocks=3"},
       "^korvane-cuda: unexpected argument `stray': every value follows its option \\(such as -i FILE\\)\n$"},
      {{"-r", "10", "--", "-r", "2"},
       "^korvane-cuda: unexpected argument `-r': every value follows its option \\(such as -i FILE\\)\n$"},
      {{"--pmin=2"}, "^korvane-cuda: out of range argument --pmin 2\n$"},
      {{"--pmi", "2"}, "^korvane-cuda: out of range argument --pmin 2\n$"},
      {{"-B", "1.5k"}, "^korvane-cuda: invalid argument -B 1.5k\n$"},
      {{"--blocks=5"}, "^korvane-cuda: out of range argument --blocks 5\n$"},
      {{"--priority=Idle"}, "^korvane-cuda: invalid argument --priority Idle\n$"},
      {{"-t", "33"}, "^korvane-cuda: out of range argument -t 33\n$"},
      {{"--bloc=3"}, "ambiguous"},
      {{"--nosuch"}, "nosuch"},
      {{"-x"}, "x"},
      {{"-p"}, "requires an argument"},
      {{"--quiet=yes"}, "quiet"},
      {{"--kmin=5x"}, "^korvane-cuda: invalid argument --kmin 5x\n$"},
  };
  for (const reject_case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EXIT(parse(c.args), ExitedWithCode(1), c.message);
  }
}

// The help goes to standard output; death tests match standard error only.
void parse_with_stdout_on_stderr(std::vector<std::string> args) {
  fflush(stdout);
  dup2(STDERR_FILENO, STDOUT_FILENO);
  parse(std::move(args));
}

TEST_F(options_test, help_exits_0) {
  EXPECT_EXIT(parse_with_stdout_on_stderr({"-h", "-p", "3"}), ExitedWithCode(0),
              "-r --report=N      Report status every N seconds \\(default N=60\\)\n"
              "-t --nthreads=N    Start N threads on N GPUs \\(default N=1\\)\n");
  // A bad value anywhere still ends the parse before the help.
  EXPECT_EXIT(parse({"-h", "-p", "2"}), ExitedWithCode(1), "out of range argument -p 2");
}

// --version (or a unique prefix of it) ends the parse with status 0 and adds
// nothing to the version line already printed; -h still wins, and a bad value
// still ends with status 1.
TEST_F(options_test, version_exits_0_after_the_whole_command_line) {
  EXPECT_EXIT(parse_with_stdout_on_stderr({"--version", "-p", "3"}), ExitedWithCode(0), "^$");
  EXPECT_EXIT(parse_with_stdout_on_stderr({"-q", "--vers"}), ExitedWithCode(0), "^$");
  EXPECT_EXIT(parse_with_stdout_on_stderr({"--version", "-h"}), ExitedWithCode(0),
              "-h --help          Print this help\n");
  EXPECT_EXIT(parse({"--version", "-p", "2"}), ExitedWithCode(1), "out of range argument -p 2");
  EXPECT_EXIT(parse({"--version=1"}), ExitedWithCode(1), "version");
  EXPECT_EQ(apply_option(key_version, nullptr, nullptr), 0);
  EXPECT_TRUE(g_config.version);
}

// ---- the configuration file --------------------------------------------------

// Runs each test in its own empty directory, where kvconfig.txt is looked for.
class config_file_test : public options_test {
protected:
  void SetUp() override {
    options_test::SetUp();
    ASSERT_NE(getcwd(saved_cwd, sizeof saved_cwd), nullptr);
    ASSERT_EQ(chdir(dir.path.c_str()), 0);
  }
  void TearDown() override {
    EXPECT_EQ(chdir(saved_cwd), 0);
    options_test::TearDown();
  }
  void write_config(const std::string& content) { dir.write(config_file_name, content); }
  temp_dir dir;
  char saved_cwd[4096] = {};
};

TEST_F(config_file_test, absent_or_only_comments_applies_nothing) {
  EXPECT_EQ(read_config_file(), 0);
  write_config("# a comment\n\n   \n\t# indented comment\n#pmin 2\n");
  EXPECT_EQ(read_config_file(), 0);
  EXPECT_EQ(g_config.pmin, 0u);
  EXPECT_EQ(g_config.pmin_text, nullptr);
}

TEST_F(config_file_test, separators_and_trailing_tokens) {
  write_config("pmin=1000000000000\n"
               "pmax 5e12 # note\n"
               "  report = 10\r\n"
               "checkpoint\t\v0\n"
               "quiet\n"
               "riesel\n"
               "kmin=3"); // no final newline
  EXPECT_EQ(read_config_file(), 7);
  EXPECT_EQ(g_config.pmin, 1000000000000ull);
  EXPECT_STREQ(g_config.pmin_text, "1000000000000");
  EXPECT_EQ(g_config.pmax, 5000000000000ull);
  EXPECT_EQ(g_config.report, 10u);
  EXPECT_EQ(g_config.checkpoint, 0u);
  EXPECT_TRUE(g_config.quiet);
}

TEST_F(config_file_test, command_line_overrides_the_file) {
  write_config("report 10\npmin 7\n");
  read_config_file();
  parse({"-r", "20"});
  EXPECT_EQ(g_config.report, 20u);
  EXPECT_EQ(g_config.pmin, 7u);
  EXPECT_STREQ(g_config.pmin_text, "7");
}

TEST_F(config_file_test, long_lines_come_in_127_character_pieces) {
  // A 127-character comment fills the buffer; the rest of the line is a
  // piece of its own and here names a valid option.
  write_config("#" + std::string(126, 'x') + "quiet\n");
  EXPECT_EQ(read_config_file(), 1);
  EXPECT_TRUE(g_config.quiet);

  // Exactly 127 characters and a newline: the newline alone is a blank piece.
  reset_config();
  write_config("#" + std::string(126, 'x') + "\nreport 5\n");
  EXPECT_EQ(read_config_file(), 1);
  EXPECT_EQ(g_config.report, 5u);
}

struct config_reject_case {
  std::string content;
  const char* message;
};

TEST_F(config_file_test, rejections_name_the_file_and_exit_1) {
  const config_reject_case cases[] = {
      {"rep 30\n", "^kvconfig\\.txt: unrecognised option `rep'\n$"},
      {"PMIN 5\n", "^kvconfig\\.txt: unrecognised option `PMIN'\n$"},
      {"p 5\n", "^kvconfig\\.txt: unrecognised option `p'\n$"},
      {"--pmin 5\n", "^kvconfig\\.txt: unrecognised option `--pmin'\n$"},
      {"pmax #5e12\n", "^kvconfig\\.txt: invalid argument pmax #5e12\n$"},
      {"pmin 2\n", "^kvconfig\\.txt: out of range argument pmin 2\n$"},
      {"priority Idle\n", "^kvconfig\\.txt: invalid argument priority Idle\n$"},
      {"nthreads 33\n", "^kvconfig\\.txt: out of range argument nthreads 33\n$"},
      {"blocks=5\n", "^kvconfig\\.txt: out of range argument blocks 5\n$"},
      {"quiet yes\n", "^kvconfig\\.txt: option `quiet' doesn't allow an argument\n$"},
      {"pmin\n", "^kvconfig\\.txt: option `pmin' requires an argument\n$"},
      {"pmin =\n", "^kvconfig\\.txt: option `pmin' requires an argument\n$"},
      {"kmin 5x\n", "^kvconfig\\.txt: invalid argument kmin 5x\n$"},
      // A good line first: the error still ends the process.
      {"report 5\nblocksize 1K\n", "^kvconfig\\.txt: out of range argument blocksize 1K\n$"},
      // The tail of a 200-character comment is read as an option name.
      {"#" + std::string(126, 'x') + std::string(73, 'y') + "\n",
       "^kvconfig\\.txt: unrecognised option `y{73}'\n$"},
  };
  for (const config_reject_case& c : cases) {
    SCOPED_TRACE(c.content);
    write_config(c.content);
    EXPECT_EXIT(read_config_file(), ExitedWithCode(1), c.message);
  }
}

TEST_F(config_file_test, help_in_the_file_prints_help_after_the_command_line) {
  write_config("help\n");
  EXPECT_EQ(read_config_file(), 1);
  EXPECT_TRUE(g_config.help);
  EXPECT_EXIT(parse_with_stdout_on_stderr({"-r", "5"}), ExitedWithCode(0),
              "-h --help          Print this help\n");
  // The command line is still checked first.
  EXPECT_EXIT(parse({"-r", "x"}), ExitedWithCode(1), "invalid argument -r x");
}

} // namespace

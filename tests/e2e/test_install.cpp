// cmake --install of the build tree into a temporary prefix: the programs in
// P/bin, runnable from there, and (when help2man was found) one man page per
// program in P/share/man/man1 whose text, as man renders it, holds every
// option line of that program's -h, --version, and the sections on files,
// exit statuses and signals.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

const std::string banner = "korvane version cuda-0.2.3b (testing)\n";

run_options in_dir(const temp_dir& dir) {
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = 120;
  return o;
}

bool is_executable(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && access(path.c_str(), X_OK) == 0;
}

// Runs of white space as one space: man justifies its lines.
std::string squeezed(const std::string& text) {
  std::string out;
  for (char c : text) {
    bool space = c == ' ' || c == '\n' || c == '\t';
    if (space && (out.empty() || out.back() == ' ')) continue;
    out += space ? ' ' : c;
  }
  return out;
}

// The page as man shows it: plain text, no hyphenation or justification, lines
// long enough for every help line.
std::string rendered(const std::string& page, const temp_dir& dir) {
  run_options o = in_dir(dir);
  o.env = {"MANWIDTH=250", "LC_ALL=C", "MANPAGER=cat", "PAGER=cat"};
  run_result r = run_program("/usr/bin/man", {"--nh", "--nj", "-l", page}, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return r.out;
}

// Every option line of -h ("-p --pmin=P0       Sieve start: ...") as the
// page shows it: the tag, then the description.
void expect_help_in_page(const std::string& help, const std::string& text) {
  const std::string page = squeezed(text);
  int options = 0;
  for (const std::string& line : split_lines(help)) {
    if (line.find("--") == std::string::npos) continue; // the version line
    ++options;
    size_t gap = line.find("  ", line.find_first_not_of(' '));
    std::string tag = line.substr(0, gap), description = gap == std::string::npos ? "" : line.substr(gap);
    EXPECT_NE(page.find(squeezed(tag)), std::string::npos) << tag;
    if (!squeezed(description).empty() && squeezed(description) != " ") {
      EXPECT_NE(page.find(squeezed(description)), std::string::npos) << line;
    }
  }
  EXPECT_GT(options, 20) << help;
}

TEST(install, programs_and_man_pages_into_a_prefix) {
  temp_dir prefix, work;
  run_result r = run_program(KV_CMAKE, {"--install", KV_BUILD_DIR, "--prefix", prefix.path}, in_dir(work));
  ASSERT_EQ(r.exit_code, 0) << r.out << r.err;

  std::vector<std::string> programs = {"korvane-cuda"};
#ifdef KV_BOINC_PROGRAM
  programs.push_back("korvane-cuda-boinc");
#endif
  for (const std::string& name : programs) {
    SCOPED_TRACE(name);
    const std::string installed = prefix.file("bin/" + name);
    ASSERT_TRUE(is_executable(installed));
    temp_dir run_dir;
    run_result version = run_program(installed, {"--version"}, in_dir(run_dir));
    EXPECT_EQ(version.exit_code, 0);
    EXPECT_EQ(version.out, banner);
    run_result help = run_program(installed, {"-h"}, in_dir(run_dir));
    EXPECT_EQ(help.exit_code, 0);
    EXPECT_EQ(help.out.rfind(banner, 0), 0u) << help.out;

    const std::string page = prefix.file("share/man/man1/" + name + ".1");
    if (KV_MAN_PAGE_COUNT == 0) {
      EXPECT_FALSE(prefix.exists("share/man/man1/" + name + ".1"));
      continue;
    }
    ASSERT_TRUE(prefix.exists("share/man/man1/" + name + ".1"));
    if (access("/usr/bin/man", X_OK) != 0) {
      ADD_FAILURE() << "man (man-db) is missing: scripts/setup.sh installs it";
      continue;
    }
    std::string text = rendered(page, run_dir);
    EXPECT_NE(text.find(name + " - factor sieve for k*2^n+1 and k*2^n-1"), std::string::npos) << text;
    expect_help_in_page(help.out, text);
    // The footer, whole: the program and its version word, then the date.
    EXPECT_EQ(text.find("korvane version cuda"), std::string::npos) << text;
    EXPECT_NE(text.find("\n" + name + " cuda-0.2.3b "), std::string::npos) << "the footer:\n" << text;
    for (const char* wanted : {"OPTIONS", "--version", "FILES", "kvfactors.txt", "kvcheckPMIN.txt",
                               "kvconfig.txt", "EXIT STATUS", "-178", "SIGNALS", "SIGTERM", "EXAMPLES"})
      EXPECT_NE(text.find(wanted), std::string::npos) << wanted << " in\n" << text;
    EXPECT_EQ(text.find("--nthreads") != std::string::npos, name == "korvane-cuda") << text;
  }
  EXPECT_EQ(prefix.exists("share/man/man1/korvane-cuda.1"), KV_MAN_PAGE_COUNT > 0);

  // korvane-verify is installed beside them, with the same version line and
  // a man page of its own.
  const std::string verify = prefix.file("bin/korvane-verify");
  ASSERT_TRUE(is_executable(verify));
  temp_dir run_dir;
  run_result help = run_program(verify, {"-h"}, in_dir(run_dir));
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.out.rfind("Usage: korvane-verify", 0), 0u) << help.out;
  run_result version = run_program(verify, {"--version"}, in_dir(run_dir));
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, banner);
  const std::string page = prefix.file("share/man/man1/korvane-verify.1");
  EXPECT_EQ(prefix.exists("share/man/man1/korvane-verify.1"), KV_MAN_PAGE_COUNT > 0);
  if (KV_MAN_PAGE_COUNT > 0 && access("/usr/bin/man", X_OK) == 0) {
    const std::string text = rendered(page, run_dir);
    EXPECT_NE(text.find("korvane-verify - check and compare factors files of korvane-cuda"), std::string::npos)
        << text;
    for (const char* wanted : {"SYNOPSIS", "--compare A B", "--nonempty", "--version", "EXIT STATUS",
                               "korvane-cuda(1)", "\nkorvane-verify cuda-0.2.3b "})
      EXPECT_NE(text.find(wanted), std::string::npos) << wanted << " in\n" << text;
  }
}

} // namespace

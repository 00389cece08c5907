// Another job's checkpoint in the run's directory: two jobs with the same
// pmin text share the checkpoint name. A run of another form, k range or
// input file is refused with status 1 before it sieves, with both jobs
// named, and leaves that checkpoint and the factors file byte for byte as
// they were; both builds. The same job resumes from it, and a checkpoint of
// the two-line layout (no job line) is read as before.
#include <gtest/gtest.h>

#include <csignal>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

const std::string checkpoint = "kvcheck1e12.txt";
const std::vector<std::string> proth = {"-p", "1e12", "-P", "1030e9", "-k", "1", "-K",
                                        "10001", "-n", "64", "-N", "2000", "-q"};
const std::string abcd = "ABCD 3*2^$a+1 [64]\n2\n10\nABCD 5*2^$a+1 [70]\n1\n8\n";

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

run_result run_in(const temp_dir& dir, const std::vector<std::string>& args,
                  const std::string& program = KV_PROGRAM) {
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = 120;
  return run_program(program, args, o);
}

// Job A stopped by SIGTERM a second into its range: its checkpoint (with
// the job line) and its factors file stay in dir.
void stop_job_a(const temp_dir& dir, const std::vector<std::string>& args) {
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = 120;
  o.signal = SIGTERM;
  o.after_text = "Sieve started";
  o.delay_s = 1.0;
  run_result r = run_program(KV_PROGRAM, args, o);
  ASSERT_EQ(r.term_signal, SIGTERM) << r.err;
  ASSERT_NE(r.err.find("Sieve incomplete"), std::string::npos) << r.err;
  ASSERT_NE(dir.read(checkpoint).find("\njob=k*2^n+1,"), std::string::npos) << dir.read(checkpoint);
}

// Copies A's files into a directory of the case's own.
void copy_files(const temp_dir& from, const temp_dir& to) {
  for (const std::string& name : from.list()) to.write(name, from.read(name));
}

struct refusal_case {
  const char* what;
  std::vector<std::string> args;
  std::string stored_job, this_job; // the two job lines of the message
  std::string edit_name, edit_content; // a file rewritten before the run ("" for none)
};

void expect_refused(const temp_dir& a, const refusal_case& c, const std::string& program, bool boinc) {
  SCOPED_TRACE(std::string(c.what) + (boinc ? " (BOINC build)" : ""));
  temp_dir dir;
  copy_files(a, dir);
  if (!c.edit_name.empty()) dir.write(c.edit_name, c.edit_content);
  const std::string before_checkpoint = dir.read(checkpoint), before_factors = dir.read("kvfactors.txt");
  run_result r = run_in(dir, c.args, program);
  EXPECT_EQ(r.shell_status(), 1);
  // The BOINC library sends standard error to stderr.txt.
  const std::string err = boinc ? dir.read("stderr.txt") : r.err;
  const std::string message = "The checkpoint's job: " + c.stored_job + "\nThis run's job:       " + c.this_job +
                              "\nRefusing the checkpoint " + checkpoint +
                              " of another job; it is left as it is. Run this job in another directory, or "
                              "remove " + checkpoint + " to start this job afresh.\n";
  EXPECT_NE(err.find(message), std::string::npos) << err;
  EXPECT_EQ(err.find("Resuming"), std::string::npos) << err;
  EXPECT_EQ(dir.read(checkpoint), before_checkpoint);
  EXPECT_EQ(dir.read("kvfactors.txt"), before_factors);
  EXPECT_FALSE(dir.exists(checkpoint + ".tmp"));
}

TEST(OtherJob, RieselRunRefusesTheProthCheckpoint) {
  temp_dir a;
  stop_job_a(a, proth + std::vector<std::string>{"-c", "1"});
  const std::string job = "k*2^n+1 with 1 <= k <= 10001, 64 <= n < 2000, k = 1 mod 2, no input file";
  const refusal_case cases[] = {
      {"another form", proth + std::vector<std::string>{"-R"}, job,
       "k*2^n-1 with 1 <= k <= 10001, 64 <= n < 2000, k = 1 mod 2, no input file", "", ""},
      {"another kmax", {"-p", "1e12", "-P", "1030e9", "-k", "1", "-K", "20001", "-n", "64", "-N", "2000", "-q"},
       job, "k*2^n+1 with 1 <= k <= 20001, 64 <= n < 2000, k = 1 mod 2, no input file", "", ""},
      {"another nmax", {"-p", "1e12", "-P", "1030e9", "-k", "1", "-K", "10001", "-n", "64", "-N", "3000", "-q"},
       job, "k*2^n+1 with 1 <= k <= 10001, 64 <= n < 3000, k = 1 mod 2, no input file", "", ""},
      {"another modulus", proth + std::vector<std::string>{"-M", "4"}, job,
       "k*2^n+1 with 1 <= k <= 10001, 64 <= n < 2000, k = 1 mod 4, no input file", "", ""},
      // A pmax at or below the checkpoint's position makes it no valid start
      // for this run; it is another job's all the same, and must not be
      // ignored and then overwritten or deleted.
      {"another form, a pmax below the position",
       {"-R", "-p", "1e12", "-P", "1000000001000", "-k", "1", "-K", "10001", "-n", "64", "-N", "2000", "-q"}, job,
       "k*2^n-1 with 1 <= k <= 10001, 64 <= n < 2000, k = 1 mod 2, no input file", "", ""},
  };
  for (const refusal_case& c : cases) expect_refused(a, c, KV_PROGRAM, false);
#ifdef KV_BOINC_PROGRAM
  for (const refusal_case& c : cases) expect_refused(a, c, KV_BOINC_PROGRAM, true);
#endif
}

TEST(OtherJob, RunOfAnotherInputFileRefusesTheCheckpoint) {
  temp_dir a;
  a.write("t.abcd", abcd);
  const std::vector<std::string> args = {"-p", "1e12", "-P", "1030e9", "-i", "t.abcd", "-q", "-c", "1"};
  stop_job_a(a, args);
  const std::string stored = a.read(checkpoint);
  const size_t at = stored.find(",input_hash=0x");
  ASSERT_NE(at, std::string::npos) << stored;
  const std::string hash = stored.substr(at + 14, 16);
  const std::string range = "k*2^n+1 with 3 <= k <= 5, 64 <= n < 80, k = 1 mod 2, input file ";
  const std::string job = range + "`t.abcd' (" + std::to_string(abcd.size()) + " bytes, hash 0x" + hash + ")";
  // The same terms in another order: the same size and ranges, other bytes.
  const std::string reordered = "ABCD 5*2^$a+1 [70]\n1\n8\nABCD 3*2^$a+1 [64]\n2\n10\n";
  const refusal_case cases[] = {
      {"another name", {"-p", "1e12", "-P", "1030e9", "-i", "u.abcd", "-q"}, job,
       range + "`u.abcd' (" + std::to_string(abcd.size()) + " bytes, hash 0x" + hash + ")", "u.abcd", abcd},
      {"another size", {"-p", "1e12", "-P", "1030e9", "-i", "t.abcd", "-q"}, job,
       range + "`t.abcd' (" + std::to_string(abcd.size() + 2) + " bytes, hash 0x", "t.abcd", abcd + "0\n"},
      {"other bytes", {"-p", "1e12", "-P", "1030e9", "-i", "t.abcd", "-q"}, job,
       range + "`t.abcd' (" + std::to_string(abcd.size()) + " bytes, hash 0x", "t.abcd", reordered},
  };
  for (refusal_case c : cases) {
    // The new file's hash is not known here: match the message up to it.
    if (c.this_job.back() == 'x') {
      temp_dir dir;
      copy_files(a, dir);
      dir.write(c.edit_name, c.edit_content);
      run_result r = run_in(dir, c.args);
      SCOPED_TRACE(c.what);
      EXPECT_EQ(r.shell_status(), 1);
      EXPECT_NE(r.err.find("The checkpoint's job: " + job + "\nThis run's job:       " + c.this_job),
                std::string::npos)
          << r.err;
      EXPECT_NE(r.err.find("Refusing the checkpoint " + checkpoint), std::string::npos) << r.err;
      EXPECT_EQ(dir.read(checkpoint), stored);
      EXPECT_EQ(dir.read("kvfactors.txt"), a.read("kvfactors.txt"));
      continue;
    }
    expect_refused(a, c, KV_PROGRAM, false);
#ifdef KV_BOINC_PROGRAM
    expect_refused(a, c, KV_BOINC_PROGRAM, true);
#endif
  }
}

// The same job resumes from its checkpoint; without the job line (a
// checkpoint of an older version) any job's run resumes from it, as before.
TEST(OtherJob, SameJobAndTwoLineLayoutResume) {
  temp_dir a;
  stop_job_a(a, proth + std::vector<std::string>{"-c", "1"});
  const std::string stored = a.read(checkpoint);
  const std::string p = stored.substr(stored.find(",p=") + 3, stored.find(",count=") - stored.find(",p=") - 3);
  // A pmax just above the position keeps the rest of the range short.
  const std::string pmax = std::to_string(std::stoull(p) + 20000000);
  const std::string resumed = "Resuming from checkpoint p=" + p + " in " + checkpoint + "\n";
  {
    temp_dir dir;
    copy_files(a, dir);
    run_result r = run_in(dir, {"-p", "1e12", "-P", pmax, "-k", "1", "-K", "10001", "-n", "64", "-N", "2000", "-q"});
    EXPECT_EQ(r.shell_status(), 0) << r.err;
    EXPECT_NE(r.err.find(resumed), std::string::npos) << r.err;
  }
  temp_dir dir;
  copy_files(a, dir);
  dir.write(checkpoint, stored.substr(0, stored.find("job=")));
  run_result r =
      run_in(dir, {"-R", "-p", "1e12", "-P", pmax, "-k", "1", "-K", "10001", "-n", "64", "-N", "2000", "-q"});
  EXPECT_EQ(r.shell_status(), 0) << r.err;
  EXPECT_NE(r.err.find(resumed), std::string::npos) << r.err;
}

} // namespace

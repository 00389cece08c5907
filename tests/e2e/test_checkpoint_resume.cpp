// The checkpoint file and resuming with the real program and a real k*2^n+1
// search: runs stopped by SIGINT, SIGTERM or SIGKILL and resumed with the same
// pmin text end with the count/sum line and the set of factor lines of one
// uninterrupted run and of the brute force; every checkpoint seen on disk
// counts exactly the primes below its p and the factors file holds every
// factor below that p. Stored checkpoints are accepted or rejected (with the
// exact message) by the rules of the checkpoint file.
// Longer than most files: the interrupted runs and the stored checkpoints
// share the reference of the range and the reader of the checkpoint file
// written here, which checks each file the runs leave.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstring>
#include <map>
#include <random>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"
#include "tests/support/totals.h"

namespace {

// p just below 2^48: the reference sieve stays on its fast path, and k up to
// 2^31 (nstep 17, so 2^47 <= pmin) gives many factors per prime tested.
const uint64_t pmin = 281474000000000;
const char* const pmin_text = "281474e9";
const char* const pmin_digits = "281474000000000";
const std::string kmax_arg = "2147483647";
const uint32_t nmin = 64, nmax = 104;

uint64_t line_p(const std::string& line) { return std::stoull(line); }

// Everything a run over [pmin, pmax) must give, from the test's own sieve and
// the brute force.
struct reference {
  explicit reference(uint64_t pmax_) : pmax(pmax_), primes(reference_primes(pmin, pmax_)) {
    lines = brute_force_factor_lines(ref_query(pmin, pmax, 1, std::stoull(kmax_arg), nmin, nmax));
  }
  // Count and sum of the primes below p.
  totals below(uint64_t p) const {
    totals t;
    for (auto it = primes.begin(); it != primes.end() && *it < p; ++it) {
      t.count += 1;
      t.sum += *it;
    }
    return t;
  }
  totals all() const { return below(pmax); }
  // The factor lines of the primes at or above p: what a run resumed there finds.
  std::set<std::string> lines_from(uint64_t p) const {
    std::set<std::string> out;
    for (const std::string& l : lines)
      if (line_p(l) >= p) out.insert(l);
    return out;
  }
  // The factor lines of the primes below p.
  std::set<std::string> lines_below(uint64_t p) const {
    std::set<std::string> out;
    for (const std::string& l : lines)
      if (line_p(l) < p) out.insert(l);
    return out;
  }
  uint64_t pmax;
  std::vector<uint64_t> primes;
  std::set<std::string> lines;
};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The search over [pmin, pmax) with the given pmin text.
std::vector<std::string> search_args(uint64_t pmax, const std::string& text = pmin_text) {
  return {"-p", text, "-P", std::to_string(pmax), "-k", "1", "-K", kmax_arg,
          "-n", std::to_string(nmin), "-N", std::to_string(nmax)};
}

// The long range: blocks of 2 KiB (-B 1024 and its chunk) make the range
// sieve pass over its 3 * 10^5 sieving primes below the bucketed ones for
// every 32 KiB of p, so a run lasts a second or more on one core while the
// brute force has only 3 * 10^6 primes to test. On several
// cores the source sieves in lanes of long runs, and libprimesieve would fill
// even one core's blocks, in a fraction of a second, so the runs that must be
// met by a signal or a periodic checkpoint are held to one CPU and to the
// range sieve (pinned).
const uint64_t long_pmax = pmin + 100000000;
std::vector<std::string> long_args(const std::string& text = pmin_text) {
  return search_args(long_pmax, text) + std::vector<std::string>{"-B", "1024"};
}
run_options pinned() {
  run_options o;
  o.one_cpu = true;
  o.env = {"KV_TEST_RANGE_SIEVE=1"};
  return o;
}

run_result korvane(const temp_dir& dir, const std::vector<std::string>& args,
                   run_options options = {}) {
  options.cwd = dir.path;
  options.timeout_s = 120;
  return run_program(KV_PROGRAM, args, options);
}

std::string checkpoint_name(const std::string& text = pmin_text) {
  return "kvcheck" + text + ".txt";
}


std::string found_line(size_t n) {
  return "Found " + std::to_string(n) + (n == 1 ? " factor\n" : " factors\n");
}

// Both lines of a checkpoint file, parsed strictly.
struct checkpoint {
  uint64_t pmin = 0, p = 0, count = 0, sum = 0, checksum = 0;
  uint32_t nmin = 0, nmax = 0, factor_count = 0;
};

bool parse_checkpoint(const std::string& text, checkpoint* c) {
  std::smatch m;
  if (!std::regex_match(text, m,
                        std::regex("pmin=(\\d+),p=(\\d+),count=(\\d+),sum=0x([0-9a-f]{16}),"
                                   "checksum=0x([0-9a-f]{16})\n"
                                   "nmin=(\\d+),nmax=(\\d+),factor_count=(\\d+)\n"
                                   "job=k\\*2\\^n\\+1,kmin=1,kmax=" + kmax_arg + ",nmin=" + std::to_string(nmin) +
                                   ",nmax=" + std::to_string(nmax) + ",modulus=2,modshift=1\n")))
    return false;
  c->pmin = std::stoull(m[1]);
  c->p = std::stoull(m[2]);
  c->count = std::stoull(m[3]);
  c->sum = std::stoull(m[4], nullptr, 16);
  c->checksum = std::stoull(m[5], nullptr, 16);
  c->nmin = static_cast<uint32_t>(std::stoul(m[6]));
  c->nmax = static_cast<uint32_t>(std::stoul(m[7]));
  c->factor_count = static_cast<uint32_t>(std::stoul(m[8]));
  return c->checksum == c->pmin + c->p + c->count + c->sum;
}

std::string line1(uint64_t file_pmin, uint64_t p, totals t, uint64_t checksum_error = 0) {
  char buf[200];
  snprintf(buf, sizeof buf,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
           ",checksum=0x%016" PRIx64 "\n",
           file_pmin, p, t.count, t.sum, file_pmin + p + t.count + t.sum + checksum_error);
  return buf;
}

std::string search_line(size_t factor_count, uint32_t n0 = nmin, uint32_t n1 = nmax) {
  return "nmin=" + std::to_string(n0) + ",nmax=" + std::to_string(n1) +
         ",factor_count=" + std::to_string(factor_count) + "\n";
}

// The checkpoint that a run interrupted at p would leave.
std::string checkpoint_at(const reference& ref, uint64_t p) {
  return line1(pmin, p, ref.below(p)) + search_line(ref.lines_below(p).size());
}

std::string lines_text(const std::set<std::string>& lines) {
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// The lines of a factors file. A factor line cut by a kill mid-write may be
// left on a line of its own (a proper prefix of a factor line), but no line
// may be glued to another or be anything else; returns the whole lines with
// their repeats and counts the cut ones.
std::vector<std::string> checked_factor_lines(const std::string& text, const reference& ref,
                                              const std::string& what, int* cut = nullptr) {
  std::vector<std::string> whole;
  if (cut) *cut = 0;
  std::vector<std::string> lines = split_lines(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    if (ref.lines.count(l)) {
      whole.push_back(l);
      continue;
    }
    bool is_prefix = !l.empty() && std::any_of(ref.lines.begin(), ref.lines.end(),
                                               [&](const std::string& full) {
                                                 return full.compare(0, l.size(), l) == 0;
                                               });
    if (cut && is_prefix) {
      ++*cut;
      continue;
    }
    ADD_FAILURE() << what << ": line " << i + 1 << " of the factors file is no factor line: \""
                  << l << "\"";
  }
  return whole;
}

// The factors file holds every factor line exactly once, and nothing else.
void expect_each_line_once(const std::string& text, const reference& ref, const std::string& what) {
  EXPECT_TRUE(text.empty() || text.back() == '\n') << what;
  std::vector<std::string> whole = checked_factor_lines(text, ref, what);
  std::set<std::string> seen(whole.begin(), whole.end());
  EXPECT_EQ(whole.size(), seen.size()) << what << ": repeated lines";
  EXPECT_EQ(seen, ref.lines) << what;
}

// A run that reached the end of the range: completion message, totals and
// factor count of the whole range, and no checkpoint or temporary file left.
void expect_complete(const run_result& r, const temp_dir& dir, const reference& ref,
                     const std::vector<std::string>& files, const std::string& what) {
  EXPECT_EQ(r.shell_status(), 0) << what << "\n" << r.err;
  EXPECT_NE(r.err.find("\nSieve complete: " + std::to_string(pmin) + " <= p < " +
                       std::to_string(ref.pmax) + "\n"),
            std::string::npos)
      << what << "\n" << r.err;
  totals t;
  ASSERT_TRUE(totals_in(r.err, &t)) << what << "\n" << r.err;
  EXPECT_EQ(t, ref.all()) << what;
  EXPECT_NE(r.out.find(found_line(ref.lines.size())), std::string::npos) << what << "\n" << r.out;
  std::vector<std::string> left = dir.list();
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, files) << what;
}

// The sieve time of a run from its timing line "(... + S sieve)", or -1.
double sieve_seconds(const run_result& r) {
  std::smatch m;
  if (!std::regex_search(r.err, m, std::regex("\\+ ([0-9.]+) sieve\\)"))) return -1;
  return std::stod(m[1].str());
}

// A checkpoint on disk is whole, belongs to this run, and is true: its totals
// are those of the primes below its p, its factor count that of their
// factors, and the factors file (read after it) already holds those factors.
void expect_true_checkpoint(const std::string& text, const std::string& factors,
                            const reference& ref, const std::string& what, checkpoint* out) {
  checkpoint c;
  ASSERT_TRUE(parse_checkpoint(text, &c)) << what << ": \"" << text << "\"";
  EXPECT_EQ(c.pmin, pmin) << what;
  EXPECT_GT(c.p, pmin) << what;
  EXPECT_EQ(c.p & 1, 1u) << what;
  EXPECT_EQ(c.nmin, nmin) << what;
  EXPECT_EQ(c.nmax, nmax) << what;
  EXPECT_EQ((totals{c.count, c.sum}), ref.below(c.p)) << what << " at p=" << c.p;
  std::set<std::string> due = ref.lines_below(c.p);
  EXPECT_EQ(c.factor_count, due.size()) << what << " at p=" << c.p;
  std::vector<std::string> have = split_lines(factors);
  std::set<std::string> on_disk(have.begin(), have.end());
  for (const std::string& l : due)
    EXPECT_TRUE(on_disk.count(l)) << what << ": checkpoint at p=" << c.p << " counts \"" << l
                                  << "\", which is not in the factors file";
  if (out) *out = c;
}

// ---- runs over the long range ------------------------------------------------

// A file's content and the inode it was read from, through one open file so
// that the two belong together; -1 when the file does not exist, else the
// file descriptor, still open.
int read_with_inode(const std::string& path, std::string* text, ino_t* inode) {
  int fd = open(path.c_str(), O_RDONLY);
  if (fd < 0) return -1;
  struct stat st{};
  fstat(fd, &st);
  *inode = st.st_ino;
  text->clear();
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text->append(buf, static_cast<size_t>(n));
  return fd;
}

// Reads the checkpoint file over and over while a run goes on, and the
// factors file right after each new checkpoint content. The file of the last
// content seen is kept open, so that its inode cannot be reused by a later
// checkpoint while the two are compared.
struct checkpoint_watch {
  checkpoint_watch(const temp_dir& dir, const std::string& name)
      : reader([this, &dir, name] {
          int held = -1;
          while (!done) {
            std::string text;
            ino_t inode = 0;
            int fd = read_with_inode(dir.file(name), &text, &inode);
            if (fd >= 0 && (contents.empty() || contents.back().text != text)) {
              contents.push_back({text, inode, dir.read("kvfactors.txt")});
              std::swap(fd, held);
            }
            if (fd >= 0) close(fd);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
          }
          if (held >= 0) close(held);
        }) {}
  ~checkpoint_watch() { stop(); }
  void stop() {
    done = true;
    if (reader.joinable()) reader.join();
  }
  struct seen {
    std::string text;
    ino_t inode;
    std::string factors; // the factors file just after
  };
  std::atomic<bool> done{false};
  std::vector<seen> contents; // in the order seen
  std::thread reader;
};

TEST(CheckpointResume, UninterruptedAndPeriodicRunsMatchTheBruteForce) {
  const reference ref(long_pmax);
  ASSERT_GT(ref.lines.size(), 30u);
  {
    temp_dir dir;
    run_result r = korvane(dir, long_args());
    expect_complete(r, dir, ref, {"kvfactors.txt"}, "uninterrupted");
    expect_each_line_once(dir.read("kvfactors.txt"), ref, "uninterrupted");
    EXPECT_EQ(factor_lines_in(r.out), ref.lines) << "echoed lines";
    EXPECT_EQ(r.err.find("Resuming"), std::string::npos) << r.err;
  }
  // A checkpoint every second, with three workers sharing the host device:
  // each checkpoint seen while the run goes on is true when it is seen.
  temp_dir dir;
  checkpoint_watch watch(dir, checkpoint_name());
  run_result r = korvane(dir, long_args() + std::vector<std::string>{"-c", "1", "-t", "3", "-d", "0"}, pinned());
  watch.stop();
  expect_complete(r, dir, ref, {"kvfactors.txt"}, "checkpoint every second");
  expect_each_line_once(dir.read("kvfactors.txt"), ref, "checkpoint every second");
  // Never an empty or partial file under the checkpoint name: each new
  // checkpoint is a new file renamed over the old one (so a new inode), not
  // the old file rewritten in place.
  size_t periodic = 0;
  for (size_t i = 0; i < watch.contents.size(); ++i) {
    const auto& seen = watch.contents[i];
    checkpoint c;
    expect_true_checkpoint(seen.text, seen.factors, ref, "checkpoint " + std::to_string(i), &c);
    if (c.p < long_pmax) ++periodic;
    if (i > 0) {
      EXPECT_NE(seen.inode, watch.contents[i - 1].inode) << "checkpoint " << i << " rewritten in place";
    }
  }
  // One checkpoint a second: a run that sieved for three seconds or more
  // has written at least two before its final one, one that sieved for a
  // second and a half at least one (a faster machine may finish sooner).
  const double sieve_s = sieve_seconds(r);
  ASSERT_GT(sieve_s, 0) << r.err;
  EXPECT_GE(periodic, sieve_s >= 3 ? 2u : sieve_s >= 1.5 ? 1u : 0u)
      << "distinct periodic checkpoints seen in " << sieve_s << " s";
}

// Stops one run (pinned) with `sig` after `delay` seconds of sieving and checks what it
// leaves: incomplete at the checkpoint's p, totals and factors of exactly the
// primes below it, each factor once, and no temporary file. A run that
// finishes before the signal comes (a fast machine, or a loaded one where the
// signal comes late) must be complete and right; its factors file is then
// removed and the stop tried again, a quarter of that run's own sieve time
// after the workers start, up to four times.
uint64_t expect_stopped(const temp_dir& dir, const reference& ref, const std::vector<std::string>& args,
                        const std::string& text, const std::string& factors, int sig, double delay) {
  const std::string what = std::string(strsignal(sig)) + ", -p " + text;
  run_result r;
  for (int attempt = 0;; ++attempt) {
    run_options stop = pinned();
    stop.signal = sig;
    stop.after_text = "Thread 0 starting";
    stop.delay_s = delay;
    r = korvane(dir, args, stop);
    if (r.err.find("\nSieve complete: ") == std::string::npos) break;
    // The signal may still come at the very end, after the range was done.
    const std::string tried = what + ", finished before the signal after " + std::to_string(delay) + " s";
    EXPECT_TRUE(r.shell_status() == 0 || r.term_signal == sig) << tried << "\n" << r.err;
    totals t;
    EXPECT_TRUE(totals_in(r.err, &t)) << tried << "\n" << r.err;
    EXPECT_EQ(t, ref.all()) << tried;
    expect_each_line_once(dir.read(factors), ref, tried);
    EXPECT_FALSE(dir.exists(checkpoint_name(text))) << tried;
    const double sieve_s = sieve_seconds(r);
    EXPECT_GT(sieve_s, 0) << tried << "\n" << r.err;
    if (attempt == 3 || sieve_s <= 0) {
      ADD_FAILURE() << what << ": every run finished before its signal";
      return 0;
    }
    unlink(dir.file(factors).c_str());
    delay = sieve_s / 4;
  }
  EXPECT_EQ(r.term_signal, sig) << what << "\n" << r.err;
  EXPECT_EQ(r.err.find("Resuming"), std::string::npos) << what << "\n" << r.err;
  std::smatch m;
  EXPECT_TRUE(std::regex_search(r.err, m,
                                std::regex("\nSieve incomplete: " + std::to_string(pmin) +
                                           " <= p < (\\d+)\n")))
      << what << "\n" << r.err;
  if (m.empty()) return 0;
  uint64_t reached = std::stoull(m[1]);
  EXPECT_LT(reached, long_pmax) << what;
  totals t;
  EXPECT_TRUE(totals_in(r.err, &t)) << what << "\n" << r.err;
  EXPECT_EQ(t, ref.below(reached)) << what;
  std::set<std::string> due = ref.lines_below(reached);
  EXPECT_NE(r.out.find(found_line(due.size())), std::string::npos) << what << "\n" << r.out;
  const std::string file = dir.read(factors);
  std::vector<std::string> whole = checked_factor_lines(file, ref, what);
  EXPECT_EQ(whole.size(), due.size()) << what << ": repeated lines";
  EXPECT_EQ(std::set<std::string>(whole.begin(), whole.end()), due) << what;
  checkpoint c;
  expect_true_checkpoint(dir.read(checkpoint_name(text)), file, ref, what, &c);
  EXPECT_EQ(c.p, reached) << what;
  EXPECT_FALSE(dir.exists(checkpoint_name(text) + ".tmp")) << what;
  return reached;
}

// Resumes a stopped run to the end of the range.
void expect_resumed(const temp_dir& dir, const reference& ref, const std::vector<std::string>& args,
                    const std::string& text, const std::string& factors, uint64_t from,
                    const std::vector<std::string>& files_left) {
  std::string what = "resumed -p " + text;
  run_result r = korvane(dir, args);
  EXPECT_NE(r.err.find("Resuming from checkpoint p=" + std::to_string(from) + " in " +
                       checkpoint_name(text) + "\n"),
            std::string::npos)
      << what << "\n" << r.err;
  expect_complete(r, dir, ref, files_left, what);
  expect_each_line_once(dir.read(factors), ref, what);
}

// Two runs of one range in one directory, one typed -p 281474e9 and stopped
// by SIGINT, one typed -p 281474000000000, with three workers and a
// checkpoint every second, and stopped by SIGTERM: each keeps its own
// checkpoint, and each resumes from its own to the brute force's totals and
// factor lines.
TEST(CheckpointResume, StoppedBySigintAndSigtermThenResumed) {
  const reference ref(long_pmax);
  temp_dir dir;
  const std::vector<std::string> args_a = long_args(pmin_text) + std::vector<std::string>{"-f", "a.txt"};
  const std::vector<std::string> args_b =
      long_args(pmin_digits) + std::vector<std::string>{"-f", "b.txt", "-t", "3", "-d", "0", "-c", "1"};
  uint64_t a = expect_stopped(dir, ref, args_a, pmin_text, "a.txt", SIGINT, 0.8);
  ASSERT_GT(a, pmin);
  const std::string stored_a = dir.read(checkpoint_name(pmin_text));
  uint64_t b = expect_stopped(dir, ref, args_b, pmin_digits, "b.txt", SIGTERM, 1.7);
  ASSERT_GT(b, pmin);
  const std::string stored_b = dir.read(checkpoint_name(pmin_digits));
  EXPECT_EQ(dir.read(checkpoint_name(pmin_text)), stored_a);
  {
    std::vector<std::string> left = dir.list();
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"a.txt", "b.txt", checkpoint_name(pmin_digits),
                                              checkpoint_name(pmin_text)}));
  }
  expect_resumed(dir, ref, args_a, pmin_text, "a.txt", a,
                 {"a.txt", "b.txt", checkpoint_name(pmin_digits)});
  EXPECT_EQ(dir.read(checkpoint_name(pmin_digits)), stored_b);
  expect_resumed(dir, ref, args_b, pmin_digits, "b.txt", b, {"a.txt", "b.txt"});
}

// SIGKILL at random moments, several times in a row, with a checkpoint every
// second and two workers: after each kill the checkpoint on disk is true, and
// the next run resumes from it. At the end every factor line is there; lines
// found again after a kill may repeat, and the count counts each factor once.
TEST(CheckpointResume, KilledAtRandomMomentsThenResumed) {
  const reference ref(long_pmax);
  std::random_device device;
  const unsigned seed = device();
  std::mt19937 random(seed);
  SCOPED_TRACE("seed " + std::to_string(seed));
  const std::vector<std::string> args =
      long_args() + std::vector<std::string>{"-c", "1", "-t", "2", "-d", "0"};
  // Kill moments are fractions of an uninterrupted run's time, so that two
  // kills cover at most half the range and the first two rounds are always
  // killed, however fast or loaded the machine is.
  double full_s = 0;
  {
    temp_dir full_dir;
    const auto t0 = std::chrono::steady_clock::now();
    run_result full = korvane(full_dir, args);
    full_s = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    expect_complete(full, full_dir, ref, {"kvfactors.txt"}, "uninterrupted");
  }
  std::uniform_real_distribution<double> moment(0.05 * full_s, 0.25 * full_s);
  temp_dir dir;
  std::string expected_resume; // the message the next run must print
  int kills = 0, cut = 0, kill_rounds = 5;
  run_result r;
  for (int round = 0;; ++round) {
    std::string what = "round " + std::to_string(round);
    run_options kill;
    if (round < kill_rounds) {
      kill.signal = SIGKILL;
      kill.after_text = "Thread 0 starting";
      kill.delay_s = moment(random);
    }
    r = korvane(dir, args, kill);
    if (!expected_resume.empty()) {
      EXPECT_NE(r.err.find(expected_resume), std::string::npos) << what << "\n" << r.err;
    }
    if (r.shell_status() == 0) break; // the range was finished (before the kill)
    ASSERT_EQ(r.term_signal, SIGKILL) << what << "\n" << r.err;
    ++kills;
    const std::string factors = dir.read("kvfactors.txt");
    checked_factor_lines(factors, ref, what, &cut);
    for (const std::string& name : dir.list())
      EXPECT_TRUE(name == "kvfactors.txt" || name == checkpoint_name() ||
                  name == checkpoint_name() + ".tmp")
          << what << ": " << name;
    const std::string text = dir.read(checkpoint_name());
    if (r.err.find("\nSieve complete: ") != std::string::npos) {
      // Killed in the last moments, after the checkpoint was deleted: the
      // next run starts again from pmin, and its lines repeat.
      EXPECT_EQ(text, "") << what;
      expected_resume.clear();
      kill_rounds = 0;
      continue;
    }
    if (text.empty()) {
      EXPECT_TRUE(expected_resume.empty()) << what << ": the checkpoint is gone";
      continue;
    }
    checkpoint c;
    expect_true_checkpoint(text, factors, ref, what, &c);
    // The final checkpoint of a finished range (killed before it was
    // deleted) is no longer valid: the next run starts again.
    expected_resume = c.p < long_pmax ? "Resuming from checkpoint p=" + std::to_string(c.p) +
                                            " in " + checkpoint_name() + "\n"
                                      : "Ignoring invalid checkpoint in " + checkpoint_name() + "\n";
  }
  EXPECT_GE(kills, 2);
  expect_complete(r, dir, ref, {"kvfactors.txt"}, "after the kills");
  const std::string factors = dir.read("kvfactors.txt");
  EXPECT_EQ(factors.back(), '\n');
  int cut_end = 0;
  std::vector<std::string> whole = checked_factor_lines(factors, ref, "after the kills", &cut_end);
  EXPECT_EQ(cut_end, cut) << "a line cut by a kill stays on a line of its own";
  EXPECT_EQ(std::set<std::string>(whole.begin(), whole.end()), ref.lines);
}

// ---- stored checkpoints over a short range -----------------------------------

const uint64_t short_pmax = pmin + 20000000;

// A directory as a run interrupted at p would leave it: `content` under the
// checkpoint name given, and the factor lines of the primes below p.
struct stored_run {
  stored_run(const reference& ref, uint64_t p, const std::string& content,
             const std::string& name = checkpoint_name())
      : factors(lines_text(ref.lines_below(p))) {
    dir.write(name, content);
    dir.write("kvfactors.txt", factors);
  }
  temp_dir dir;
  std::string factors; // the factors file before the run
};

// The position between the third and fourth factor of the short range, so
// that a resumed run has factors both before and after it.
uint64_t middle_of(const reference& ref) {
  std::vector<uint64_t> ps;
  for (const std::string& l : ref.lines) ps.push_back(line_p(l));
  std::sort(ps.begin(), ps.end());
  if (ps.size() < 6) return 0;
  return ((ps[2] + ps[3]) / 2) | 1;
}

TEST(CheckpointResume, AcceptedStoredCheckpoints) {
  const reference ref(short_pmax);
  const uint64_t mid = middle_of(ref);
  ASSERT_NE(mid, 0u) << ref.lines.size() << " factors";
  const std::string good = checkpoint_at(ref, mid);
  const std::string resumed = "Resuming from checkpoint p=" + std::to_string(mid) + " in ";
  std::string crlf;
  for (char c : good) crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
  const struct {
    const char* what;
    std::string content, name;
    std::vector<std::string> left; // besides kvfactors.txt
    bool stale_temp = false;       // a temporary file left by a kill mid-write
  } cases[] = {
      {"as written", good, checkpoint_name(), {}},
      {"CRLF line ends", crlf, checkpoint_name(), {}},
      // Read under the fixed name when the run's own is missing, but never
      // written or deleted under it.
      {"fallback name", good, "kvcheckpoint.txt", {"kvcheckpoint.txt"}},
      {"stale temporary file", good, checkpoint_name(), {}, true},
  };
  for (const auto& c : cases) {
    stored_run s(ref, mid, c.content, c.name);
    if (c.stale_temp) s.dir.write(checkpoint_name() + ".tmp", good.substr(0, 30));
    run_result r = korvane(s.dir, search_args(short_pmax));
    EXPECT_NE(r.err.find(resumed + c.name + "\n"), std::string::npos) << c.what << "\n" << r.err;
    std::vector<std::string> left = c.left;
    left.push_back("kvfactors.txt");
    std::sort(left.begin(), left.end());
    expect_complete(r, s.dir, ref, left, c.what);
    expect_each_line_once(s.dir.read("kvfactors.txt"), ref, c.what);
    EXPECT_EQ(factor_lines_in(r.out), ref.lines_from(mid)) << c.what << ": echoed lines";
    if (c.name == "kvcheckpoint.txt") {
      EXPECT_EQ(s.dir.read(c.name), c.content) << c.what;
    }
  }
}

// A rejected checkpoint: the exact message, then the whole range again from
// pmin with the totals and factor count of the whole range; the factors file
// keeps its old lines and gets every factor line appended.
void expect_restarted(const run_result& r, const stored_run& s, const reference& ref,
                      const std::string& message, const std::string& what,
                      const std::vector<std::string>& files = {"kvfactors.txt"}) {
  EXPECT_NE(r.err.find(message), std::string::npos) << what << "\n" << r.err;
  EXPECT_EQ(r.err.find("Resuming"), std::string::npos) << what << "\n" << r.err;
  expect_complete(r, s.dir, ref, files, what);
  const std::string file = s.dir.read("kvfactors.txt");
  ASSERT_EQ(file.compare(0, s.factors.size(), s.factors), 0) << what;
  expect_each_line_once(file.substr(s.factors.size()), ref, what + ", appended lines");
}

TEST(CheckpointResume, RejectedStoredCheckpoints) {
  const reference ref(short_pmax);
  const uint64_t mid = middle_of(ref);
  ASSERT_NE(mid, 0u) << ref.lines.size() << " factors";
  const totals t = ref.below(mid);
  const size_t n = ref.lines_below(mid).size();
  const std::string ignored = "\nIgnoring invalid checkpoint in " + checkpoint_name() + "\n";
  const struct {
    const char* what;
    std::string content;
  } cases[] = {
      {"checksum off by one", line1(pmin, mid, t, 1) + search_line(n)},
      {"another pmin", line1(pmin + 2, mid, t) + search_line(n)},
      {"p equal to pmin", line1(pmin, pmin, {}) + search_line(0)},
      {"p below pmin", line1(pmin, pmin - 2, {}) + search_line(0)},
      {"p equal to pmax", line1(pmin, short_pmax, ref.all()) + search_line(ref.lines.size())},
      {"p above pmax", line1(pmin, short_pmax + 2, ref.all()) + search_line(ref.lines.size())},
      {"no search line", line1(pmin, mid, t)},
      {"search line of another nmin", line1(pmin, mid, t) + search_line(n, nmin + 1)},
      {"search line of another nmax", line1(pmin, mid, t) + search_line(n, nmin, nmax + 1)},
      {"another search line", line1(pmin, mid, t) + "fake_search count=1,sum=0x1\n"},
      {"cut short", (line1(pmin, mid, t) + search_line(n)).substr(0, 60)},
  };
  for (const auto& c : cases) {
    stored_run s(ref, mid, c.content);
    run_result r = korvane(s.dir, search_args(short_pmax));
    expect_restarted(r, s, ref, ignored, c.what);
  }
  // Another run's checkpoint under the fixed read name: rejected, and left
  // as it was.
  const std::string other = line1(pmin + 2, mid, t) + search_line(n);
  stored_run s(ref, mid, other, "kvcheckpoint.txt");
  run_result r = korvane(s.dir, search_args(short_pmax));
  expect_restarted(r, s, ref, "\nIgnoring invalid checkpoint in kvcheckpoint.txt\n",
                   "another pmin under the fixed name", {"kvcheckpoint.txt", "kvfactors.txt"});
  EXPECT_EQ(s.dir.read("kvcheckpoint.txt"), other);
}

// The search line counts factors but the factors file is empty (lost, or a
// new one): the search layer's message, then the driver's.
TEST(CheckpointResume, FactorCountWithAnEmptyFactorsFile) {
  const reference ref(short_pmax);
  const uint64_t mid = middle_of(ref);
  ASSERT_NE(mid, 0u);
  for (bool present : {true, false}) {
    std::string what = present ? "empty factors file" : "no factors file";
    temp_dir dir;
    dir.write(checkpoint_name(), checkpoint_at(ref, mid));
    if (present) dir.write("kvfactors.txt", "");
    run_result r = korvane(dir, search_args(short_pmax));
    EXPECT_NE(r.err.find("\nFactors file missing.  Restarting test.\nIgnoring invalid checkpoint in " +
                         checkpoint_name() + "\n"),
              std::string::npos)
        << what << "\n" << r.err;
    EXPECT_EQ(r.err.find("Resuming"), std::string::npos) << what << "\n" << r.err;
    expect_complete(r, dir, ref, {"kvfactors.txt"}, what);
    expect_each_line_once(dir.read("kvfactors.txt"), ref, what);
  }
}

// Every digit of line 1 changed in turn (the search line still valid and
// counting a factor): each is rejected and the range starts again, with the
// factor count of the range alone. A tiny range keeps the many runs cheap.
TEST(CheckpointResume, EveryChangedDigitOfLine1IsRejected) {
  const reference ref(pmin + 1000000);
  ASSERT_FALSE(ref.lines.empty());
  const uint64_t mid = line_p(*ref.lines.begin()) + 2;
  ASSERT_LT(mid, ref.pmax);
  const std::string good = line1(pmin, mid, ref.below(mid));
  const std::string second = search_line(ref.lines_below(mid).size());
  ASSERT_GT(ref.lines_below(mid).size(), 0u);
  {
    stored_run s(ref, mid, good + second);
    run_result r = korvane(s.dir, search_args(ref.pmax));
    EXPECT_NE(r.err.find("Resuming from checkpoint p=" + std::to_string(mid)), std::string::npos)
        << r.err;
    expect_complete(r, s.dir, ref, {"kvfactors.txt"}, "unchanged");
  }
  const std::string ignored = "\nIgnoring invalid checkpoint in " + checkpoint_name() + "\n";
  int changed = 0;
  for (size_t i = 0; i < good.size(); ++i) {
    if (!isdigit(static_cast<unsigned char>(good[i]))) continue;
    std::string bad = good;
    bad[i] = good[i] == '7' ? '8' : '7';
    stored_run s(ref, mid, bad + second);
    run_result r = korvane(s.dir, search_args(ref.pmax));
    expect_restarted(r, s, ref, ignored, "digit " + std::to_string(i) + ": " + bad);
    ++changed;
  }
  EXPECT_GT(changed, 50);
}

// A kill can cut the last factor line: the next run ends that line before it
// appends, so no factor line is glued to the cut one; a file that ends in a
// newline, or an empty one, gets nothing added.
TEST(CheckpointResume, CutFactorsLineIsEndedBeforeAppending) {
  const reference ref(short_pmax);
  const uint64_t mid = middle_of(ref);
  ASSERT_NE(mid, 0u);
  // The line being written when the kill came: the first factor at or above
  // the checkpoint's p, so the resumed run finds it again.
  std::string next;
  for (const std::string& l : ref.lines)
    if (line_p(l) >= mid && (next.empty() || line_p(l) < line_p(next))) next = l;
  ASSERT_FALSE(next.empty());
  for (size_t keep : {size_t{1}, size_t{16}, next.size()}) {
    std::string what = "cut after " + std::to_string(keep) + " characters";
    stored_run s(ref, mid, checkpoint_at(ref, mid));
    const std::string fragment = next.substr(0, keep);
    s.dir.write("kvfactors.txt", s.factors + fragment);
    run_result r = korvane(s.dir, search_args(short_pmax));
    EXPECT_NE(r.err.find("Resuming from checkpoint p=" + std::to_string(mid)), std::string::npos)
        << what << "\n" << r.err;
    expect_complete(r, s.dir, ref, {"kvfactors.txt"}, what);
    const std::string file = s.dir.read("kvfactors.txt");
    ASSERT_EQ(file.compare(0, s.factors.size() + keep + 1, s.factors + fragment + "\n"), 0)
        << what << "\n" << file;
    std::string rest = file.substr(s.factors.size() + keep + 1);
    EXPECT_EQ(rest.find("\n\n"), std::string::npos) << what;
    const std::set<std::string> tail = ref.lines_from(mid);
    std::vector<std::string> appended = split_lines(rest);
    EXPECT_EQ(std::set<std::string>(appended.begin(), appended.end()), tail) << what;
    EXPECT_EQ(appended.size(), tail.size()) << what;
  }
  // Ending in a newline: the appended lines follow at once.
  stored_run s(ref, mid, checkpoint_at(ref, mid));
  run_result r = korvane(s.dir, search_args(short_pmax));
  expect_complete(r, s.dir, ref, {"kvfactors.txt"}, "whole last line");
  const std::string file = s.dir.read("kvfactors.txt");
  EXPECT_EQ(file.find("\n\n"), std::string::npos);
  expect_each_line_once(file, ref, "whole last line");
}

} // namespace

// File faults with the real program (korvane-cuda on the host backend): a
// factors file whose writes fail (/dev/full, and a small tmpfs that fills up
// during the run) gets every factor it could not take printed as "UNSAVED: "
// on standard error while the run goes on to its normal end, so that the
// saved and the unsaved lines together are exactly the brute-force set; a
// working directory where the checkpoint cannot be written (a full tmpfs)
// keeps the previous checkpoint byte for byte; a read-only working directory
// and missing paths end with the program's own messages and statuses, never a
// crash.
//
// Mounting a tmpfs needs CAP_SYS_ADMIN; where mount(2) is refused those cases
// are skipped with a message (the /dev/full case always runs). Tests run as
// root here, where chmod 555 does not stop writes: the read-only directory is
// then a tmpfs mounted read-only.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "tests/e2e/hardening_run.h"
#include "tests/support/brute_force.h"
#include "tests/support/process.h"

using namespace hardening;

namespace {

// A range near 2^52 with a k window of 2^37 just below 2^40: the densest
// factors the set-up rules allow (about 45 in 31000 primes and 1000 n), cheap
// for the brute force.
const uint64_t f_lo = 4503599627370496ull; // 2^52
const uint64_t f_hi = f_lo + 1130000;
const uint64_t f_kmin = (uint64_t{1} << 40) - (uint64_t{1} << 37);
const uint64_t f_kmax = (uint64_t{1} << 40) - 1;
const uint32_t f_nmin = 64, f_nmax = 1064;

std::vector<std::string> fault_args(const std::vector<std::string>& more) {
  std::vector<std::string> a = {"-p", std::to_string(f_lo), "-P", std::to_string(f_hi),
                                "-k", std::to_string(f_kmin), "-K", std::to_string(f_kmax),
                                "-n", std::to_string(f_nmin), "-N", std::to_string(f_nmax),
                                "-d", "0", "-t", "2"};
  a.insert(a.end(), more.begin(), more.end());
  return a;
}

const std::set<std::string>& fault_reference() {
  static const std::set<std::string> lines =
      brute_force_factor_lines(ref_query(f_lo, f_hi, f_kmin, f_kmax, f_nmin, f_nmax));
  return lines;
}

const totals& fault_totals() {
  static const totals t = reference_totals(f_lo, f_hi);
  return t;
}

run_result run_real(const std::string& cwd, const std::vector<std::string>& args,
                    run_options options = {}, const std::string& program = KV_PROGRAM) {
  options.cwd = cwd;
  if (options.timeout_s == run_options{}.timeout_s) options.timeout_s = 300;
  return run_program(program, args, options);
}

// The '\n'-ended lines of a factors file: a line cut by the full file system
// is neither saved nor counted here (the program reported it as unsaved).
std::vector<std::string> whole_lines(const std::string& text) {
  size_t end = text.rfind('\n');
  return factor_line_list(end == std::string::npos ? "" : text.substr(0, end + 1));
}

// A tmpfs of `bytes` mounted on a new directory; unmounted (lazily) at the end.
struct small_tmpfs {
  small_tmpfs(const std::string& where, size_t bytes, bool read_only = false) : path(where) {
    if (mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      error = strerror(errno);
      return;
    }
    std::string data = "size=" + std::to_string(bytes) + ",mode=0755";
    if (mount("tmpfs", path.c_str(), "tmpfs", read_only ? MS_RDONLY : 0, data.c_str()) != 0) {
      error = strerror(errno);
      return;
    }
    mounted = true;
  }
  ~small_tmpfs() {
    if (mounted) umount2(path.c_str(), MNT_DETACH);
  }
  small_tmpfs(const small_tmpfs&) = delete;
  small_tmpfs& operator=(const small_tmpfs&) = delete;
  std::string path;
  bool mounted = false;
  std::string error;
};

// Writes `bytes` into `name`; returns how many landed.
size_t fill_file(const std::string& name, size_t bytes, char byte = 'x') {
  FILE* f = fopen(name.c_str(), "w");
  if (!f) return 0;
  setvbuf(f, nullptr, _IONBF, 0);
  std::string block(4096, byte);
  size_t done = 0;
  while (done < bytes) {
    size_t n = fwrite(block.data(), 1, std::min(block.size(), bytes - done), f);
    done += n;
    if (n == 0) break;
  }
  fclose(f);
  return done;
}

void expect_complete_fault_run(const run_result& r, const std::string& what) {
  EXPECT_EQ(r.shell_status(), 0) << what << "\n" << r.err;
  EXPECT_FALSE(r.timed_out) << what;
  EXPECT_NE(r.err.find("\nSieve complete: " + std::to_string(f_lo) + " <= p < " +
                       std::to_string(f_hi) + "\n"),
            std::string::npos)
      << what << "\n" << r.err;
  totals t;
  ASSERT_TRUE(totals_in(r.err, &t)) << what << "\n" << r.err;
  EXPECT_EQ(t, fault_totals()) << what;
  EXPECT_EQ(r.err.find("Computation Error"), std::string::npos) << what;
}

// A run with factors it could not write: the range is searched to its end
// (the totals cover it) and the UNSAVED lines are printed, but the run is no
// success: status 3, the count of unsaved factors, the range incomplete from
// the kept checkpoint on, and no checkpoint past the first unsaved factor.
void expect_unsaved_fault_run(const run_result& r, const std::string& dir, const std::string& factors_file,
                              const std::string& what) {
  EXPECT_EQ(r.shell_status(), 3) << what << "\n" << r.err;
  EXPECT_FALSE(r.timed_out) << what;
  const std::vector<std::string> unsaved = unsaved_lines(r.err);
  ASSERT_FALSE(unsaved.empty()) << what;
  EXPECT_NE(r.err.find("\n" + std::to_string(unsaved.size()) + " factor" + (unsaved.size() == 1 ? "" : "s") +
                       " could not be written to " + factors_file + " (see the UNSAVED lines)\n"),
            std::string::npos)
      << what << "\n" << r.err;
  EXPECT_EQ(r.err.find("Sieve complete"), std::string::npos) << what << "\n" << r.err;
  EXPECT_LE(occurrences(r.err, "Checkpoints stay at p="), 1u) << what << "\n" << r.err;
  EXPECT_NE(r.err.find("\nSieve incomplete: " + std::to_string(f_lo) + " <= p < "), std::string::npos)
      << what << "\n" << r.err;
  totals t;
  ASSERT_TRUE(totals_in(r.err, &t)) << what << "\n" << r.err;
  EXPECT_EQ(t, fault_totals()) << what;
  // A checkpoint left behind lies at or before every unsaved factor's prime.
  std::ifstream in(dir + "/kvcheck" + std::to_string(f_lo) + ".txt");
  std::string line;
  if (std::getline(in, line)) {
    std::smatch m;
    ASSERT_TRUE(std::regex_search(line, m, std::regex(",p=(\\d+),"))) << line;
    const uint64_t kept = std::stoull(m[1]);
    for (const std::string& u : unsaved) EXPECT_LE(kept, std::stoull(u.substr(0, u.find(' ')))) << u;
  }
}

TEST(Faults, ReferenceRangeHasFactors) {
  // The cases below are only meaningful with a good number of factors.
  EXPECT_GE(fault_reference().size(), 30u);
  temp_dir dir;
  run_result r = run_real(dir.path, fault_args({}));
  expect_complete_fault_run(r, "normal run");
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), fault_reference());
  EXPECT_EQ(found_count(r.out), fault_reference().size()) << r.out;
}

// Every write to /dev/full fails with ENOSPC: every factor is UNSAVED, none is
// echoed as saved, the count still counts them, and the run ends with status
// 3. The same command with a factors file that takes them, run again from
// what the first run left, writes every factor of the brute force.
TEST(Faults, FactorsFileOnDevFull) {
  temp_dir dir;
  run_result r = run_real(dir.path, fault_args({"-f", "/dev/full", "-c", "1"}));
  expect_unsaved_fault_run(r, dir.path, "/dev/full", "/dev/full");
  std::vector<std::string> unsaved = unsaved_lines(r.err);
  std::set<std::string> unsaved_set(unsaved.begin(), unsaved.end());
  EXPECT_EQ(unsaved.size(), unsaved_set.size()) << "a factor reported twice";
  EXPECT_EQ(unsaved_set, fault_reference());
  EXPECT_EQ(found_count(r.out), fault_reference().size()) << r.out;
  EXPECT_TRUE(factor_lines_in(r.out).empty()) << "a failed line echoed as saved\n" << r.out;
  for (const std::string& name : dir.list()) EXPECT_EQ(name.rfind("kvcheck", 0), 0u) << name;

  run_result again = run_real(dir.path, fault_args({"-f", "kvfactors.txt"}));
  expect_complete_fault_run(again, "/dev/full, then room");
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), fault_reference());
  EXPECT_FALSE(dir.exists("kvcheck" + std::to_string(f_lo) + ".txt"));
}

// A factors file on a tmpfs with room for a few lines only: the lines that
// fit are in the file and echoed; from the first failed write on, every
// factor is UNSAVED; nothing is lost and nothing is both.
TEST(Faults, FactorsFileOnAFillingFileSystem) {
  temp_dir dir;
  small_tmpfs fs(dir.file("small"), 64 * 1024);
  if (!fs.mounted) GTEST_SKIP() << "mount of a tmpfs refused (" << fs.error << "): /dev/full only";
  // 15 of the 16 pages taken; the factors file starts with 3500 bytes of an
  // earlier note, leaving room for about 14 factor lines.
  ASSERT_EQ(fill_file(fs.path + "/filler", 15 * 4096), 15u * 4096);
  const std::string note = "# earlier notes " + std::string(3500 - 17, '.') + "\n";
  {
    std::ofstream f(fs.path + "/factors.txt");
    f << note;
  }
  run_result r = run_real(dir.path, fault_args({"-f", fs.path + "/factors.txt", "-c", "1"}));
  expect_unsaved_fault_run(r, dir.path, fs.path + "/factors.txt", "filling tmpfs");
  const std::string file = [&] {
    std::ifstream f(fs.path + "/factors.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  EXPECT_EQ(file.rfind(note, 0), 0u) << "the earlier content was touched";
  std::vector<std::string> saved = whole_lines(file);
  std::vector<std::string> unsaved = unsaved_lines(r.err);
  std::set<std::string> saved_set(saved.begin(), saved.end());
  std::set<std::string> unsaved_set(unsaved.begin(), unsaved.end());
  EXPECT_EQ(saved.size(), saved_set.size());
  EXPECT_EQ(unsaved.size(), unsaved_set.size());
  EXPECT_FALSE(saved.empty()) << "nothing fitted: the case degenerates to /dev/full";
  EXPECT_FALSE(unsaved.empty()) << "everything fitted: the file system never filled";
  std::set<std::string> both, all = saved_set;
  std::set_intersection(saved_set.begin(), saved_set.end(), unsaved_set.begin(), unsaved_set.end(),
                        std::inserter(both, both.end()));
  EXPECT_TRUE(both.empty()) << "saved and unsaved: " << *both.begin();
  all.insert(unsaved_set.begin(), unsaved_set.end());
  EXPECT_EQ(all, fault_reference());
  EXPECT_EQ(found_count(r.out), saved.size() + unsaved.size()) << r.out;
  // Echoed on standard output are exactly the lines that were saved.
  EXPECT_EQ(factor_lines_in(r.out), saved_set);
  std::cout << "filling tmpfs: " << saved.size() << " factor lines saved, " << unsaved.size()
            << " unsaved\n";

  // Room again: the same command resumes from what the first run kept and
  // writes every factor it could not write before.
  ASSERT_EQ(unlink((fs.path + "/filler").c_str()), 0);
  run_result again = run_real(dir.path, fault_args({"-f", fs.path + "/factors.txt", "-c", "1"}));
  expect_complete_fault_run(again, "filling tmpfs, then room");
  const std::string after = [&] {
    std::ifstream f(fs.path + "/factors.txt", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }();
  EXPECT_EQ(factor_lines_in(after), fault_reference());
  for (const std::string& u : unsaved_set) EXPECT_EQ(factor_lines_in(after).count(u), 1u) << u;
}

#ifdef KV_BOINC_PROGRAM
// The BOINC build with its temporary factors file on a full disk (a link to
// /dev/full): every factor is UNSAVED, the run ends with a temporary exit
// instead of a result without them, and the result file is not made; the
// client's next start, with room again, writes every factor of the brute
// force into the result.
TEST(Faults, BoincTemporaryFactorsFileOnAFullDisk) {
  temp_dir dir;
  ASSERT_EQ(symlink("/dev/full", dir.file("kvfactors.txt.0").c_str()), 0);
  const std::vector<std::string> args = {"-p", std::to_string(f_lo), "-P", std::to_string(f_hi),
                                         "-k", std::to_string(f_kmin), "-K", std::to_string(f_kmax),
                                         "-n", std::to_string(f_nmin), "-N", std::to_string(f_nmax), "-c", "1"};
  run_result r = run_real(dir.path, args, {}, KV_BOINC_PROGRAM);
  const std::string err = dir.read("stderr.txt");
  EXPECT_EQ(r.term_signal, 0) << err;
  EXPECT_EQ(r.exit_code, 0) << "a temporary exit ends with status 0\n" << err;
  EXPECT_EQ(dir.read("boinc_temporary_exit"), "300\nfactors could not be written (a full disk?)\n") << err;
  const std::vector<std::string> unsaved = unsaved_lines(err);
  EXPECT_EQ(std::set<std::string>(unsaved.begin(), unsaved.end()), fault_reference());
  EXPECT_NE(err.find(std::to_string(unsaved.size()) + " factors could not be written to kvfactors.txt.0 (see the "
                                                      "UNSAVED lines)\n"),
            std::string::npos)
      << err;
  EXPECT_FALSE(dir.exists("kvfactors.txt")) << "a result without its factors";

  ASSERT_EQ(unlink(dir.file("kvfactors.txt.0").c_str()), 0);
  ASSERT_EQ(unlink(dir.file("boinc_temporary_exit").c_str()), 0);
  run_result again = run_real(dir.path, args, {}, KV_BOINC_PROGRAM);
  EXPECT_EQ(again.shell_status(), 0) << dir.read("stderr.txt");
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), fault_reference());
}
#endif

// The stored checkpoint of a real run at p, with the reference totals below it.
std::string real_checkpoint_at(uint64_t pmin, uint64_t p, uint32_t nmin, uint32_t nmax) {
  totals t = reference_totals(pmin, p);
  char buf[300];
  snprintf(buf, sizeof buf,
           "pmin=%" PRIu64 ",p=%" PRIu64 ",count=%" PRIu64 ",sum=0x%016" PRIx64
           ",checksum=0x%016" PRIx64 "\nnmin=%u,nmax=%u,factor_count=0\n",
           pmin, p, t.count, t.sum, pmin + p + t.count + t.sum, nmin, nmax);
  return buf;
}

// A working directory that fills up: the checkpoint file opens, its writes
// fail, and the previous checkpoint stays as it was through the periodic and
// the final checkpoint; freed again, the directory lets the next run resume
// from it to the right totals.
TEST(Faults, FullWorkingDirectoryKeepsThePreviousCheckpoint) {
  temp_dir dir;
  small_tmpfs fs(dir.file("work"), 256 * 1024);
  if (!fs.mounted) GTEST_SKIP() << "mount of a tmpfs refused (" << fs.error << ")";
  slow_run s = calibrated(12, 2);
  const uint64_t mid = s.lo + (s.hi - s.lo) / 8 + 1;
  const std::string stored = real_checkpoint_at(s.lo, mid, s.nmin, s.nmax);
  {
    std::ofstream f(fs.path + "/kvcheck1e12.txt");
    f << stored;
  }
  fill_file(fs.path + "/filler", 1024 * 1024); // up to ENOSPC
  const std::string factors = dir.file("factors.txt");
  hard_options o;
  o.cwd = fs.path;
  o.timeout_s = 300;
  signal_event stop;
  stop.kind = signal_event::on_text;
  stop.what = "Thread 0 starting";
  stop.delay_s = 2.5;
  stop.signal = SIGINT;
  o.events = {stop};
  // Small chunks keep the rendezvous short on a machine with few cores.
  hard_result r =
      run_hard(KV_PROGRAM, s.args({"-t", "2", "-c", "1", "-r", "1", "-C", "2048", "-f", factors}), o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_NE(r.err.find("Resuming from checkpoint p=" + std::to_string(mid) + " in kvcheck1e12.txt\n"),
            std::string::npos)
      << r.err;
  const bool completed = r.err.find("Sieve complete") != std::string::npos;
  if (r.shell_status() == 0 || completed) {
    // The range was done before the signal took effect (the probe that sized
    // it ran on a busier machine): the checkpoint could not even be replaced
    // by the final one, and the complete run deletes it.
    EXPECT_TRUE(completed) << r.err;
    GTEST_SKIP() << "the run ended before the signal (" << r.elapsed_s << " s)";
  }
  EXPECT_EQ(r.term_signal, SIGINT) << r.err;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(r.err, m, std::regex("\nSieve incomplete: 1000000000000 <= p < (\\d+)\n")))
      << r.err;
  EXPECT_GT(std::stoull(m[1]), mid) << "the run did not go on";
  // Said once, with the reason, however many checkpoints failed.
  EXPECT_EQ(occurrences(r.err, "Cannot write the checkpoint kvcheck1e12.txt: No space left on device (the previous "
                               "checkpoint stays valid; the run goes on)\n"),
            1u)
      << r.err;
  EXPECT_GE(occurrences(r.out, " p/sec, "), 1u) << r.out;
  std::ifstream in(fs.path + "/kvcheck1e12.txt", std::ios::binary);
  std::string now((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(now, stored) << "the previous checkpoint was changed";
  EXPECT_FALSE(std::ifstream(fs.path + "/kvcheck1e12.txt.tmp").good()) << "a partial checkpoint was left";
  const std::vector<std::string> interrupted_lines = factor_line_list(dir.read("factors.txt"));

  // Room again: the next run resumes from the kept checkpoint and completes.
  ASSERT_EQ(unlink((fs.path + "/filler").c_str()), 0);
  hard_options again;
  again.cwd = fs.path;
  hard_result done = run_hard(KV_PROGRAM, s.args({"-t", "2", "-f", factors}), again);
  EXPECT_EQ(done.shell_status(), 0) << done.err;
  EXPECT_NE(done.err.find("Resuming from checkpoint p=" + std::to_string(mid)), std::string::npos)
      << done.err;
  totals t;
  ASSERT_TRUE(totals_in(done.err, &t)) << done.err;
  EXPECT_EQ(t, reference_totals(s.lo, s.hi));
  // Every factor line of the interrupted run is found again; the count of the
  // resumed run is that of the distinct lines.
  std::set<std::string> all = factor_lines_in(dir.read("factors.txt"));
  for (const std::string& line : interrupted_lines) EXPECT_EQ(all.count(line), 1u) << line;
  EXPECT_EQ(found_count(done.out), all.size()) << done.out;
}

// The program's own messages and statuses for paths that cannot be used:
// -108 (148 as an exit code) for files that cannot be opened, the system's
// error text for a missing input file; never a signal.
TEST(Faults, UnusablePathsGiveTheProgramsMessages) {
  temp_dir dir;
  const struct {
    const char* what;
    std::vector<std::string> more;
    std::string message;
  } cases[] = {
      {"factors file in a missing directory", {"-f", "no/such/dir/factors.txt"},
       "Cannot open factors file `no/such/dir/factors.txt'\n"},
      {"factors file that is a directory", {"-f", "."}, "Cannot open factors file `.'\n"},
      // A narrow k window: the candidate rows are allocated before the file
      // is opened (WideKWindowWithAMissingInputFile has the wide one).
      {"missing input file", {"-i", "no-such-input.txt", "-k", "1000001", "-K", "1100000"},
       "no-such-input.txt: No such file or directory\n"},
  };
  for (const auto& c : cases) {
    run_result r = run_real(dir.path, fault_args(c.more));
    EXPECT_EQ(r.term_signal, 0) << c.what << "\n" << r.err;
    EXPECT_EQ(r.exit_code, 148) << c.what << "\n" << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << c.what << "\n" << r.err;
    EXPECT_EQ(r.err.find("Sieve started"), std::string::npos) << c.what;
  }
  EXPECT_TRUE(dir.list().empty()) << dir.list().front();
}

bool temp_dir_list_empty(const std::string& path) {
  DIR* d = opendir(path.c_str());
  if (!d) return false;
  bool empty = true;
  while (dirent* e = readdir(d))
    if (strcmp(e->d_name, ".") != 0 && strcmp(e->d_name, "..") != 0) empty = false;
  closedir(d);
  return empty;
}

// The candidate rows of an input file are allocated before the file is read:
// with the widest k window near 2^40 they are 1001 rows
// of 8.6 GB. They are taken zero-filled from the system (calloc), so nothing
// is touched until the reader sets bits and a missing file is reported at
// once; rows filled with memset had the out-of-memory killer end the run
// instead. Where the system refuses the address space the run ends with the
// "Out of memory" error and status 1, which is right too.
TEST(Faults, WideKWindowWithAMissingInputFile) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer writes the shadow of every row: terabytes of it here";
#endif
  temp_dir dir;
  run_options o;
  o.timeout_s = 60;
  run_result r = run_real(dir.path, fault_args({"-i", "no-such-input.txt"}), o);
  EXPECT_FALSE(r.timed_out);
  EXPECT_EQ(r.term_signal, 0) << r.err;
  if (r.exit_code == 1) {
    EXPECT_NE(r.err.find("Out of memory: "), std::string::npos) << r.err;
  } else {
    EXPECT_EQ(r.exit_code, 148) << r.err;
    EXPECT_NE(r.err.find("no-such-input.txt: No such file or directory\n"), std::string::npos) << r.err;
  }
}

// True when a file can be created in dir (root ignores the mode bits).
bool can_create_in(const std::string& dir) {
  std::string probe = dir + "/.probe";
  int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0644);
  if (fd < 0) return false;
  close(fd);
  unlink(probe.c_str());
  return true;
}

TEST(Faults, ReadOnlyWorkingDirectory) {
  temp_dir dir;
  std::string ro = dir.file("ro");
  ASSERT_EQ(mkdir(ro.c_str(), 0755), 0);
  ASSERT_EQ(chmod(ro.c_str(), 0555), 0);
  std::unique_ptr<small_tmpfs> fs;
  std::string how = "chmod 555";
  if (can_create_in(ro)) {
    // Root: the mode bits do not stop writes. A read-only mount does.
    fs = std::make_unique<small_tmpfs>(dir.file("rofs"), 64 * 1024, true);
    if (!fs->mounted)
      GTEST_SKIP() << "running as root, where chmod 555 does not stop writes, and mount of a "
                      "read-only tmpfs refused ("
                   << fs->error << "); the missing-directory case of UnusablePathsGiveTheProgramsMessages covers the factors file";
    ro = fs->path;
    how = "read-only tmpfs";
    ASSERT_FALSE(can_create_in(ro));
  }
  SCOPED_TRACE(how);
  // The default factors file cannot be created there.
  run_result r = run_real(ro, fault_args({}));
  EXPECT_EQ(r.term_signal, 0) << r.err;
  EXPECT_EQ(r.exit_code, 148) << r.err;
  EXPECT_NE(r.err.find("Cannot open factors file `kvfactors.txt'\n"), std::string::npos) << r.err;

  // With the factors file elsewhere the run completes; no checkpoint can be
  // written, silently.
  r = run_real(ro, fault_args({"-f", dir.file("factors.txt"), "-c", "1"}));
  expect_complete_fault_run(r, how);
  EXPECT_EQ(factor_lines_in(dir.read("factors.txt")), fault_reference());
  EXPECT_TRUE(unsaved_lines(r.err).empty());

  // Interrupted during a longer run: incomplete, no checkpoint left, the
  // summary lines, then death by the signal.
  slow_run s = calibrated(3, 2);
  run_options stop;
  stop.signal = SIGTERM;
  stop.after_text = "Thread 0 starting";
  stop.delay_s = 1.5;
  r = run_real(ro, s.args({"-t", "2", "-c", "1", "-f", dir.file("slow.txt")}), stop);
  // A signal that comes only after the range is done ends a complete run.
  if (r.shell_status() != 0 && r.err.find("Sieve complete") == std::string::npos) {
    EXPECT_EQ(r.term_signal, SIGTERM) << r.err;
    EXPECT_NE(r.err.find("\nSieve incomplete: "), std::string::npos) << r.err;
    totals t;
    EXPECT_TRUE(totals_in(r.err, &t)) << r.err;
  }
  EXPECT_FALSE(can_create_in(ro));
  EXPECT_TRUE(temp_dir_list_empty(ro));
}

} // namespace

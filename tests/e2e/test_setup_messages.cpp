// Black box: korvane-cuda's search set-up as a user sees it. Command lines
// (and configuration files) whose search options or ranges are refused, with
// their exact output and exit status; the set-up lines of accepted runs; and
// the device lines of the workers, for device 0 (the host backend on a machine
// without CUDA) and device 1, which does not exist there.
#include <gtest/gtest.h>
#include <sched.h>

#include <regex>
#include <string>
#include <vector>

#include "tests/support/process.h"

namespace {

const std::string program = KV_PROGRAM;
const std::string banner = "korvane version cuda-0.2.3b (testing)\n";

run_result run_in(const temp_dir& dir, const std::vector<std::string>& args,
                  double timeout_s = 60) {
  run_options options;
  options.cwd = dir.path;
  options.timeout_s = timeout_s;
  return run_program(program, args, options);
}

std::string joined(const std::vector<std::string>& args) {
  std::string text = "korvane-cuda";
  for (const std::string& a : args) text += " " + a;
  return text;
}

std::string expand(std::string text) {
  const std::string marker = "<prog>";
  for (size_t at = text.find(marker); at != std::string::npos; at = text.find(marker))
    text.replace(at, marker.size(), program);
  return text;
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

struct reject_case {
  std::vector<std::string> args;
  std::string config; // kvconfig.txt, empty for none
  int status;         // exit status as the shell sees it
  std::string out;    // all of standard output after the banner
  std::string err;    // all of standard error; "<prog>" stands for argv[0]
};

// 2^40 .. 2^40 + 10^5: kmax 1000 gives nstep 31 there.
const std::vector<std::string> p40 = {"-p", "1099511627776", "-P", "1099511727776"};

std::vector<std::string> operator+(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SetupMessages, RefusedSearchSettings) {
  const reject_case cases[] = {
      // Values of the search options, refused by the option parser: status 1.
      {p40 + std::vector<std::string>{"-k", "0", "-K", "1000", "-N", "200"}, "", 1, "",
       "<prog>: out of range argument -k 0\n"},
      {p40 + std::vector<std::string>{"-k", "1", "--kmax=10x", "-N", "200"}, "", 1, "",
       "<prog>: invalid argument --kmax 10x\n"},
      {p40 + std::vector<std::string>{"-k", "1", "-K", "4611686018427387904", "-N", "200"}, "", 1, "",
       "<prog>: out of range argument -K 4611686018427387904\n"},
      {p40 + std::vector<std::string>{"-k", "1", "-K", "1000", "-n", "0", "-N", "200"}, "", 1, "",
       "<prog>: out of range argument -n 0\n"},
      {p40 + std::vector<std::string>{"-k", "1", "-K", "1000", "-N", "2147483648"}, "", 1, "",
       "<prog>: out of range argument -N 2147483648\n"},
      {p40 + std::vector<std::string>{"-k", "1", "-K", "1000", "-N", "200", "-M", "0"}, "", 1, "",
       "<prog>: out of range argument -M 0\n"},
      {p40 + std::vector<std::string>{"-k", "1", "-K", "1000", "-N", "200", "--modshift=0"}, "", 1, "",
       "<prog>: out of range argument --modshift 0\n"},
      {p40 + std::vector<std::string>{"-k", "1", "-K", "1000", "-N", "200", "-d", "-1"}, "", 1, "",
       "<prog>: out of range argument -d -1\n"},
      {p40 + std::vector<std::string>{"-k", "1", "-K", "1000", "-N", "200", "--device=2147483648"}, "", 1, "",
       "<prog>: out of range argument --device 2147483648\n"},
      {p40 + std::vector<std::string>{"-k", "1", "-K", "1000", "-N", "200", "--mthreads=0"}, "", 1, "",
       "<prog>: out of range argument --mthreads 0\n"},
      {p40 + std::vector<std::string>{"-k", "1", "-K", "1000", "-N", "200", "-m", "2147483649"}, "", 1, "",
       "<prog>: out of range argument -m 2147483649\n"},
      {p40, "kmin 0\n", 1, "", "kvconfig.txt: out of range argument kmin 0\n"},
      {p40, "kmin 1\nmodulus six\n", 1, "", "kvconfig.txt: invalid argument modulus six\n"},
      // The stepping parameters, refused after the nstart line: status -178.
      // Without -n, nmin = 2*40 - 16 - 1 = 63 for kmax 65536.
      {p40 + std::vector<std::string>{"-k", "1", "-K", "65536", "-N", "200"}, "", 78,
       "nstart=63, nstep=24\nDidn't change nstep from 24\n",
       "Error: nmin too small at 63 (must be at least 64).\n"},
      {p40 + std::vector<std::string>{"-k", "1", "-K", "1000", "-n", "63", "-N", "200"}, "", 78,
       "nstart=63, nstep=31\nDidn't change nstep from 31\n",
       "Error: nmin too small at 63 (must be at least 64).\n"},
      // The kernels need pmin above 2^32: refused at set-up, before the sieve
      // starts (and before the other range checks: kmax 5e9 >= pmin too).
      {{"-p", "3e9", "-P", "3000100000", "-k", "1", "-K", "1", "-n", "64", "-N", "200"}, "", 78, "",
       "Error: PMin is too small, <= 2^32!\n"},
      {{"-p", "4294967296", "-P", "4295067296", "-k", "1", "-K", "5e9", "-n", "64", "-N", "200"}, "", 78, "",
       "Error: PMin is too small, <= 2^32!\n"},
      // nmax is exclusive: n 200 to 200 holds no n, nor 5000 to 5000.
      {p40 + std::vector<std::string>{"-k", "1", "-K", "2000000001", "-n", "5000", "-N", "5000"}, "", 78, "",
       "nmin < nmax is required: nmax is exclusive (nmin <= n < nmax), so n 5000 to 5000 is empty; "
       "-n 5000 -N 5001 sieves n = 5000 alone\n"},
      {p40 + std::vector<std::string>{"-k", "1", "-K", "1000", "-n", "200", "-N", "200"}, "", 78, "",
       "nmin < nmax is required: nmax is exclusive (nmin <= n < nmax), so n 200 to 200 is empty; "
       "-n 200 -N 201 sieves n = 200 alone\n"},
      // No range at all, and a value without its option (a file name without -i).
      {{}, "", 78, "",
       "pmax not specified, using default pmax = pmin + 1e9\n"
       "Please specify an input file or all of kmin, kmax, and nmax\nRun with -h for the options and their limits.\n"},
      {{"terms.abcd", "-p", "1e12"}, "", 1, "",
       "<prog>: unexpected argument `terms.abcd': every value follows its option (such as -i FILE)\n"},
      // The factors file: a directory, or a name in a missing directory from the file.
      {p40 + std::vector<std::string>{"-k", "1", "-K", "1000", "-n", "100", "-N", "200", "-f", "."}, "", 148,
       "nstart=100, nstep=31\n", "Cannot open factors file `.'\n"},
      {p40, "factors=sub/dir/f.txt\nkmin 3\nkmax 1000\nnmin 100\nnmax 200\n", 148, "nstart=100, nstep=31\n",
       "Cannot open factors file `sub/dir/f.txt'\n"},
  };
  for (const reject_case& c : cases) {
    SCOPED_TRACE(joined(c.args) + (c.config.empty() ? "" : "\n  kvconfig.txt: " + c.config));
    temp_dir dir;
    if (!c.config.empty()) dir.write("kvconfig.txt", c.config);
    run_result r = run_in(dir, c.args);
    EXPECT_EQ(r.shell_status(), c.status);
    EXPECT_EQ(r.out, banner + c.out);
    EXPECT_EQ(r.err, expand(c.err));
  }
}

// A fatal error of a worker's device set-up ends the whole process with its
// status, every time: the exit must not wait for the main thread or the
// device's own threads, and no status line follows the set-up lines. Runs a
// few times because a hang on that path depends on thread timing. The error
// is the self-test's refusal of a device that computes wrong flags (the host
// device's test-only fault; pmin at 2^32 is refused before the workers start).
TEST(SetupMessages, WorkerDeviceErrorEndsTheProcess) {
  const std::vector<std::string> args = {"-p", "4368190833", "-P", "4368194833", "-k", "1",
                                         "-K", "1",          "-n", "1000",       "-N", "50000"};
  SCOPED_TRACE(joined(args));
  for (int attempt = 0; attempt < 6; ++attempt) {
    SCOPED_TRACE("attempt " + std::to_string(attempt));
    temp_dir dir;
    run_options options;
    options.cwd = dir.path;
    options.timeout_s = 15;
    options.env = {"KV_HOST_TEST_FAULT=d_check_more_ns_32_fermi"};
    run_result r = run_program(program, args, options);
    ASSERT_FALSE(r.timed_out) << "the process hung after:\n" << r.err;
    if (r.err.find("CPU host backend") == std::string::npos) GTEST_SKIP() << "a CUDA device is present";
    EXPECT_EQ(r.shell_status(), 256 - 150) << r.err;
    EXPECT_EQ(r.out, banner + "nstart=1000, nstep=33\nnstep changed to 32\n"
                              "korvane initialized: 1 <= k <= 1, 1000 <= n < 50000\n");
    EXPECT_EQ(r.err.rfind("Sieve started: 4368190833 <= p < 4368194833\nThread 0 starting\n", 0), 0u) << r.err;
    const std::string refusal = "GPU 0 failed its self-test: d_check_more_ns_32_fermi gave wrong flags";
    ASSERT_NE(r.err.find(refusal), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find('\n', r.err.find(refusal)), r.err.size() - 1) << "nothing after the refusal:\n" << r.err;
  }
}

struct accept_case {
  std::vector<std::string> args;
  std::string config;
  std::string setup; // standard output from the nstart line to the initialized line
};

TEST(SetupMessages, SetUpLinesOfAcceptedRuns) {
  const std::vector<std::string> small_qmax = {"-Q", "16777216"};
  const std::vector<std::string> f7 = {"-p", "59649589127496217", "-P", "59649589127498217"};
  const accept_case cases[] = {
      // 65535*2^24 = 2^40 - 2^24 falls short of 2^40: nstep 25, left alone.
      {{"-p", "1099511627776", "-P", "1099511628776", "-k", "1", "-K", "65535", "-n", "64", "-N", "200"}, "",
       "nstart=64, nstep=25\nDidn't change nstep from 25\n"
       "korvane initialized: 1 <= k <= 65535, 64 <= n < 200\n"},
      // nstep 32 exactly with pmin >= 2^32: no nstep line at all.
      {{"-p", "17592186044416", "-P", "17592186045416", "-k", "1", "-K", "5001", "-n", "100", "-N", "3000"}, "",
       "nstart=100, nstep=32\nkorvane initialized: 1 <= k <= 5001, 100 <= n < 3000\n"},
      {{"-p", "4368190833", "-P", "4368194833", "-k", "1", "-K", "1", "-n", "1000", "-N", "50000"}, "",
       "nstart=1000, nstep=33\nnstep changed to 32\nkorvane initialized: 1 <= k <= 1, 1000 <= n < 50000\n"},
      {f7 + small_qmax + std::vector<std::string>{"-k", "1", "-K", "255", "-n", "64", "-N", "1000"}, "",
       "nstart=64, nstep=48\nDidn't change nstep from 48\nkorvane initialized: 1 <= k <= 255, 64 <= n < 1000\n"},
      // Short n ranges, where no step of nstep fits: one n (nstep falls to
      // 1), eleven n values (nstep 31 becomes 11, and 2^53 > 2^40), and one n
      // with a k range to 2^31 (nstep 10 needs 2^54). (nmin = nmax, an empty
      // range, is refused: RefusedSearchSettings.)
      {{"-p", "1099511627776", "-P", "1099511628776", "-k", "1", "-K", "1000", "-n", "200", "-N", "201"}, "",
       "nstart=200, nstep=31\nShort n range: nstep changed to 1, each n tested (d_check_short_ns)\n"
       "korvane initialized: 1 <= k <= 1001, 200 <= n < 201\n"},
      {{"-p", "1099511627776", "-P", "1099511628776", "-k", "1", "-K", "1000", "-n", "100", "-N", "110"}, "",
       "nstart=100, nstep=31\nShort n range: nstep changed to 1, each n tested (d_check_short_ns)\n"
       "korvane initialized: 1 <= k <= 1001, 100 <= n < 110\n"},
      {{"-p", "1099511627776", "-P", "1099511628776", "-k", "1", "-K", "2000000001", "-n", "5000", "-N", "5001"}, "",
       "nstart=5000, nstep=10\nShort n range: nstep changed to 1, each n tested (d_check_short_ns)\n"
       "korvane initialized: 1 <= k <= 2000000001, 5000 <= n < 5001\n"},
      // -b is accepted and changes nothing.
      {{"-p", "1099511627776", "-P", "1099511628776", "-k", "1", "-K", "65535", "-n", "64", "-N", "200", "-b", "7"},
       "", "nstart=64, nstep=25\nDidn't change nstep from 25\nkorvane initialized: 1 <= k <= 65535, 64 <= n < 200\n"},
      // All search settings from the file: kmin 3 -> 6*0+5, kmax 255 -> 6*42+5.
      {f7 + small_qmax, "kmin=3\nkmax 255\nnmin=64\nnmax 1000\nbitsatatime 7\nmodulus 6\nmodshift 5\n",
       "nstart=64, nstep=48\nDidn't change nstep from 48\nkorvane initialized: 5 <= k <= 257, 64 <= n < 1000\n"},
      // The command line wins over the file: kmax 101 gives nstep 50.
      {f7 + small_qmax + std::vector<std::string>{"-K", "101", "-n", "100"}, "kmin=3\nkmax 255\nnmin=64\nnmax 1000\n",
       "nstart=100, nstep=50\nDidn't change nstep from 50\nkorvane initialized: 3 <= k <= 101, 100 <= n < 1000\n"},
  };
  for (const accept_case& c : cases) {
    SCOPED_TRACE(joined(c.args) + (c.config.empty() ? "" : "\n  kvconfig.txt: " + c.config));
    temp_dir dir;
    if (!c.config.empty()) dir.write("kvconfig.txt", c.config);
    run_result r = run_in(dir, c.args);
    EXPECT_EQ(r.shell_status(), 0) << r.err;
    EXPECT_EQ(r.out.rfind(banner + c.setup, 0), 0u) << r.out;
    const std::string& pmin = c.args[1];
    const std::string& pmax = c.args[3];
    EXPECT_EQ(r.err.rfind("Sieve started: " + pmin + " <= p < " + pmax + "\n", 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\nSieve complete: " + pmin + " <= p < " + pmax + "\n"), std::string::npos) << r.err;
  }
}

// The worker lines of device 0, taken from a run on it: the name line, the
// compute capability and the multiprocessor count. On a machine without CUDA
// device 0 is the host backend, compute capability 2.0, with one
// multiprocessor per CPU the process may run on.
struct device_lines {
  std::string text; // the three lines
  bool host = false;
};

device_lines device_0_lines(const std::string& err) {
  static const std::regex form("Detected GPU 0: ([^\n]*)\nDetected compute capability: (\\d+)\\.(\\d+)\n"
                               "Detected (\\d+) multiprocessors\\.\n");
  std::smatch m;
  device_lines d;
  if (!std::regex_search(err, m, form)) return d;
  d.text = m[0];
  d.host = find_host_device_name(m[1].str()) == 0;
  if (d.host) {
    cpu_set_t set;
    CPU_ZERO(&set);
    int cpus = sched_getaffinity(0, sizeof set, &set) == 0 ? CPU_COUNT(&set) : 1;
    EXPECT_EQ(m[2].str() + "." + m[3].str(), "2.0");
    EXPECT_EQ(m[4].str(), std::to_string(cpus));
    EXPECT_EQ(find_host_device_name(m[1].str(), std::to_string(cpus) + " threads"), 0u)
        << m[1];
  }
  return d;
}

TEST(SetupMessages, DeviceLines) {
  // The window holds 4368192833, a factor of 2^22384+1.
  const std::vector<std::string> range = {"-p", "4368190833", "-P", "4368194833", "-k", "1",
                                          "-K", "1",          "-n", "1000",       "-N", "50000"};
  const std::string started = "Sieve started: 4368190833 <= p < 4368194833\n";
  const std::string sieve_complete = "\nSieve complete: 4368190833 <= p < 4368194833\n";
  const std::string complete = "\nWaiting for threads to exit" + sieve_complete;

  temp_dir dir0;
  run_result r = run_in(dir0, range + std::vector<std::string>{"-d", "0"});
  SCOPED_TRACE(joined(range) + " -d 0");
  ASSERT_EQ(r.shell_status(), 0) << r.err;
  device_lines dev = device_0_lines(r.err);
  ASSERT_FALSE(dev.text.empty()) << r.err;
  if (!dev.host) GTEST_SKIP() << "a CUDA device is present: " << dev.text;
  EXPECT_EQ(r.err.rfind(started + "Thread 0 starting\n" + dev.text + "\nThread 0 completed" + complete, 0), 0u)
      << r.err;
  EXPECT_NE(r.out.find("4368192833 | 1*2^22384+1\nFound 1 factor\n"), std::string::npos) << r.out;

  // Device 1 does not exist: the worker reports it and takes no chunk, so the
  // run ends incomplete at its first candidate, with a checkpoint left there,
  // and fails: no worker could work.
  {
    temp_dir dir;
    r = run_in(dir, range + std::vector<std::string>{"-d", "1"});
    SCOPED_TRACE("-d 1");
    EXPECT_EQ(r.shell_status(), 1) << r.err;
    EXPECT_NE(r.err.find("Error: the sieve is incomplete: 1 of 1 workers could not work.\n"), std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.rfind(started +
                              "Thread 0 starting\nGPU 1 not compute-capable.\n"
                              "\nWaiting for threads to exit\nSieve incomplete: 4368190833 <= p < 4368190833\n"
                              "count=0,sum=0x0000000000000000\n",
                          0),
              0u)
        << r.err;
    EXPECT_EQ(r.err.find("Detected"), std::string::npos);
    EXPECT_NE(r.out.find("Found 0 factors\n"), std::string::npos) << r.out;
    EXPECT_TRUE(dir.exists("kvcheck4368190833.txt"));
    EXPECT_EQ(dir.read("kvfactors.txt"), "");
  }

  // Several workers: the lines of each, counted (threads start in any order,
  // their lines interleave, and a completion line has no line end of its own).
  struct threads_case {
    std::vector<std::string> extra;
    std::vector<std::pair<std::string, size_t>> counts; // text, occurrences up to the completion
  };
  std::vector<std::string> dev_lines = split_lines(dev.text);
  for (std::string& line : dev_lines) line += "\n";
  ASSERT_EQ(dev_lines.size(), 3u);
  const threads_case cases[] = {
      {{"-t", "3"},
       {{"Thread 0 starting\n", 1}, {"Thread 1 starting\n", 1}, {"Thread 2 starting\n", 1},
        {"GPU 1 not compute-capable.\n", 1}, {"GPU 2 not compute-capable.\n", 1}, {dev_lines[0], 1},
        {dev_lines[1], 1}, {dev_lines[2], 1}, {"Detected", 3}, {"\nThread 0 completed", 1}, {"completed", 1}}},
      {{"-t", "2", "-d", "0"},
       {{"Thread 0 starting\n", 1}, {"Thread 1 starting\n", 1}, {dev_lines[0], 2}, {dev_lines[1], 2},
        {dev_lines[2], 2}, {"Detected", 6}, {"not compute-capable", 0}, {"\nThread 0 completed", 1},
        {"\nThread 1 completed", 1}}},
  };
  for (const threads_case& c : cases) {
    SCOPED_TRACE(joined(range + c.extra));
    temp_dir dir;
    r = run_in(dir, range + c.extra);
    EXPECT_EQ(r.shell_status(), 0) << r.err;
    ASSERT_EQ(r.err.rfind(started, 0), 0u) << r.err;
    // The main thread may report the first ended worker before the others end.
    size_t end = r.err.find(sieve_complete);
    ASSERT_NE(end, std::string::npos) << r.err;
    const std::string head = r.err.substr(0, end);
    EXPECT_EQ(occurrences(head, "\nWaiting for threads to exit"), 1u) << r.err;
    for (const auto& [text, count] : c.counts) EXPECT_EQ(occurrences(head, text), count) << text << " in\n" << r.err;
    // One factor line, then the count at the end; a second worker's set-up
    // line may come between them, as it opens its device while the first
    // already reports.
    EXPECT_EQ(occurrences(r.out, "4368192833 | 1*2^22384+1\n"), 1u) << r.out;
    EXPECT_NE(r.out.find("4368192833 | 1*2^22384+1\n"), std::string::npos) << r.out;
    EXPECT_TRUE(r.out.ends_with("Found 1 factor\n")) << r.out;
  }

  // Two workers on the missing device: each says so, and nothing is sieved.
  temp_dir dir;
  r = run_in(dir, range + std::vector<std::string>{"-t", "2", "-d", "1"});
  SCOPED_TRACE("-t 2 -d 1");
  EXPECT_EQ(r.shell_status(), 1) << r.err;
  EXPECT_NE(r.err.find("Error: the sieve is incomplete: 2 of 2 workers could not work.\n"), std::string::npos)
      << r.err;
  EXPECT_EQ(occurrences(r.err, "GPU 1 not compute-capable.\n"), 2u) << r.err;
  EXPECT_NE(r.err.find("Sieve incomplete: 4368190833 <= p < 4368190833\n"), std::string::npos) << r.err;
}

} // namespace

// korvane-cuda-boinc run without a BOINC client, each run in a directory of its
// own (a second instance in the same directory would wait for the first's lock).
// The factor lines must equal the standalone program's and the brute force's;
// they stay in "kvfactors.txt.0" until the range is complete and are then moved
// to the resolved name of the factors file. Standard error goes to stderr.txt.
#include <gtest/gtest.h>
#include <glob.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <set>
#include <thread>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"

namespace {

const std::string boinc_program = KV_BOINC_PROGRAM;
const std::string standalone_program = KV_PROGRAM;
const char* const temp_factors = "kvfactors.txt.0";

run_options in_dir(const temp_dir& dir, double timeout_s = 120) {
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = timeout_s;
  return o;
}

// Runs with the call probe preloaded; its record goes to probe.log in dir.
run_options probed(const temp_dir& dir, double timeout_s = 120) {
  run_options o = in_dir(dir, timeout_s);
  // verify_asan_link_order=0 lets a sanitizer build start with the probe first.
  o.env = {std::string("LD_PRELOAD=") + KV_BOINC_PROBE, "KV_BOINC_PROBE_LOG=" + dir.file("probe.log"),
           "ASAN_OPTIONS=verify_asan_link_order=0"};
  return o;
}

// The probe's key=value words (every key is written once).
std::map<std::string, std::string> probe_values(const temp_dir& dir) {
  std::map<std::string, std::string> values;
  for (const std::string& line : split_lines(dir.read("probe.log"))) {
    size_t start = 0;
    while (start < line.size()) {
      size_t end = line.find(' ', start);
      if (end == std::string::npos) end = line.size();
      std::string word = line.substr(start, end - start);
      size_t eq = word.find('=');
      if (eq != std::string::npos) values[word.substr(0, eq)] = word.substr(eq + 1);
      start = end + 1;
    }
  }
  return values;
}

int probe_int(const std::map<std::string, std::string>& values, const std::string& key) {
  auto it = values.find(key);
  return it == values.end() ? -1000 : std::stoi(it->second);
}

std::vector<std::string> checkpoint_files(const temp_dir& dir) {
  std::vector<std::string> names;
  for (const std::string& n : dir.list())
    if (n.rfind("kvcheck", 0) == 0) names.push_back(n);
  return names;
}

std::string trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

// The brute force over pieces of the p range at once: the reference is one
// modular exponentiation per prime and n, much slower than the sieve.
std::set<std::string> expected_lines(factor_query q, int pieces = 6) {
  std::vector<std::future<std::set<std::string>>> parts;
  uint64_t step = (q.pmax - q.pmin) / pieces + 1;
  for (uint64_t lo = q.pmin; lo < q.pmax; lo += step) {
    factor_query part = q;
    part.pmin = lo;
    part.pmax = std::min(q.pmax, lo + step);
    parts.push_back(std::async(std::launch::async, [part] { return brute_force_factor_lines(part); }));
  }
  std::set<std::string> all;
  for (auto& p : parts) all.merge(p.get());
  return all;
}

// What a watcher thread saw in the run's directory before the run announced
// its end in stderr.txt.
struct run_watch {
  bool temp_seen = false;
  bool dest_seen = false;
  std::set<std::string> checkpoint_contents;
};

run_result run_watched(const std::vector<std::string>& args, const run_options& options,
                       const temp_dir& dir, const std::string& dest, run_watch& watch) {
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    while (!done) {
      // Look at the files first and at stderr.txt after: a file seen while the
      // end is not yet announced was there during the run.
      bool temp = dir.exists(temp_factors), dest_now = dir.exists(dest);
      std::vector<std::string> contents;
      for (const std::string& n : checkpoint_files(dir)) contents.push_back(dir.read(n));
      std::string err = dir.read("stderr.txt");
      if (err.find("Sieve complete") == std::string::npos && err.find("Sieve incomplete") == std::string::npos) {
        watch.temp_seen |= temp;
        watch.dest_seen |= dest_now;
        for (const std::string& c : contents)
          if (!c.empty()) watch.checkpoint_contents.insert(c);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  run_result r = run_program(boinc_program, args, options);
  done = true;
  watcher.join();
  return r;
}

struct sieve_case {
  const char* name;
  std::vector<std::string> args;
  factor_query query;
  const char* logical_factors; // the factors file name the program is given
  const char* physical_factors; // where a link file sends it, or nullptr
};

// p near 2^50 with k up to 2^36: the densest factors the kernels accept
// (they need 2^(64-nstep) <= pmin, and nstep grows as kmax shrinks).
constexpr uint64_t p50 = 1125899906842624; // 2^50
const std::string p50_text = "1125899906842624";

// Proth and Riesel ranges with about a hundred factors each.
std::vector<sieve_case> complete_cases() {
  return {
      {"proth_through_link_file",
       {"-p", p50_text, "-P", "1125899907842624", "-k", "1", "-K", "68719476735", "-n", "64", "-N", "1000"},
       ref_query(p50, 1125899907842624, 1, 68719476735, 64, 1000),
       "kvfactors.txt",
       "out/proth_factors.txt"},
      {"riesel_named_file",
       {"-R", "-p", "1125900906842624", "-P", "1125900907842624", "-k", "1000", "-K", "60000000000", "-n", "70", "-N",
        "1000", "-f", "riesel.txt"},
       ref_query(1125900906842624, 1125900907842624, 1000, 60000000000, 70, 1000, -1),
       "riesel.txt",
       nullptr},
  };
}

TEST(BoincStandalone, CompleteRangeMatchesStandaloneAndBruteForce) {
  for (const sieve_case& c : complete_cases()) {
    SCOPED_TRACE(c.name);
    temp_dir boinc_dir, standalone_dir;
    std::string link;
    if (c.physical_factors) {
      ASSERT_EQ(system(("mkdir -p '" + boinc_dir.file("out") + "'").c_str()), 0);
      link = std::string("<soft_link>") + c.physical_factors + "</soft_link>\n";
      boinc_dir.write(c.logical_factors, link);
    }
    auto standalone = std::async(std::launch::async, [&] {
      return run_program(standalone_program, c.args, in_dir(standalone_dir));
    });
    auto expected = std::async(std::launch::async, [&] { return expected_lines(c.query); });
    run_watch watch;
    std::string dest = c.physical_factors ? c.physical_factors : c.logical_factors;
    run_result r = run_watched(c.args, in_dir(boinc_dir), boinc_dir, dest, watch);
    run_result s = standalone.get();
    std::set<std::string> want = expected.get();

    ASSERT_EQ(r.exit_code, 0) << boinc_dir.read("stderr.txt");
    ASSERT_EQ(s.exit_code, 0) << s.err;
    EXPECT_FALSE(want.empty()) << "the range should hold factors";
    std::string found = boinc_dir.read(dest);
    EXPECT_EQ(factor_lines_in(found), want);
    EXPECT_EQ(factor_line_list(found).size(), want.size()) << "duplicate lines";
    EXPECT_EQ(factor_lines_in(found), factor_lines_in(standalone_dir.read(c.logical_factors)));
    EXPECT_EQ(factor_lines_in(r.out), want) << "factor lines echoed on standard output";
    // The lines reached their place only at the end; the link file is kept.
    EXPECT_FALSE(watch.dest_seen);
    EXPECT_FALSE(boinc_dir.exists(temp_factors));
    if (c.physical_factors) {
      EXPECT_EQ(boinc_dir.read(c.logical_factors), link);
    }
    EXPECT_TRUE(checkpoint_files(boinc_dir).empty()) << "a complete range deletes its checkpoint";
    EXPECT_EQ(trimmed(boinc_dir.read("boinc_finish_called")), "0");
    // Standard error went to the library's error file.
    std::string err = boinc_dir.read("stderr.txt");
    EXPECT_NE(err.find("Sieve started: "), std::string::npos) << err;
    EXPECT_NE(err.find("Sieve complete: "), std::string::npos) << err;
    EXPECT_EQ(r.err.find("Sieve complete"), std::string::npos) << r.err;
  }
}

TEST(BoincStandalone, CompleteRunWithoutFactorsWritesNoFactorsLine) {
  temp_dir dir;
  ASSERT_TRUE(expected_lines(ref_query(p50, p50 + 1000000, 3, 5, 64, 120)).empty());
  // The settings come from kvconfig.txt, reached through a link file.
  ASSERT_EQ(system(("mkdir -p '" + dir.file("conf") + "'").c_str()), 0);
  dir.write("kvconfig.txt", "<soft_link>conf/settings.cfg</soft_link>\n");
  dir.write("conf/settings.cfg", "pmin=" + p50_text + "\npmax 1125899907842624\nkmin 3\nkmax 5\nnmin 64\nnmax 120\n");
  run_result r = run_program(boinc_program, {}, in_dir(dir));
  ASSERT_EQ(r.exit_code, 0) << dir.read("stderr.txt");
  EXPECT_NE(dir.read("stderr.txt").find("Sieve complete: " + p50_text + " <= p < 1125899907842624"), std::string::npos)
      << dir.read("stderr.txt");
  EXPECT_EQ(dir.read("kvfactors.txt"), "no factors\n");
  EXPECT_FALSE(dir.exists(temp_factors));
  EXPECT_NE(r.out.find("Found 0 factors"), std::string::npos) << r.out;
}

// A range of about forty chunks; -m 1 makes batches small enough that nearly
// every chunk completes one, so the fraction done moves chunk by chunk.
const std::vector<std::string> long_args = {"-p", p50_text, "-P", "1125899916842624", "-k", "1", "-K",
                                            "68719476735", "-n", "64", "-N", "200", "-m", "1"};
factor_query long_query() { return ref_query(p50, 1125899916842624, 1, 68719476735, 64, 200); }

TEST(BoincStandalone, InterruptedRunKeepsTempFileAndNextRunAppends) {
  temp_dir dir;
  auto expected = std::async(std::launch::async, [] { return expected_lines(long_query()); });
  // SIGINT once 40% of the range is done.
  run_options first = probed(dir);
  first.env.push_back("KV_BOINC_PROBE_STOP_AT=0.4");
  run_result r1 = run_program(boinc_program, long_args, first);
  std::string err1 = dir.read("stderr.txt");
  ASSERT_NE(err1.find("Sieve incomplete: " + p50_text + " <= p < "), std::string::npos) << err1;
  // The signal is raised again at the very end.
  EXPECT_EQ(r1.term_signal, SIGINT) << r1.exit_code;
  EXPECT_FALSE(dir.exists("kvfactors.txt"));
  ASSERT_TRUE(dir.exists(temp_factors));
  std::string partial = dir.read(temp_factors);
  EXPECT_FALSE(factor_lines_in(partial).empty()) << "40% of this range holds factors";
  ASSERT_EQ(checkpoint_files(dir), std::vector<std::string>{"kvcheck" + p50_text + ".txt"});

  run_result r2 = run_program(boinc_program, long_args, in_dir(dir));
  ASSERT_EQ(r2.exit_code, 0) << dir.read("stderr.txt");
  std::string found = dir.read("kvfactors.txt");
  EXPECT_EQ(found.compare(0, partial.size(), partial), 0) << "the second run appends to the first's lines";
  EXPECT_LT(factor_lines_in(partial).size(), factor_lines_in(found).size());
  std::set<std::string> want = expected.get();
  EXPECT_EQ(factor_lines_in(found), want);
  EXPECT_EQ(factor_line_list(found).size(), want.size()) << "duplicate lines after the resume";
  EXPECT_FALSE(dir.exists(temp_factors));
  EXPECT_TRUE(checkpoint_files(dir).empty());
}

// A work unit the client ended after its last checkpoint had written more
// factor lines (here: the last three lines again and a cut line): the next
// attempt cuts the temporary file back to the length the checkpoint
// recorded, and writes those lines once. A checkpoint of a version that
// recorded no length keeps the file as it is; a start at pmin keeps nothing.
TEST(BoincStandalone, ResumeCutsTheTempFactorsFileBackToTheCheckpoint) {
  struct row {
    const char* name;
    bool strip_length;    // the checkpoint as an older version wrote it
    bool drop_checkpoint; // the next attempt starts at pmin
    size_t repeats;       // repeated lines expected in the result
  };
  const std::vector<row> rows = {
      {"checkpoint with the file's length", false, false, 0},
      {"checkpoint without it", true, false, 3},
      {"no checkpoint", false, true, 0},
  };
  auto expected = std::async(std::launch::async, [] { return expected_lines(long_query()); });
  const std::string checkpoint = "kvcheck" + p50_text + ".txt";
  std::vector<std::unique_ptr<temp_dir>> dirs;
  std::vector<std::future<std::string>> runs;
  for (const row& w : rows) {
    dirs.push_back(std::make_unique<temp_dir>());
    const temp_dir& d = *dirs.back();
    runs.push_back(std::async(std::launch::async, [&w, &d, &checkpoint] {
      run_options first = probed(d);
      first.env.push_back("KV_BOINC_PROBE_STOP_AT=0.4");
      run_program(boinc_program, long_args, first);
      std::string saved = d.read(checkpoint);
      std::vector<std::string> lines = factor_line_list(d.read(temp_factors));
      if (saved.empty() || lines.size() < 3) return std::string("first attempt left no checkpoint or too few lines");
      std::string more;
      for (size_t i = lines.size() - 3; i < lines.size(); ++i) more += lines[i] + "\n";
      d.write(temp_factors, d.read(temp_factors) + more + "1125899912345678 | 77*2^1");
      if (w.strip_length) {
        size_t at = saved.find(",factors_bytes=");
        if (at == std::string::npos) return std::string("no factors_bytes field: ") + saved;
        d.write(checkpoint, saved.substr(0, at) + "\n");
      }
      if (w.drop_checkpoint) remove(d.file(checkpoint).c_str());
      run_result r = run_program(boinc_program, long_args, in_dir(d));
      if (r.exit_code != 0) return "second attempt: status " + std::to_string(r.exit_code) + "\n" + d.read("stderr.txt");
      return std::string();
    }));
  }
  std::set<std::string> want = expected.get();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    const temp_dir& d = *dirs[i];
    ASSERT_EQ(runs[i].get(), "");
    std::string found = d.read("kvfactors.txt");
    EXPECT_EQ(factor_lines_in(found), want);
    EXPECT_EQ(factor_line_list(found).size(), want.size() + rows[i].repeats) << found;
    // The cut line goes with the rest, or stays (ended) with the whole file.
    EXPECT_EQ(found.find(" | 77*2^1\n") != std::string::npos, rows[i].repeats > 0) << found;
    const bool resumed = d.read("stderr.txt").find("Resuming from checkpoint") != std::string::npos;
    EXPECT_EQ(resumed, !rows[i].drop_checkpoint) << d.read("stderr.txt");
  }
}

TEST(BoincStandalone, ClientTimedCheckpointsFollowTheInitDataPeriod) {
  temp_dir timed, untimed;
  timed.write("init_data.xml", "<app_init_data>\n<checkpoint_period>1</checkpoint_period>\n</app_init_data>\n");
  // About 100 ms per chunk stretches the run to four seconds or more.
  run_options timed_options = probed(timed), untimed_options = probed(untimed);
  timed_options.env.push_back("KV_BOINC_PROBE_PACE_MS=100");
  untimed_options.env.push_back("KV_BOINC_PROBE_PACE_MS=100");
  auto expected = std::async(std::launch::async, [] { return expected_lines(long_query()); });
  // Without init_data.xml the library's period is 300 s: no checkpoint is offered.
  auto plain = std::async(std::launch::async, [&] { return run_program(boinc_program, long_args, untimed_options); });
  run_watch watch;
  run_result r = run_watched(long_args, timed_options, timed, "kvfactors.txt", watch);
  run_result p = plain.get();
  ASSERT_EQ(r.exit_code, 0) << timed.read("stderr.txt");
  ASSERT_EQ(p.exit_code, 0) << untimed.read("stderr.txt");

  auto v = probe_values(timed);
  EXPECT_GE(probe_int(v, "checkpoints"), 2) << timed.read("probe.log");
  EXPECT_EQ(probe_int(v, "checkpoints_with_file"), probe_int(v, "checkpoints")) << "checkpoint written before it is reported";
  EXPECT_GE(watch.checkpoint_contents.size(), 2u) << "checkpoint rewritten during the run";
  EXPECT_TRUE(watch.temp_seen);
  EXPECT_FALSE(watch.dest_seen);
  EXPECT_GT(probe_int(v, "fraction_calls"), 0);
  EXPECT_EQ(probe_int(v, "fraction_monotone"), 1);
  EXPECT_EQ(probe_int(v, "fraction_in_unit"), 1);
  EXPECT_GT(v.count("fraction_last") ? std::stod(v["fraction_last"]) : -1.0, 0.9);
  EXPECT_EQ(probe_int(probe_values(untimed), "checkpoints"), 0) << untimed.read("probe.log");
  // Every batch was a critical section of its own, closed once its flags
  // were collected; the end of the run is one that stays open to the finish.
  EXPECT_GT(probe_int(v, "sections"), probe_int(v, "fraction_calls")) << timed.read("probe.log");
  EXPECT_EQ(probe_int(v, "rename_depth"), 1) << timed.read("probe.log");
  EXPECT_EQ(probe_int(v, "finish_depth"), 1) << timed.read("probe.log");
  std::set<std::string> want = expected.get();
  EXPECT_EQ(factor_lines_in(timed.read("kvfactors.txt")), want);
  EXPECT_EQ(factor_line_list(timed.read("kvfactors.txt")).size(), want.size()) << "duplicate lines";
  EXPECT_EQ(factor_lines_in(untimed.read("kvfactors.txt")), want);
}

// A client that allows a checkpoint after every chunk. The range is 39 whole
// chunks of 262144 numbers (16384 bytes of odd numbers), so the last chunk
// fills batches too and ends exactly at pmax: a checkpoint offered after it
// would record pmax, which the reader refuses (a stopped work unit would
// start again from pmin). Every checkpoint taken lies inside the range; the
// final one at the end is deleted with the complete range.
TEST(BoincStandalone, ClientTimedCheckpointsStayBelowPmax) {
  const uint64_t pmax = p50 + 1 + 39 * 262144;
  std::vector<std::string> args = long_args;
  args[3] = std::to_string(pmax);
  ASSERT_EQ(long_args[2], "-P");
  temp_dir dir;
  run_options options = probed(dir);
  options.env.push_back("KV_BOINC_PROBE_CHECKPOINT_ALWAYS=1");
  auto expected = std::async(std::launch::async,
                             [pmax] { return expected_lines(ref_query(p50, pmax, 1, 68719476735, 64, 200)); });
  run_result r = run_program(boinc_program, args, options);
  ASSERT_EQ(r.exit_code, 0) << dir.read("stderr.txt");
  auto v = probe_values(dir);
  // The last chunk processed a batch, so the program had the chance at pmax.
  EXPECT_EQ(v["fraction_last"], "1.000000000") << dir.read("probe.log");
  EXPECT_GE(probe_int(v, "checkpoints"), 30) << dir.read("probe.log");
  EXPECT_EQ(probe_int(v, "checkpoints_with_file"), probe_int(v, "checkpoints"));
  uint64_t highest = v.count("checkpoint_p_max") ? std::stoull(v["checkpoint_p_max"]) : 0;
  EXPECT_GT(highest, p50 + (pmax - p50) / 2) << dir.read("probe.log");
  EXPECT_LT(highest, pmax) << dir.read("probe.log");
  EXPECT_NE(dir.read("stderr.txt").find("Sieve complete: "), std::string::npos) << dir.read("stderr.txt");
  EXPECT_TRUE(checkpoint_files(dir).empty());
  std::set<std::string> want = expected.get();
  EXPECT_EQ(factor_lines_in(dir.read("kvfactors.txt")), want);
}

// A range of about 1400 primes, fewer than the smallest batch (2048 primes
// with one host thread): the priority rows also show that such a run reports
// no fraction done and offers no checkpoint.
const std::vector<std::string> tiny_args = {"-p", p50_text, "-P", "1125899906892624", "-k", "1", "-K",
                                            "68719476735", "-n", "64", "-N", "200"};

TEST(BoincStandalone, PrioritySettingChoosesNormalThreadPriority) {
  struct row {
    std::vector<std::string> priority_args;
    int normal_thread_priority;
  };
  const std::vector<row> rows = {
      {{}, 1}, {{"-z", "low"}, 1}, {{"-z", "12"}, 1}, {{"-z", "13"}, 0}, {{"-z", "idle"}, 0}};
  std::vector<std::unique_ptr<temp_dir>> dirs;
  std::vector<std::future<run_result>> runs;
  for (const row& w : rows) {
    dirs.push_back(std::make_unique<temp_dir>());
    std::vector<std::string> args = tiny_args;
    args.insert(args.end(), w.priority_args.begin(), w.priority_args.end());
    const temp_dir& d = *dirs.back();
    runs.push_back(std::async(std::launch::async, [args, &d] { return run_program(boinc_program, args, probed(d)); }));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const temp_dir& d = *dirs[i];
    run_result r = runs[i].get();
    SCOPED_TRACE(rows[i].priority_args.empty() ? "no -z" : "-z " + rows[i].priority_args[1]);
    ASSERT_EQ(r.exit_code, 0) << d.read("stderr.txt");
    auto v = probe_values(d);
    EXPECT_EQ(probe_int(v, "status"), 0) << d.read("probe.log");
    EXPECT_EQ(probe_int(v, "normal_thread_priority"), rows[i].normal_thread_priority) << d.read("probe.log");
    EXPECT_EQ(probe_int(v, "multi_thread"), 0);
    // The client owns the priority: this build changes it for no -z.
    EXPECT_EQ(probe_int(v, "setpriority_calls"), 0) << d.read("probe.log");
    EXPECT_EQ(probe_int(v, "finish_nice"), probe_int(v, "init_nice"));
    EXPECT_EQ(probe_int(v, "fraction_calls"), 0) << "no full batch, no fraction done";
    EXPECT_EQ(probe_int(v, "checkpoints"), 0);
  }
}

// The GPU of a task: the one the client's init data names (gpu_device_num),
// else --device, else GPU 0; and a task that the client gave a GPU (a GPU
// type in the init data) never sieves on the CPU instead: without a CUDA
// device it ends through the temporary exit, and the client tries again
// later. KV_HOST_TEST_DEVICES gives the host backend two devices and makes it
// the stand-in for the client's GPU.
TEST(BoincStandalone, TheClientsGpuIsUsedAndNeverReplacedByTheCpu) {
  struct row {
    const char* name;
    const char* gpu_type; // nullptr: no init_data.xml (a CPU app version)
    int gpu_device_num;
    bool stand_in;
    std::vector<std::string> extra_args;
    int status;           // exit status (as the shell sees it)
    const char* stderr_text; // in stderr.txt
    bool sieved;          // the range was sieved to its end
  };
  const std::vector<row> rows = {
      {"CPU app version", nullptr, -1, false, {}, 0, "Detected GPU 0: CPU host backend", true},
      {"CPU app version, --device 1", "", -1, true, {"-d", "1"}, 0, "Detected GPU 1: CPU host backend", true},
      {"GPU assigned, no CUDA device", "NVIDIA", 0, false, {}, 0, "no CUDA device; trying again in 300 s", false},
      {"GPU assigned, no device number", "NVIDIA", -1, false, {}, 0, "no CUDA device; trying again in 300 s", false},
      {"GPU 1 assigned, --device 0", "NVIDIA", 1, true, {"-d", "0"}, 0, "Detected GPU 1: CPU host backend", true},
      {"GPU 3 assigned, two devices", "NVIDIA", 3, true, {}, -150 & 0xff, "GPU 3 not compute-capable.", false},
  };
  std::vector<std::unique_ptr<temp_dir>> dirs;
  std::vector<std::future<run_result>> runs;
  for (const row& w : rows) {
    dirs.push_back(std::make_unique<temp_dir>());
    const temp_dir& d = *dirs.back();
    if (w.gpu_type)
      d.write("init_data.xml", std::string("<app_init_data>\n<gpu_type>") + w.gpu_type + "</gpu_type>\n<gpu_device_num>" +
                                   std::to_string(w.gpu_device_num) + "</gpu_device_num>\n</app_init_data>\n");
    run_options o = probed(d);
    if (w.stand_in) o.env.push_back("KV_HOST_TEST_DEVICES=2");
    std::vector<std::string> args = tiny_args;
    args.insert(args.end(), w.extra_args.begin(), w.extra_args.end());
    runs.push_back(std::async(std::launch::async, [args, o] { return run_program(boinc_program, args, o); }));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    const row& w = rows[i];
    SCOPED_TRACE(w.name);
    const temp_dir& d = *dirs[i];
    run_result r = runs[i].get();
    std::string err = d.read("stderr.txt");
    if (i == 0 && err.find("CPU host backend") == std::string::npos) GTEST_SKIP() << "a CUDA device is present";
    EXPECT_EQ(r.exit_code, w.status) << err;
    EXPECT_NE(err.find(w.stderr_text), std::string::npos) << err;
    EXPECT_EQ(err.find("Sieve complete: ") != std::string::npos, w.sieved) << err;
    const bool temporary = err.find("trying again in") != std::string::npos;
    EXPECT_EQ(d.read("probe.log").find("temporary_exit delay=300 notice=0 reason=no CUDA device\n") != std::string::npos,
              temporary)
        << d.read("probe.log");
    if (temporary) {
      EXPECT_EQ(d.read("boinc_temporary_exit"), "300\nno CUDA device\n");
      EXPECT_EQ(err.find("Detected GPU"), std::string::npos) << "nothing ran on the CPU: " << err;
      EXPECT_EQ(d.read(temp_factors), "") << "nothing was sieved";
    }
  }
}

TEST(BoincStandalone, HelpEndsThroughFinishWithStatusZero) {
  temp_dir dir;
  run_result r = run_program(boinc_program, {"-h"}, in_dir(dir));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_NE(r.out.find("-h --help          Print this help\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("--nthreads"), std::string::npos) << "this build has no worker threads";
  // The finish call leaves the "finished" file a client looks for, so a work
  // unit run with -h ends instead of being started again.
  EXPECT_EQ(trimmed(dir.read("boinc_finish_called")), "0");
  EXPECT_NE((r.err + dir.read("stderr.txt")).find("called boinc_finish(0)"), std::string::npos) << r.err;

  // --version: the version line alone, ended the same way.
  temp_dir version_dir;
  r = run_program(boinc_program, {"--version"}, in_dir(version_dir));
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "korvane version cuda-0.2.3b (testing)\n");
  EXPECT_EQ(trimmed(version_dir.read("boinc_finish_called")), "0");
}

TEST(BoincStandalone, BadSettingsEndWithStatusOne) {
  struct row {
    const char* name;
    std::vector<std::string> args;
    const char* config; // kvconfig.txt content, or nullptr
    const char* message;
  };
  const std::vector<row> rows = {
      {"no nthreads option", {"-t", "2", "-p", "1e15", "-k", "1", "-K", "9", "-N", "99"}, nullptr, "'t'"},
      {"unknown option", {"--bogus"}, nullptr, "bogus"},
      {"pmin out of range", {"-p", "2"}, nullptr, "out of range argument -p 2"},
      {"pmax below pmin", {"-p", "5000", "-P", "4000"}, nullptr, "pmax must be greater than pmin"},
      {"config file name", {}, "bogus 1\n", "kvconfig.txt: unrecognised option `bogus'"},
  };
  std::vector<std::unique_ptr<temp_dir>> dirs;
  std::vector<std::future<run_result>> runs;
  for (const row& w : rows) {
    dirs.push_back(std::make_unique<temp_dir>());
    if (w.config) dirs.back()->write("kvconfig.txt", w.config);
    const temp_dir& d = *dirs.back();
    runs.push_back(std::async(std::launch::async, [&w, &d] { return run_program(boinc_program, w.args, in_dir(d)); }));
  }
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    run_result r = runs[i].get();
    std::string err = r.err + dirs[i]->read("stderr.txt");
    EXPECT_EQ(r.exit_code, 1) << err;
    EXPECT_NE(err.find(rows[i].message), std::string::npos) << err;
    EXPECT_NE(err.find("called boinc_finish(1)"), std::string::npos) << err;
  }
}

TEST(BoincStandalone, UnmovableFactorsFileKeepsTempFileAndEndsWith108) {
  temp_dir dir;
  dir.write("kvfactors.txt", "<soft_link>missing_dir/factors.txt</soft_link>\n");
  run_result r = run_program(boinc_program, tiny_args, in_dir(dir));
  EXPECT_EQ(r.exit_code, -108 & 0xff);
  std::string err = dir.read("stderr.txt");
  EXPECT_NE(err.find("Error: Couldn't move temp factors file to kvfactors.txt\n"), std::string::npos) << err;
  // The factors stay where the next attempt finds them.
  EXPECT_TRUE(dir.exists(temp_factors));
}

} // namespace

// korvane-cuda-boinc under the real BOINC client, with no project server: each
// work unit gets a client data directory holding a ready client_state.xml, and
// the client runs inside `unshare -n` (a private network namespace, so it can
// reach nothing) until exit_after_finish ends it. The client links the logical
// names the program opens to the project's files; the exit status it records
// and the factors file it finds in the project directory are what is checked.
// The app version is assembled as a project would ship it (scripts/boinc-app.sh:
// the program with its BOINC libraries beside it), and the client runs in a
// mount namespace too, where the system's libboinc-app7 libraries are hidden,
// as on a volunteer's host. Scenarios that drive the client (suspend and
// resume through its GUI RPC, a stop during the end of the run) run as a
// shell script inside the namespaces.
// Exits 77 (reported as skipped) where unshare -n -m is not permitted.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <future>
#include <iostream>
#include <set>
#include <sstream>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"

namespace {

const std::string boinc_program = KV_BOINC_PROGRAM;
const std::string standalone_program = KV_PROGRAM;
const std::string boinc_client = KV_BOINC_CLIENT;
const std::string boinccmd = KV_BOINCCMD;
const std::string probe_library = KV_BOINC_PROBE;
const std::string app_script = std::string(KV_SOURCE_DIR) + "/scripts/boinc-app.sh";
const std::string project_url = "http://test.test/";
const std::string project_dir = "projects/test.test";
const std::string app_file = "korvane-cuda-boinc";
// The libraries of Debian's libboinc-app7, which a volunteer's host lacks.
const std::vector<std::string> app_libraries = {"/usr/lib/x86_64-linux-gnu/libboinc_api.so.7",
                                                "/usr/lib/x86_64-linux-gnu/libboinc_graphics2.so.7",
                                                "/usr/lib/x86_64-linux-gnu/libboinc_opencl.so.7"};

struct wu_file {
  std::string physical; // name in the project directory
  std::string logical;  // name the program opens (the link file in the slot)
  std::string content;
};

struct work_unit {
  std::string name;
  std::string command_line;
  std::vector<wu_file> inputs;
  std::string output; // physical name of the factors file, or empty
  // A GPU app version: the coprocessor type (defined in cc_config.xml, a
  // stand-in for a GPU) it needs one of; empty for a CPU app version.
  std::string coproc = "";
};

// The app version assembled by scripts/boinc-app.sh: its directory, and its
// files as the script lists them (the program first).
std::string g_app_dir;
std::vector<std::string> g_app_files;

std::string file_info(const std::string& name, const std::string& extra) {
  return "<file_info>\n  <name>" + name + "</name>\n" + extra + "</file_info>\n";
}

std::string file_ref(const std::string& name, const std::string& open_name) {
  return "  <file_ref>\n    <file_name>" + name + "</file_name>\n    <open_name>" + open_name +
         "</open_name>\n  </file_ref>\n";
}

// One project, one app version of the program, one work unit and its result,
// ready to run (state 2: files downloaded) and the network never allowed.
std::string client_state(const work_unit& wu) {
  std::ostringstream s;
  s << "<client_state>\n<host_info>\n  <p_fpops>1000000000</p_fpops>\n  <p_calculated>1700000000</p_calculated>\n"
       "  <m_nbytes>8000000000</m_nbytes>\n  <d_total>100000000000</d_total>\n  <d_free>50000000000</d_free>\n"
       "</host_info>\n<project>\n  <master_url>"
    << project_url << "</master_url>\n  <project_name>test</project_name>\n</project>\n<app>\n  <name>korvane</name>\n</app>\n";
  for (const std::string& f : g_app_files) s << file_info(f, "  <status>1</status>\n  <executable/>\n");
  for (const wu_file& f : wu.inputs) s << file_info(f.physical, "  <status>1</status>\n");
  if (!wu.output.empty()) s << file_info(wu.output, "  <generated_locally/>\n  <max_nbytes>100000000</max_nbytes>\n");
  s << "<app_version>\n  <app_name>korvane</app_name>\n  <version_num>100</version_num>\n"
       "  <api_version>7.20.5</api_version>\n";
  if (!wu.coproc.empty())
    s << "  <plan_class>kvtest</plan_class>\n  <avg_ncpus>0.2</avg_ncpus>\n  <coproc>\n    <type>" << wu.coproc
      << "</type>\n    <count>1</count>\n  </coproc>\n";
  for (const std::string& f : g_app_files) {
    s << "  <file_ref>\n    <file_name>" << f << "</file_name>\n";
    if (f == app_file) s << "    <main_program/>\n";
    s << "  </file_ref>\n";
  }
  s << "</app_version>\n";
  s << "<workunit>\n  <name>" << wu.name << "</name>\n  <app_name>korvane</app_name>\n  <version_num>100</version_num>\n"
       "  <command_line>"
    << wu.command_line << "</command_line>\n";
  for (const wu_file& f : wu.inputs) s << file_ref(f.physical, f.logical);
  s << "</workunit>\n<result>\n  <name>" << wu.name << "_0</name>\n  <wu_name>" << wu.name
    << "</wu_name>\n  <state>2</state>\n  <report_deadline>4000000000</report_deadline>\n"
       "  <version_num>100</version_num>\n";
  if (!wu.coproc.empty()) s << "  <plan_class>kvtest</plan_class>\n";
  if (!wu.output.empty()) s << file_ref(wu.output, "kvfactors.txt");
  s << "</result>\n<user_network_request>3</user_network_request>\n</client_state>\n";
  return s.str();
}

// Run apps at their normal priority, without benchmarks or any contact
// outside; exit once the job is done; log the app's exit status. A CPU app
// version runs with the GPUs off; a GPU app version gets a coprocessor of
// the type it names, whose one instance is device 1.
std::string cc_config(const work_unit& wu, bool exit_after_finish) {
  std::string s =
      "<cc_config>\n<log_flags>\n  <task>1</task>\n  <task_debug>1</task_debug>\n"
      "  <checkpoint_debug>1</checkpoint_debug>\n  <coproc_debug>1</coproc_debug>\n</log_flags>\n<options>\n"
      "  <no_priority_change>1</no_priority_change>\n  <skip_cpu_benchmarks>1</skip_cpu_benchmarks>\n"
      "  <unsigned_apps_ok>1</unsigned_apps_ok>\n  <no_info_fetch>1</no_info_fetch>\n"
      "  <dont_contact_ref_site>1</dont_contact_ref_site>\n";
  // Also after a task that quit to be started again: scenarios that suspend
  // the task stop the client themselves.
  if (exit_after_finish) s += "  <exit_after_finish>1</exit_after_finish>\n";
  if (wu.coproc.empty())
    s += "  <no_gpus>1</no_gpus>\n";
  else
    s += "  <coproc>\n    <type>" + wu.coproc + "</type>\n    <count>1</count>\n    <device_nums>1</device_nums>\n"
         "    <peak_flops>1e10</peak_flops>\n  </coproc>\n";
  return s + "</options>\n</cc_config>\n";
}

// Work whatever the machine's other load; checkpoints allowed every second;
// a suspended task leaves memory (it quits, and starts again on resume).
const char* const global_prefs =
    "<global_preferences>\n  <suspend_cpu_usage>0</suspend_cpu_usage>\n  <cpu_usage_limit>100</cpu_usage_limit>\n"
    "  <max_ncpus_pct>100</max_ncpus_pct>\n  <run_if_user_active>1</run_if_user_active>\n"
    "  <run_on_batteries>1</run_on_batteries>\n  <disk_interval>1</disk_interval>\n"
    "  <leave_apps_in_memory>0</leave_apps_in_memory>\n</global_preferences>\n";

const char* const rpc_password = "kvtest";

void make_client_dir(const temp_dir& root, const work_unit& wu, bool exit_after_finish = true) {
  namespace fs = std::filesystem;
  fs::create_directories(root.file(project_dir));
  // Every file of the app version, as the project would ship it.
  for (const std::string& f : g_app_files)
    fs::copy_file(g_app_dir + "/" + f, root.file(project_dir + "/" + f));
  for (const wu_file& f : wu.inputs) root.write(project_dir + "/" + f.physical, f.content);
  root.write("client_state.xml", client_state(wu));
  root.write("account_test.test.xml", "<account>\n  <master_url>" + project_url +
                                          "</master_url>\n  <authenticator>none</authenticator>\n"
                                          "  <project_name>test</project_name>\n</account>\n");
  root.write("cc_config.xml", cc_config(wu, exit_after_finish));
  root.write("global_prefs_override.xml", global_prefs);
  root.write("gui_rpc_auth.cfg", std::string(rpc_password) + "\n");
}

// The start of every script inside the namespaces: the loopback up (for the
// GUI RPC), the libboinc-app7 libraries hidden under an empty file, and the
// program of the build tree (which has no libraries beside it) tried as the
// control: it must not start there.
std::string namespace_prelude(const temp_dir& root) {
  std::string s = "set -u\nip link set lo up\n: > '" + root.file("hidden") + "'\n";
  for (const std::string& lib : app_libraries) {
    std::error_code ec;
    std::string real = std::filesystem::canonical(lib, ec).string();
    if (!ec) s += "mount --bind '" + root.file("hidden") + "' '" + real + "' || exit 90\n";
  }
  s += "'" + boinc_program + "' --version >/dev/null 2>&1; echo \"control status $?\"\n";
  s += "B='" + boinc_client + "'; D='" + root.path + "'\n";
  return s;
}

run_result run_script(const temp_dir& root, const std::string& script, const std::vector<std::string>& env = {}) {
  run_options o;
  o.cwd = root.path;
  o.timeout_s = 120;
  o.env = env;
  root.write("scenario.sh", namespace_prelude(root) + script);
  return run_program("/usr/bin/unshare", {"-m", "-n", "/bin/sh", root.file("scenario.sh")}, o);
}

// The client runs the work unit to its end and exits (the shell execs it).
run_result run_client(const temp_dir& root, const std::vector<std::string>& env = {}) {
  return run_script(root, "exec \"$B\" --dir \"$D\" --no_gui_rpc\n", env);
}

size_t occurrences(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size())) ++n;
  return n;
}

// The exit status the client recorded for the result, or "" when none.
std::string recorded_exit_status(const temp_dir& root) {
  std::string state = root.read("client_state.xml");
  size_t at = state.find("<exit_status>");
  if (at == std::string::npos) return "";
  at += strlen("<exit_status>");
  return state.substr(at, state.find('<', at) - at);
}

// Every odd k below 256 with the n of 64..1063 that are not 0 mod 3 after
// adding k: an ABCD file of 128 blocks that also leaves out a third of the terms.
std::string candidate_terms(std::set<std::pair<uint64_t, uint32_t>>& terms) {
  std::ostringstream s;
  for (uint64_t k = 1; k < 256; k += 2) {
    uint32_t previous = 0;
    for (uint32_t n = 64; n < 1064; ++n) {
      if ((k + n) % 3 == 0) continue;
      terms.insert({k, n});
      if (previous == 0) {
        s << "ABCD " << k << "*2^$a+1 [" << n << "]\n";
      } else {
        s << n - previous << "\n";
      }
      previous = n;
    }
  }
  return s.str();
}

// p = 2^36 lets k reach 255 (the kernels need 2^(64-nstep) <= pmin); the range
// holds a handful of factors of these terms.
const char* const settings = "pmin=68719476736\npmax 69019476736\nquiet\n";
constexpr uint64_t settings_pmin = 68719476736, settings_pmax = 69019476736;

bool is_prime(uint64_t p) {
  if (p < 2 || p % 2 == 0) return p == 2;
  for (uint64_t q = 3; q * q <= p; q += 2)
    if (p % q == 0) return false;
  return true;
}

// Each line names a prime of the range that divides a listed k*2^n+1.
void expect_true_factors(const std::set<std::string>& lines, const std::set<std::pair<uint64_t, uint32_t>>& terms) {
  for (const std::string& line : lines) {
    unsigned long long p = 0, k = 0;
    unsigned n = 0;
    int sign = 0;
    ASSERT_EQ(sscanf(line.c_str(), "%llu | %llu*2^%u%d", &p, &k, &n, &sign), 4) << line;
    EXPECT_EQ(sign, 1) << line;
    EXPECT_TRUE(p >= settings_pmin && p < settings_pmax && is_prime(p)) << line;
    EXPECT_EQ((ref_mulmod(k % p, ref_powmod(2, n, p), p) + 1) % p, 0u) << line;
    EXPECT_TRUE(terms.count({k, n})) << "not a listed term: " << line;
  }
}

TEST(BoincClient, WorkUnitsRunToTheirRecordedExitStatus) {
  std::set<std::pair<uint64_t, uint32_t>> terms;
  const std::string abcd = candidate_terms(terms);
  const work_unit good{"kv_sieve",
                       "-i input.abcd",
                       {{"kv_sieve_terms.abcd", "input.abcd", abcd}, {"kv_sieve_settings.txt", "kvconfig.txt", settings}},
                       "kv_sieve_factors"};
  const work_unit bad{"kv_bad_option", "--no-such-option", {}, ""};
  const work_unit help{"kv_help", "-h", {}, ""};
  temp_dir good_dir, bad_dir, help_dir, standalone_dir;
  make_client_dir(good_dir, good);
  make_client_dir(bad_dir, bad);
  make_client_dir(help_dir, help);

  // The standalone program with the same files gives the lines to expect.
  standalone_dir.write("kvconfig.txt", settings);
  standalone_dir.write("terms.abcd", abcd);
  auto standalone = std::async(std::launch::async, [&] {
    run_options o;
    o.cwd = standalone_dir.path;
    return run_program(standalone_program, {"-i", "terms.abcd"}, o);
  });
  auto bad_run = std::async(std::launch::async, [&] { return run_client(bad_dir); });
  auto help_run = std::async(std::launch::async, [&] { return run_client(help_dir); });
  run_result g = run_client(good_dir);
  run_result b = bad_run.get();
  run_result h = help_run.get();
  run_result s = standalone.get();

  {
    SCOPED_TRACE("complete work unit");
    ASSERT_FALSE(g.timed_out);
    // The program without its libraries beside it cannot start in the namespace.
    EXPECT_NE(g.out.find("control status 127"), std::string::npos) << g.out;
    EXPECT_NE(g.out.find("process exited with status 0"), std::string::npos) << g.out << g.err;
    EXPECT_EQ(recorded_exit_status(good_dir), "0") << g.out;
    ASSERT_EQ(s.exit_code, 0) << s.err;
    std::set<std::string> expected = factor_lines_in(standalone_dir.read("kvfactors.txt"));
    EXPECT_FALSE(expected.empty());
    expect_true_factors(expected, terms);
    std::string found = good_dir.read(project_dir + "/" + good.output);
    EXPECT_EQ(factor_lines_in(found), expected) << found;
    EXPECT_EQ(factor_line_list(found).size(), expected.size()) << "duplicate lines";
    // The slot keeps the client's link files and the program's error file.
    EXPECT_NE(good_dir.read("slots/0/input.abcd").find("<soft_link>"), std::string::npos);
    EXPECT_NE(good_dir.read("slots/0/kvconfig.txt").find("<soft_link>"), std::string::npos);
    EXPECT_FALSE(good_dir.exists("slots/0/kvfactors.txt.0"));
    std::string err = good_dir.read("slots/0/stderr.txt");
    EXPECT_NE(err.find("Sieve complete: 68719476736 <= p < 69019476736"), std::string::npos) << err;
  }
  {
    SCOPED_TRACE("work unit with a bad option");
    ASSERT_FALSE(b.timed_out);
    EXPECT_NE(b.out.find("process exited with status 1"), std::string::npos) << b.out << b.err;
    EXPECT_EQ(recorded_exit_status(bad_dir), "1") << b.out;
  }
  {
    // A zero status needs the "finished" file too, else the client takes it
    // for a premature exit and would start the work unit again.
    SCOPED_TRACE("work unit with -h");
    ASSERT_FALSE(h.timed_out);
    EXPECT_NE(h.out.find("process exited with status 0"), std::string::npos) << h.out << h.err;
    EXPECT_EQ(h.out.find("no 'finished' file"), std::string::npos) << h.out;
    EXPECT_EQ(recorded_exit_status(help_dir), "0") << h.out;
  }
}

// A range of about forty chunks whose batches are small (-m 1): with the
// probe's pace of 150 ms a chunk it takes six seconds or more.
const std::string long_range = "-p 1125899906842624 -P 1125899916842624 -k 1 -K 68719476735 -n 64 -N 200 -m 1";
const std::vector<std::string> long_args = {"-p", "1125899906842624", "-P", "1125899916842624", "-k", "1", "-K",
                                            "68719476735", "-n", "64", "-N", "200", "-m", "1"};

// The lines the standalone program writes for args, in a directory of its own.
std::set<std::string> standalone_lines(const std::vector<std::string>& args) {
  temp_dir dir;
  run_options o;
  o.cwd = dir.path;
  run_result r = run_program(standalone_program, args, o);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  return factor_lines_in(dir.read("kvfactors.txt"));
}

// Shell helpers of the scenarios: a bounded wait for a condition, and the
// client's GUI RPC. The probe is preloaded into the client, and so into the
// program it starts (verify_asan_link_order=0 lets a sanitizer build start
// with the probe in front).
const char* const script_helpers =
    "S=\"$D/slots/0\"\n"
    "wait_for() { i=0; while ! eval \"$1\"; do i=$((i+1)); if [ $i -gt 600 ]; then echo \"timed out: $1\"; "
    "kill $C; wait $C; exit 1; fi; sleep 0.05; done; }\n"
    "rpc() { '" KV_BOINCCMD "' --host 127.0.0.1:31416 --passwd kvtest \"$@\"; }\n"
    "count() { n=$(grep -c \"$1\" \"$2\" 2>/dev/null); echo ${n:-0}; }\n";

// A GPU app version on a host whose one GPU (a stand-in coprocessor type) is
// device 1: the client writes gpu_device_num 1 into the init data, and the
// program opens device 1, though the work unit's command line says -d 0.
// The host backend stands in for the GPU with two devices. Without the
// stand-in there is no CUDA device: the task sieves nothing on the CPU and
// the client postpones it.
TEST(BoincClient, TheTaskUsesTheGpuTheClientAssigned) {
  const std::string range = "-p 1125899906842624 -P 1125899906892624 -k 1 -K 68719476735 -n 64 -N 200";
  work_unit wu{"kv_gpu", "-d 0 " + range, {}, "kv_gpu_factors", "kvtest_gpu"};
  temp_dir dir, no_gpu_dir;
  make_client_dir(dir, wu);
  make_client_dir(no_gpu_dir, wu);
  auto no_gpu = std::async(std::launch::async, [&] { return run_client(no_gpu_dir); });
  run_result r = run_client(dir, {"KV_HOST_TEST_DEVICES=2"});
  run_result n = no_gpu.get();
  {
    SCOPED_TRACE("no CUDA device");
    ASSERT_FALSE(n.timed_out);
    EXPECT_NE(n.out.find("Task kv_gpu_0 postponed for 300 seconds: no CUDA device"), std::string::npos) << n.out;
    std::string err = no_gpu_dir.read("slots/0/stderr.txt");
    EXPECT_NE(err.find("no CUDA device; trying again in 300 s"), std::string::npos) << err;
    EXPECT_EQ(err.find("Detected GPU"), std::string::npos) << err;
    EXPECT_EQ(no_gpu_dir.read("slots/0/kvfactors.txt.0"), "");
  }
  ASSERT_FALSE(r.timed_out);
  EXPECT_NE(r.out.find("process exited with status 0"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(recorded_exit_status(dir), "0") << r.out;
  EXPECT_NE(dir.read("slots/0/init_data.xml").find("<gpu_device_num>1</gpu_device_num>"), std::string::npos)
      << dir.read("slots/0/init_data.xml");
  std::string err = dir.read("slots/0/stderr.txt");
  EXPECT_NE(err.find("Detected GPU 1: CPU host backend"), std::string::npos) << err;
  EXPECT_EQ(err.find("Detected GPU 0"), std::string::npos) << err;
  EXPECT_NE(err.find("Sieve complete: "), std::string::npos) << err;
}

// The client suspends the task twice through its GUI RPC, each time after
// the task has checkpointed and written more lines; with leave_apps_in_memory
// off the task quits, and each resume starts it again from its checkpoint.
// The uploaded factors file holds each line once.
TEST(BoincClient, SuspendsAndResumesLeaveNoDuplicateLine) {
  work_unit wu{"kv_long", long_range, {}, "kv_long_factors"};
  temp_dir dir;
  make_client_dir(dir, wu, false);
  auto expected = std::async(std::launch::async, [] { return standalone_lines(long_args); });
  const std::string script = std::string(script_helpers) +
                             "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" + probe_library + "' KV_BOINC_PROBE_PACE_MS=150 KV_BOINC_PROBE_LOG=\"$D/probe.log\" "
                             "\"$B\" --dir \"$D\" --gui_rpc_port 31416 & C=$!\n"
                             "for cycle in 1 2; do\n"
                             "  wait_for '[ $(count \"Sieve started\" \"$S/stderr.txt\") -ge $cycle ]'\n"
                             "  wait_for 'ls \"$S\"/kvcheck*.txt >/dev/null 2>&1'\n"
                             "  sleep 1.5\n"
                             "  rpc --task http://test.test/ kv_long_0 suspend && echo \"suspended $cycle\"\n"
                             "  wait_for '[ $(count probe_exit \"$D/probe.log\") -ge $cycle ]'\n"
                             "  rpc --task http://test.test/ kv_long_0 resume && echo \"resumed $cycle\"\n"
                             "done\n"
                             "wait_for 'grep -q \"finish status\" \"$D/probe.log\"'\n"
                             "sleep 1; kill -TERM $C; wait $C; echo \"client exit $?\"\n";
  run_result r = run_script(dir, script);
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_NE(r.out.find("suspended 2\n"), std::string::npos) << r.out << r.err;
  EXPECT_NE(r.out.find("resumed 2\n"), std::string::npos) << r.out << r.err;
  EXPECT_EQ(recorded_exit_status(dir), "0") << r.out;
  std::string err = dir.read("slots/0/stderr.txt");
  EXPECT_EQ(occurrences(err, "Resuming from checkpoint"), 2u) << err;
  std::set<std::string> want = expected.get();
  ASSERT_FALSE(want.empty());
  std::string found = dir.read(project_dir + "/" + wu.output);
  EXPECT_EQ(factor_lines_in(found), want);
  EXPECT_EQ(factor_line_list(found).size(), want.size()) << "duplicate lines:\n" << found;
}

// The client is stopped (SIGTERM: it asks the task to quit) while the task
// moves its factors file into place, in the end of the run. The end is a
// critical section: the task finishes the work unit with status 0, and the
// next client session does not run it again.
TEST(BoincClient, AStopDuringTheEndOfTheRunLetsTheTaskFinish) {
  const std::string range = "-p 1125899906842624 -P 1125899907842624 -k 1 -K 68719476735 -n 64 -N 200";
  const std::vector<std::string> args = {"-p", "1125899906842624", "-P", "1125899907842624", "-k", "1", "-K",
                                         "68719476735", "-n", "64", "-N", "200"};
  work_unit wu{"kv_end", range, {}, "kv_end_factors"};
  temp_dir dir;
  make_client_dir(dir, wu);
  auto expected = std::async(std::launch::async, [&args] { return standalone_lines(args); });
  const std::string script = std::string(script_helpers) +
                             "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" + probe_library + "' KV_BOINC_PROBE_END_PAUSE_MS=1500 "
                             "KV_BOINC_PROBE_LOG=\"$D/probe.log\" \"$B\" --dir \"$D\" --no_gui_rpc & C=$!\n"
                             "wait_for '[ -e \"$S/kv_probe_in_end\" ]'\n"
                             "kill -TERM $C; wait $C; echo \"first client exit $?\"\n"
                             "cp \"$S/stderr.txt\" \"$D/task_stderr.txt\"\n"
                             "ASAN_OPTIONS=verify_asan_link_order=0 LD_PRELOAD='" + probe_library + "' KV_BOINC_PROBE_LOG=\"$D/probe.log\" "
                             "\"$B\" --dir \"$D\" --no_gui_rpc & C=$!\n"
                             "sleep 4; kill -TERM $C; wait $C; echo \"second client exit $?\"\n";
  run_result r = run_script(dir, script);
  ASSERT_FALSE(r.timed_out) << r.out;
  EXPECT_NE(r.out.find("second client exit"), std::string::npos) << r.out << r.err;
  std::string log = dir.read("probe.log");
  EXPECT_EQ(occurrences(log, "init_options"), 1u) << "the work unit ran again:\n" << log;
  EXPECT_NE(log.find("finish status=0"), std::string::npos) << log;
  EXPECT_EQ(recorded_exit_status(dir), "0") << r.out;
  std::string err = dir.read("task_stderr.txt");
  EXPECT_NE(err.find("Sieve complete: "), std::string::npos) << err;
  std::set<std::string> want = expected.get();
  std::string found = dir.read(project_dir + "/" + wu.output);
  EXPECT_EQ(factor_lines_in(found), want);
  EXPECT_EQ(factor_line_list(found).size(), want.size()) << found;
}

// Whether this process may make network and mount namespaces (root, or a
// user namespace that allows it).
bool can_unshare() { return system("unshare -m -n true >/dev/null 2>&1") == 0; }

} // namespace

int main(int argc, char** argv) {
  if (!can_unshare()) {
    std::cout << "boinc_client: skipped: unshare -m -n is not permitted here\n";
    return 77;
  }
  struct stat st;
  if (boinc_client.empty() || stat(boinc_client.c_str(), &st) != 0 || stat(boinccmd.c_str(), &st) != 0) {
    std::cout << "boinc_client: the BOINC client (boinc-client) is not installed; scripts/setup.sh installs it\n";
    return 1;
  }
  // The app version, assembled once for every work unit.
  temp_dir app;
  g_app_dir = app.file("app");
  FILE* listing = popen(("'" + app_script + "' '" + g_app_dir + "' '" + boinc_program + "'").c_str(), "r");
  char line[512];
  while (listing && fgets(line, sizeof line, listing)) {
    std::string name = line;
    while (!name.empty() && name.back() == '\n') name.pop_back();
    if (!name.empty()) g_app_files.push_back(name);
  }
  if (!listing || pclose(listing) != 0 || g_app_files.empty() || g_app_files[0] != app_file) {
    std::cout << "boinc_client: scripts/boinc-app.sh failed\n";
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

// korvane-cuda-boinc under the real BOINC client, with no project server: each
// work unit gets a client data directory holding a ready client_state.xml, and
// the client runs inside `unshare -n` (a private network namespace, so it can
// reach nothing) until exit_after_finish ends it. The client links the logical
// names the program opens to the project's files; the exit status it records
// and the factors file it finds in the project directory are what is checked.
// Exits 77 (reported as skipped) where unshare -n is not permitted.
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
const std::string project_url = "http://test.test/";
const std::string project_dir = "projects/test.test";
const std::string app_file = "korvane-cuda-boinc";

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
};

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
  s << file_info(app_file, "  <status>1</status>\n  <executable/>\n");
  for (const wu_file& f : wu.inputs) s << file_info(f.physical, "  <status>1</status>\n");
  if (!wu.output.empty()) s << file_info(wu.output, "  <generated_locally/>\n  <max_nbytes>100000000</max_nbytes>\n");
  s << "<app_version>\n  <app_name>korvane</app_name>\n  <version_num>100</version_num>\n"
       "  <api_version>7.20.5</api_version>\n  <file_ref>\n    <file_name>"
    << app_file << "</file_name>\n    <main_program/>\n  </file_ref>\n</app_version>\n";
  s << "<workunit>\n  <name>" << wu.name << "</name>\n  <app_name>korvane</app_name>\n  <command_line>"
    << wu.command_line << "</command_line>\n";
  for (const wu_file& f : wu.inputs) s << file_ref(f.physical, f.logical);
  s << "</workunit>\n<result>\n  <name>" << wu.name << "_0</name>\n  <wu_name>" << wu.name
    << "</wu_name>\n  <state>2</state>\n  <report_deadline>4000000000</report_deadline>\n";
  if (!wu.output.empty()) s << file_ref(wu.output, "kvfactors.txt");
  s << "</result>\n<user_network_request>3</user_network_request>\n</client_state>\n";
  return s.str();
}

// Run apps at their normal priority, on the CPU only, without benchmarks or
// any contact outside; exit once the job is done; log the app's exit status.
const char* const cc_config =
    "<cc_config>\n<log_flags>\n  <task>1</task>\n  <task_debug>1</task_debug>\n"
    "  <checkpoint_debug>1</checkpoint_debug>\n</log_flags>\n<options>\n"
    "  <no_priority_change>1</no_priority_change>\n  <skip_cpu_benchmarks>1</skip_cpu_benchmarks>\n"
    "  <unsigned_apps_ok>1</unsigned_apps_ok>\n  <no_gpus>1</no_gpus>\n  <no_info_fetch>1</no_info_fetch>\n"
    "  <dont_contact_ref_site>1</dont_contact_ref_site>\n  <exit_after_finish>1</exit_after_finish>\n"
    "</options>\n</cc_config>\n";

// Work whatever the machine's other load; checkpoints allowed every second.
const char* const global_prefs =
    "<global_preferences>\n  <suspend_cpu_usage>0</suspend_cpu_usage>\n  <cpu_usage_limit>100</cpu_usage_limit>\n"
    "  <max_ncpus_pct>100</max_ncpus_pct>\n  <run_if_user_active>1</run_if_user_active>\n"
    "  <run_on_batteries>1</run_on_batteries>\n  <disk_interval>1</disk_interval>\n</global_preferences>\n";

void make_client_dir(const temp_dir& root, const work_unit& wu) {
  namespace fs = std::filesystem;
  fs::create_directories(root.file(project_dir));
  fs::copy_file(boinc_program, root.file(project_dir + "/" + app_file));
  fs::permissions(root.file(project_dir + "/" + app_file), fs::perms::owner_all, fs::perm_options::add);
  for (const wu_file& f : wu.inputs) root.write(project_dir + "/" + f.physical, f.content);
  root.write("client_state.xml", client_state(wu));
  root.write("account_test.test.xml", "<account>\n  <master_url>" + project_url +
                                          "</master_url>\n  <authenticator>none</authenticator>\n"
                                          "  <project_name>test</project_name>\n</account>\n");
  root.write("cc_config.xml", cc_config);
  root.write("global_prefs_override.xml", global_prefs);
}

run_result run_client(const temp_dir& root) {
  run_options o;
  o.cwd = root.path;
  o.timeout_s = 240;
  // unshare execs the client in place, so a time-out stops the client by its PID.
  return run_program("/usr/bin/unshare", {"-n", boinc_client, "--dir", root.path, "--no_gui_rpc"}, o);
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

// Whether this process may make a network namespace (root, or a user
// namespace that allows it).
bool can_unshare_network() { return system("unshare -n true >/dev/null 2>&1") == 0; }

} // namespace

int main(int argc, char** argv) {
  if (!can_unshare_network()) {
    std::cout << "boinc_client: skipped: unshare -n is not permitted here\n";
    return 77;
  }
  struct stat st;
  if (boinc_client.empty() || stat(boinc_client.c_str(), &st) != 0) {
    std::cout << "boinc_client: the BOINC client (boinc-client) is not installed; scripts/setup.sh installs it\n";
    return 1;
  }
  testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}

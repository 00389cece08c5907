// korvane-verify run as a program on the factors files that korvane-cuda (and
// korvane-cuda-boinc, where built) write in temporary directories: their own
// output verifies clean; planted bad lines are each reported with their file,
// line number and reason; --compare tells equal sets from a missing or an
// extra line; and a table of command lines gives the exit statuses 0, 1, 2.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "tests/support/brute_force.h"
#include "tests/support/process.h"

namespace {

const std::string verify_program = KV_VERIFY_PROGRAM;

run_result verify(const temp_dir& dir, const std::vector<std::string>& args) {
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = 120;
  return run_program(verify_program, args, o);
}

// A Proth and a Riesel range of korvane-cuda. Each of their lines is checked
// here with the tests' own primality test and modular power, so that the
// planted lines start from true factors.
struct program_output {
  std::string proth, riesel; // factors files
};

constexpr uint64_t run_pmin = 1000000000000, run_pmax = 1000200000000;

void expect_true_factor(const std::string& line, int sign) {
  unsigned long long p = 0, k = 0;
  unsigned n = 0;
  int s = 0;
  ASSERT_EQ(sscanf(line.c_str(), "%llu | %llu*2^%u%d", &p, &k, &n, &s), 4) << line;
  EXPECT_EQ(s, sign) << line;
  EXPECT_TRUE(p >= run_pmin && p < run_pmax && ref_is_prime(p)) << line;
  const uint64_t r = ref_mulmod(k % p, ref_powmod(2, n, p), p); // k*2^n mod p
  EXPECT_EQ(sign > 0 ? (r + 1) % p : (r + p - 1) % p, 0u) << line;
}

const program_output& outputs() {
  static const program_output out = [] {
    program_output o;
    for (int sign : {+1, -1}) {
      temp_dir dir;
      std::vector<std::string> args = {"-p", "1e12", "-P", std::to_string(run_pmax), "-k", "1", "-K", "10001",
                                       "-n", "64", "-N", "2000", "-q"};
      if (sign < 0) args.push_back("-R");
      run_options ro;
      ro.cwd = dir.path;
      ro.timeout_s = 120;
      run_result r = run_program(KV_PROGRAM, args, ro);
      EXPECT_EQ(r.exit_code, 0) << r.err;
      std::string text = dir.read("kvfactors.txt");
      for (const std::string& line : split_lines(text)) expect_true_factor(line, sign);
      (sign > 0 ? o.proth : o.riesel) = text;
    }
    return o;
  }();
  return out;
}

TEST(VerifyProgram, ProgramOutputVerifiesClean) {
  const program_output& o = outputs();
  ASSERT_GE(split_lines(o.proth).size(), 3u);
  ASSERT_GE(split_lines(o.riesel).size(), 3u);
  temp_dir dir;
  dir.write("proth.txt", o.proth);
  dir.write("riesel.txt", o.riesel);
  const std::string n_proth = std::to_string(split_lines(o.proth).size());
  // The window in the program's own number syntax, as the run was given it.
  run_result r = verify(dir, {"--pmin", "1e12", "--pmax=1000200000000", "proth.txt", "riesel.txt"});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  EXPECT_NE(r.out.find("proth.txt: " + n_proth + " lines: " + n_proth + " factors, 0 \"no factors\", 0 bad"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" 0 bad\n"), std::string::npos) << r.out;
  EXPECT_EQ(verify(dir, {"--compare", "proth.txt", "proth.txt"}).exit_code, 0);
}

struct planted_case {
  const char* what;
  std::string line;   // the planted line (no line feed)
  std::string reason; // the start of the reason in the report
};

// Good line i of a factors file, as p, k, n and sign.
struct parsed {
  unsigned long long p, k;
  unsigned n;
  int sign;
};
parsed parse(const std::string& line) {
  parsed x{};
  EXPECT_EQ(sscanf(line.c_str(), "%llu | %llu*2^%u%d", &x.p, &x.k, &x.n, &x.sign), 4) << line;
  return x;
}
std::string text_of(unsigned long long p, unsigned long long k, unsigned n, int sign) {
  return ref_factor_line(p, k, n, sign);
}

TEST(VerifyProgram, PlantedBadLinesAreEachCaughtWithTheirReason) {
  const std::vector<std::string> good = split_lines(outputs().proth);
  const std::vector<std::string> riesel = split_lines(outputs().riesel);
  ASSERT_GE(good.size(), 3u);
  const parsed a = parse(good[0]), b = parse(good[1]);
  const parsed r = parse(riesel[0]);
  unsigned long long composite = a.p + 2;
  while (ref_is_prime(composite)) composite += 2;
  const std::vector<planted_case> cases = {
      {"composite p", text_of(composite, a.k, a.n, +1), "p is composite"},
      {"wrong k", text_of(a.p, a.k + 2, a.n, +1), "wrong k or n: p does not divide"},
      {"k plus p", text_of(a.p, a.k + 2 * a.p, a.n, +1), "wrong k: not odd and below p"},
      {"wrong n", text_of(b.p, b.k, b.n + 1, +1), "wrong k or n: p does not divide"},
      {"wrong sign", text_of(r.p, r.k, r.n, +1), "wrong sign: p divides " + std::to_string(r.k) + "*2^" +
                                                     std::to_string(r.n) + "-1, not"},
      {"cut line", good[1].substr(0, good[1].size() - 2), "line cut short"},
      {"cut in p", good[1].substr(0, 5), "line cut short"},
      {"stray text", "Found 3 factors", "stray text: not a factor line"},
      {"stray text after", good[2] + " # checked", "stray text after the factor"},
      {"blank line", "", "empty line"},
      // F7's factor 59649589127497217 divides 2^128+1: true, but not of this range.
      {"p out of range", "59649589127497217 | 1*2^128+1", "p out of range: not 1000000000000 <= p < 1000200000000"},
  };
  // Good and planted lines alternate; line numbers count from 1.
  std::string text;
  std::vector<size_t> planted_at;
  size_t line = 0;
  for (size_t i = 0; i < cases.size(); ++i) {
    text += good[i % good.size()] + "\n";
    ++line;
    text += cases[i].line + "\n";
    planted_at.push_back(++line);
  }
  text += good[0]; // and the file cut inside its last line feed
  const size_t last = ++line;
  temp_dir dir;
  dir.write("planted.txt", text);
  run_result res = verify(dir, {"-p", "1e12", "-P", "1000200000000", "planted.txt"});
  EXPECT_EQ(res.exit_code, 1) << res.out << res.err;
  for (size_t i = 0; i < cases.size(); ++i) {
    const std::string expect = "planted.txt:" + std::to_string(planted_at[i]) + ": " + cases[i].reason;
    EXPECT_NE(res.out.find(expect), std::string::npos) << cases[i].what << ": want '" << expect << "' in\n" << res.out;
  }
  EXPECT_NE(res.out.find("planted.txt:" + std::to_string(last) + ": line cut short: no line feed"), std::string::npos)
      << res.out;
  const size_t bad = cases.size() + 1;
  EXPECT_NE(res.out.find(std::to_string(bad) + " bad\n"), std::string::npos) << res.out;
  // One report line per bad line, and the summary.
  EXPECT_EQ(split_lines(res.out).size(), bad + 1) << res.out;
}

TEST(VerifyProgram, CompareTellsMissingAndExtraLines) {
  const std::vector<std::string> lines = split_lines(outputs().proth);
  ASSERT_GE(lines.size(), 3u);
  auto joined = [](std::vector<std::string> v) {
    std::string t;
    for (const std::string& s : v) t += s + "\n";
    return t;
  };
  std::vector<std::string> shuffled = lines;
  shuffled.push_back(lines[1]); // a repeat, as a resumed run may write
  std::mt19937 rng(17);
  std::shuffle(shuffled.begin(), shuffled.end(), rng);
  std::vector<std::string> missing(lines.begin() + 1, lines.end());
  std::vector<std::string> extra = lines;
  extra.push_back("59649589127497217 | 1*2^128+1");
  std::vector<std::string> broken = lines;
  broken.back() = broken.back().substr(0, 8);
  temp_dir dir;
  dir.write("a.txt", outputs().proth);
  dir.write("same.txt", joined(shuffled));
  dir.write("missing.txt", joined(missing));
  dir.write("extra.txt", joined(extra));
  dir.write("broken.txt", joined(broken));
  dir.write("none.txt", "no factors\n");
  dir.write("empty.txt", "");

  run_result same = verify(dir, {"--compare", "a.txt", "same.txt"});
  EXPECT_EQ(same.exit_code, 0) << same.out;
  EXPECT_NE(same.out.find("a.txt and same.txt hold the same " + std::to_string(lines.size()) + " factors"),
            std::string::npos)
      << same.out;
  run_result m = verify(dir, {"--compare", "a.txt", "missing.txt"});
  EXPECT_EQ(m.exit_code, 1);
  EXPECT_NE(m.out.find("only in a.txt: " + lines[0] + "\n"), std::string::npos) << m.out;
  EXPECT_NE(m.out.find("differ: 1 factor only in a.txt, 0 only in missing.txt"), std::string::npos) << m.out;
  run_result e = verify(dir, {"--compare", "a.txt", "extra.txt"});
  EXPECT_EQ(e.exit_code, 1);
  EXPECT_NE(e.out.find("only in extra.txt: 59649589127497217 | 1*2^128+1\n"), std::string::npos) << e.out;
  run_result br = verify(dir, {"--compare", "broken.txt", "a.txt"});
  EXPECT_EQ(br.exit_code, 1);
  EXPECT_NE(br.out.find("broken.txt:" + std::to_string(lines.size()) + ": line cut short"), std::string::npos)
      << br.out;
  // A range without factors: "no factors" and an empty file hold the same (no) factor lines.
  EXPECT_EQ(verify(dir, {"--compare", "none.txt", "empty.txt"}).exit_code, 0);
  EXPECT_EQ(verify(dir, {"--compare", "none.txt", "a.txt"}).exit_code, 1);
}

struct status_case {
  std::vector<std::string> args;
  int status;
  const char* message; // in standard error (status 2) or standard output
};

TEST(VerifyProgram, ExitStatuses) {
  temp_dir dir;
  dir.write("good.txt", outputs().proth);
  dir.write("bad.txt", "1 | 1*2^1+1\n");
  dir.write("none.txt", "no factors\n");
  dir.write("empty.txt", "");
  std::filesystem::create_directory(dir.file("sub")); // opens, but cannot be read
  const std::vector<status_case> cases = {
      {{"good.txt"}, 0, " 0 bad"},
      {{"good.txt", "none.txt", "empty.txt"}, 0, "total: 3 files"},
      {{"--nonempty", "none.txt"}, 0, "1 \"no factors\""},
      {{"bad.txt"}, 1, "bad.txt:1: p out of range"},
      {{"good.txt", "bad.txt"}, 1, "total: 2 files"},
      {{"--nonempty", "empty.txt"}, 1, "empty file"},
      {{"--pmax=1000000000001", "good.txt"}, 1, "p out of range"},
      {{"-h"}, 0, "Usage: korvane-verify"},
      {{}, 2, "no file given"},
      {{"--frobnicate", "good.txt"}, 2, "unknown option --frobnicate"},
      {{"missing.txt"}, 2, "cannot open missing.txt"},
      {{"good.txt", "missing.txt"}, 2, "cannot open missing.txt"},
      {{"sub"}, 2, "error reading sub"},
      {{"--pmin", "1.5e9", "good.txt"}, 2, "invalid argument --pmin 1.5e9"},
      {{"--pmax", "1b63", "good.txt"}, 2, "out of range argument --pmax 1b63"},
      {{"--pmin", "5", "--pmax", "5", "good.txt"}, 2, "the range is empty"},
      {{"--pmin"}, 2, "missing value"},
      {{"--compare", "good.txt"}, 2, "--compare takes two files"},
      {{"--compare", "--pmin", "3", "good.txt", "good.txt"}, 2, "--compare takes two files"},
      {{"--compare", "good.txt", "missing.txt"}, 2, "cannot open missing.txt"},
  };
  for (const status_case& c : cases) {
    run_result r = verify(dir, c.args);
    std::string line = "korvane-verify";
    for (const std::string& a : c.args) line += " " + a;
    EXPECT_EQ(r.exit_code, c.status) << line << "\n" << r.out << r.err;
    const std::string& where = c.status == 2 ? r.err : r.out;
    EXPECT_NE(where.find(c.message), std::string::npos) << line << "\n" << r.out << r.err;
  }
}

#ifdef KV_BOINC_PROGRAM
// The open names of a BOINC template, in their order in the file.
std::vector<std::string> open_names(const std::string& xml) {
  std::vector<std::string> names;
  const std::regex open_name("<open_name>([^<]*)</open_name>");
  for (std::sregex_iterator it(xml.begin(), xml.end(), open_name), end; it != end; ++it) names.push_back((*it)[1]);
  return names;
}

// A work unit as the guide sets it up: the slot's link files carry the open
// names of docs/boinc's templates (file 0 the terms, file 1 the settings,
// the result's file the factors), the command line is the guide's. Its result
// passes the validator's init check and compares equal to the standalone
// program's factors for the same range.
TEST(VerifyProgram, WorkUnitFromTheDocsTemplatesValidates) {
  const std::string docs = std::string(KV_SOURCE_DIR) + "/docs/boinc/";
  auto slurp = [](const std::string& path) {
    std::string text;
    if (FILE* f = fopen(path.c_str(), "rb")) {
      char buf[4096];
      size_t n;
      while ((n = fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
      fclose(f);
    }
    return text;
  };
  const std::vector<std::string> inputs = open_names(slurp(docs + "korvane_in.xml"));
  const std::vector<std::string> outputs = open_names(slurp(docs + "korvane_out.xml"));
  // The names the program opens, as the real-client test links them.
  ASSERT_EQ(inputs, (std::vector<std::string>{"input.abcd", "kvconfig.txt"}));
  ASSERT_EQ(outputs, (std::vector<std::string>{"kvfactors.txt"}));
  const std::string settings = slurp(docs + "kv_settings.txt");
  ASSERT_FALSE(settings.empty());

  std::string terms; // odd k below 256, n 64..1063 with k+n not a multiple of 3, as in the guide
  for (int k = 1; k < 256; k += 2) {
    terms += "ABCD " + std::to_string(k) + "*2^$a+1 [64]\n";
    int previous = 64;
    for (int n = 65; n < 1064; ++n)
      if ((k + n) % 3) terms += std::to_string(n - previous) + "\n", previous = n;
  }
  temp_dir dir, standalone;
  std::filesystem::create_directories(dir.file("project"));
  std::filesystem::create_directories(dir.file("slot"));
  dir.write("project/kv_terms.abcd", terms);
  dir.write("project/kv_settings.txt", settings);
  const std::string physical[] = {"kv_terms.abcd", "kv_settings.txt"};
  for (size_t i = 0; i < inputs.size(); ++i)
    dir.write("slot/" + inputs[i], "<soft_link>../project/" + physical[i] + "</soft_link>\n");
  dir.write("slot/" + outputs[0], "<soft_link>../project/kv_1000000000000_0</soft_link>\n");
  const std::vector<std::string> range = {"-p", "1000000000000", "-P", "1001000000000"};
  std::vector<std::string> args = {"-i", "input.abcd"};
  args.insert(args.end(), range.begin(), range.end());
  run_options o;
  o.cwd = dir.file("slot");
  o.timeout_s = 120;
  run_result r = run_program(KV_BOINC_PROGRAM, args, o);
  ASSERT_EQ(r.exit_code, 0) << dir.read("slot/stderr.txt");
  standalone.write("terms.abcd", terms);
  args[1] = "terms.abcd";
  o.cwd = standalone.path;
  ASSERT_EQ(run_program(KV_PROGRAM, args, o).exit_code, 0);
  ASSERT_FALSE(split_lines(standalone.read("kvfactors.txt")).empty());

  run_result init = verify(dir, {"--nonempty", "project/kv_1000000000000_0"});
  EXPECT_EQ(init.exit_code, 0) << init.out << init.err;
  run_result cmp = verify(dir, {"--compare", "project/kv_1000000000000_0", standalone.file("kvfactors.txt")});
  EXPECT_EQ(cmp.exit_code, 0) << cmp.out << cmp.err;
}

// The BOINC build's result for a range without factors is "no factors",
// which passes the validator's init check.
TEST(VerifyProgram, BoincResultWithoutFactorsVerifies) {
  temp_dir dir;
  run_options o;
  o.cwd = dir.path;
  o.timeout_s = 120;
  run_result r = run_program(KV_BOINC_PROGRAM,
                             {"-p", "1125899906842624", "-P", "1125899907842624", "-k", "3", "-K", "5", "-n", "64",
                              "-N", "120"},
                             o);
  ASSERT_EQ(r.exit_code, 0) << dir.read("stderr.txt");
  ASSERT_EQ(dir.read("kvfactors.txt"), "no factors\n");
  run_result v = verify(dir, {"--nonempty", "kvfactors.txt"});
  EXPECT_EQ(v.exit_code, 0) << v.out << v.err;
}
#endif

} // namespace

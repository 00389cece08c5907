// korvane-verify: checks factors files of korvane-cuda and korvane-cuda-boinc
// line by line, or compares the factor lines of two files. Exit status 0 when
// all is good (or the two sets are equal), 1 when a line is bad (or the sets
// differ), 2 on a usage or I/O error. The forms BOINC's script validator runs:
// "korvane-verify --nonempty FILE" and "korvane-verify --compare A B".
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "base/number_parse.h"
#include "verify/verify_files.h"

namespace {

constexpr uint64_t two_62 = uint64_t{1} << 62;
// The version line of the sieve programs (driver/options.h), which this
// program does not link: the install test compares the two.
const char* const version_line = "korvane version cuda-0.2.3b (testing)\n";

const char* const usage_text =
    "Usage: korvane-verify [--pmin P0] [--pmax P1] [--nonempty] FILE...\n"
    "       korvane-verify --compare A B\n"
    "Checks that every line of each factors FILE is \"p | k*2^n+1\" or \"p | k*2^n-1\"\n"
    "in the program's own form, or \"no factors\", with p a prime dividing the number.\n"
    "  -p --pmin=P0    p must be at least P0 (the program's number syntax: 1e12, 2^40 as 1b40)\n"
    "  -P --pmax=P1    p must be below P1\n"
    "     --nonempty   a file with no line at all is bad (a BOINC result always has one)\n"
    "     --compare    exit 0 when A and B hold the same factor lines, order and repeats aside\n"
    "  -h --help       print this help\n"
    "     --version    print the version line\n"
    "Exit status: 0 all lines good (or the same lines), 1 a bad line (or a difference),\n"
    "2 a usage or I/O error.\n";

// Returns the exit status itself, so parse can hand it straight up. text is put right after
// message and is empty when there is nothing to quote.
int usage_error(const char* message, const char* text) {
  fprintf(stderr, "korvane-verify: %s%s\n%s", message, text, usage_text);
  return 2;
}

// window_given is kept apart from the window because --pmin=0 leaves pmin at its default, yet must
// still be refused with --compare. The file names point into argv and are not copied.
struct command {
  verify_settings settings;
  bool compare = false;
  bool window_given = false;
  std::vector<const char*> files;
};

// The value of an option given as "--name=V", "--name V", "-x V".
const char* option_value(int argc, char** argv, int* i, const char* arg, size_t name_length) {
  if (arg[name_length] == '=') return arg + name_length + 1;
  // Moves the caller's index on, so the loop in parse does not take the value for a file or an
  // option. The next argument is taken even if it starts with a dash.
  if (*i + 1 < argc) return argv[++*i];
  return nullptr;
}

bool is_option(const char* arg, const char* long_name, const char* short_name) {
  size_t n = strlen(long_name);
  // The byte after the long name must end it or be '=', so "--pminx" is unknown. A short name has
  // to stand alone: "-p5" is unknown too.
  return strcmp(arg, short_name) == 0 || (strncmp(arg, long_name, n) == 0 && (arg[n] == '\0' || arg[n] == '='));
}

// 0 when parsed, 2 after a usage message, -1 after the help or the version.
int parse(int argc, char** argv, command* c) {
  bool options_done = false;
  for (int i = 1; i < argc; ++i) {
    const char* arg = argv[i];
    if (options_done || arg[0] != '-' || arg[1] == '\0') {
      c->files.push_back(arg);
    } else if (strcmp(arg, "--") == 0) {
      options_done = true;
    } else if (strcmp(arg, "-h") == 0 || strcmp(arg, "--help") == 0) {
      fputs(usage_text, stdout);
      return -1;
    } else if (strcmp(arg, "--version") == 0) {
      fputs(version_line, stdout);
      return -1;
    } else if (strcmp(arg, "--compare") == 0) {
      c->compare = true;
    } else if (strcmp(arg, "--nonempty") == 0) {
      c->settings.nonempty = true;
    } else if (is_option(arg, "--pmin", "-p") || is_option(arg, "--pmax", "-P")) {
      const bool is_min = arg[1] == 'p' || strncmp(arg, "--pmin", 6) == 0;
      const char* value = option_value(argc, argv, &i, arg, arg[1] == '-' ? 6 : 2);
      if (!value) return usage_error("missing value of ", arg);
      uint64_t* place = is_min ? &c->settings.window.pmin : &c->settings.window.pmax;
      int rc = parse_u64_arg(value, 0, two_62, place);
      const char* name = is_min ? "--pmin " : "--pmax ";
      if (rc == -1) return usage_error((std::string("invalid argument ") + name).c_str(), value);
      if (rc != 0) return usage_error((std::string("out of range argument ") + name).c_str(), value);
      c->window_given = true;
    } else {
      return usage_error("unknown option ", arg);
    }
  }
  if (c->files.empty()) return usage_error("no file given", "");
  if (c->settings.window.pmin >= c->settings.window.pmax)
    return usage_error("the range is empty: pmax must be greater than pmin", "");
  if (c->compare && (c->files.size() != 2 || c->window_given || c->settings.nonempty))
    return usage_error("--compare takes two files and no other option", "");
  return 0;
}

} // namespace

int main(int argc, char** argv) {
  command c;
  int rc = parse(argc, argv, &c);
  if (rc != 0) return rc == -1 ? 0 : rc;
  if (c.compare) {
    rc = compare_files(c.files[0], c.files[1], stdout);
    // stdout is buffered, so a failed write may show only here; status 2 then replaces the result
    // of the comparison.
    return fflush(stdout) == 0 ? rc : 2;
  }
  verify_totals totals;
  bool io_error = false;
  // A file that cannot be read does not stop the others. Bad lines are not an error here: they
  // show only in totals.bad.
  for (const char* name : c.files)
    if (verify_file(name, c.settings, &totals, stdout) != 0) io_error = true;
  // The file count includes files that failed, though their lines are not in the totals.
  if (c.files.size() > 1)
    printf("total: %zu files, %llu lines: %llu factors, %llu \"no factors\", %llu bad\n", c.files.size(),
           static_cast<unsigned long long>(totals.lines), static_cast<unsigned long long>(totals.factors),
           static_cast<unsigned long long>(totals.no_factors), static_cast<unsigned long long>(totals.bad));
  if (fflush(stdout) != 0) io_error = true;
  // An I/O error outranks bad lines, since part of the input was never judged.
  if (io_error) return 2;
  return totals.bad > 0 ? 1 : 0;
}

// Verifying and comparing factors files. Verification streams: each line is
// judged on its own, so memory stays constant. Comparison keeps the factors
// of both files as sorted records (24 bytes a factor) and walks them together.
#include "verify/verify_files.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <tuple>
#include <vector>

#include "verify/line_reader.h"

namespace {

// The line as shown in a report: at most 80 bytes, control bytes as '?'.
std::string shown(const line_view& line) {
  const size_t limit = 80;
  std::string text(line.text, line.length < limit ? line.length : limit);
  // Without the cast, bytes from 0x80 up would be negative where char is signed and would turn
  // into '?'; as it is, UTF-8 text stays whole.
  for (char& c : text)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) c = '?';
  if (line.length > limit || line.too_long) text += "...";
  return text;
}

// number counts from 1. The line goes through shown(), so a stray carriage return or escape byte
// in it does not reach the report.
void report_bad(FILE* report, const char* name, uint64_t number, const std::string& why, const line_view& line) {
  fprintf(report, "%s:%llu: %s: %s\n", name, static_cast<unsigned long long>(number), why.c_str(),
          shown(line).c_str());
}

// Reads one line's form: the kind and, for a bad line, its fault.
line_kind read_form(const line_view& line, factor_line* f, line_fault* fault) {
  // Comes first because the text was cut at line_keep bytes: parsing what is left would give a
  // fault about the wrong place.
  if (line.too_long) {
    *fault = line_fault::too_long;
    return line_kind::bad;
  }
  line_kind kind = parse_factor_line(line.text, line.length, f, fault);
  // A line that is already bad keeps its own fault, so a last line "7 | 1*2^3" is cut, while "7 |
  // 1*2^3-1" without a line feed gets this one. In that case *f is filled although the kind is
  // bad.
  if (kind != line_kind::bad && !line.line_feed) {
    *fault = line_fault::no_line_feed;
    return line_kind::bad;
  }
  return kind;
}

// errno must still be that of the failed open, so nothing that could change it may come between
// the two.
int open_error(const char* name) {
  fprintf(stderr, "korvane-verify: cannot open %s: %s\n", name, strerror(errno));
  return 2;
}

int read_error(const char* name) {
  fprintf(stderr, "korvane-verify: error reading %s: %s\n", name, strerror(errno));
  return 2;
}

// Orders by p, then k, n and sign, with -1 before +1. It has to cover the same fields as
// factor_equal, or equal factors might not end up side by side and the walk in compare_files would
// go wrong.
bool factor_less(const factor_line& a, const factor_line& b) {
  return std::tie(a.p, a.k, a.n, a.sign) < std::tie(b.p, b.k, b.n, b.sign);
}

bool factor_equal(const factor_line& a, const factor_line& b) {
  return a.p == b.p && a.k == b.k && a.n == b.n && a.sign == b.sign;
}

// The factor lines of a file, sorted without repeats; each line that is not
// a factor line or "no factors" is reported and counted in *bad.
int read_factor_set(const char* name, std::vector<factor_line>* set, uint64_t* bad, FILE* report) {
  line_reader r;
  if (!line_reader_open(&r, name)) return open_error(name);
  line_view line;
  uint64_t number = 0;
  while (line_reader_next(&r, &line)) {
    ++number;
    factor_line f;
    line_fault fault = line_fault::none;
    // Only the form is read here: a comparison does not test whether p is prime or divides the
    // number. "no factors" adds nothing to the set, so a file with just that line compares equal
    // to an empty one.
    line_kind kind = read_form(line, &f, &fault);
    if (kind == line_kind::factor) {
      set->push_back(f);
    } else if (kind == line_kind::bad) {
      ++*bad;
      // The default window is a mere filler, as read_form gives no fault whose text names the
      // window.
      report_bad(report, name, number, fault_text(fault, f, p_window{}), line);
    }
  }
  const bool failed = r.failed;
  line_reader_close(&r);
  if (failed) return read_error(name);
  // std::unique drops only neighbours that are equal, so the sort has to come first. After a read
  // error the set stays unsorted, and the caller must not use it.
  std::sort(set->begin(), set->end(), factor_less);
  set->erase(std::unique(set->begin(), set->end(), factor_equal), set->end());
  return 0;
}

const char* plural(uint64_t n, const char* one, const char* many) { return n == 1 ? one : many; }

} // namespace

// Does not close the file: verify_stream takes it over and closes it.
int verify_file(const char* name, const verify_settings& settings, verify_totals* totals, FILE* report) {
  FILE* file = fopen(name, "rb");
  if (!file) return open_error(name);
  return verify_stream(name, file, settings, totals, report);
}

// Closes the stream whether or not reading succeeds. The result is 0 even when lines are bad; the
// caller learns of those from totals->bad.
int verify_stream(const char* name, FILE* stream, const verify_settings& settings, verify_totals* totals,
                  FILE* report) {
  line_reader r;
  line_reader_attach(&r, stream);
  // Counted apart from *totals, so a file that ends in a read error adds nothing to them.
  verify_totals file;
  uint64_t first_no_factors = 0; // line number of the first "no factors", 0 for none
  line_view line;
  while (line_reader_next(&r, &line)) {
    ++file.lines;
    factor_line f;
    line_fault fault = line_fault::none;
    line_kind kind = read_form(line, &f, &fault);
    // Needed only for a factor: read_form has left the fault at none for "no factors" and set it
    // for a bad line, so the one test below covers all three kinds.
    if (kind == line_kind::factor) fault = check_factor(f, settings.window);
    if (fault != line_fault::none) {
      ++file.bad;
      report_bad(report, name, file.lines, fault_text(fault, f, settings.window), line);
    } else if (kind == line_kind::factor) {
      ++file.factors;
    } else {
      ++file.no_factors;
      if (first_no_factors == 0) first_no_factors = file.lines;
    }
  }
  const bool failed = r.failed;
  line_reader_close(&r);
  if (failed) return read_error(name);
  // The program writes "no factors" only into a file that holds no factor.
  if (file.no_factors > 0 && file.factors > 0) {
    // Adds one bad for the whole file, on top of the counts its lines already have: "no factors"
    // followed by one good factor gives 2 lines, 1 factor, 1 "no factors" and 1 bad. Factor lines
    // that failed their check do not set this off.
    ++file.bad;
    fprintf(report, "%s:%llu: \"no factors\" in a file with factor lines\n", name,
            static_cast<unsigned long long>(first_no_factors));
  }
  // Only a file of zero bytes has no lines. A single line feed makes one empty line, which is bad
  // without this option.
  if (settings.nonempty && file.lines == 0) {
    ++file.bad;
    fprintf(report, "%s: empty file: neither a factor line nor \"no factors\"\n", name);
  }
  fprintf(report, "%s: %llu %s: %llu %s, %llu \"no factors\", %llu bad\n", name,
          static_cast<unsigned long long>(file.lines), plural(file.lines, "line", "lines"),
          static_cast<unsigned long long>(file.factors), plural(file.factors, "factor", "factors"),
          static_cast<unsigned long long>(file.no_factors), static_cast<unsigned long long>(file.bad));
  totals->lines += file.lines;
  totals->factors += file.factors;
  totals->no_factors += file.no_factors;
  totals->bad += file.bad;
  return 0;
}

int compare_files(const char* a, const char* b, FILE* report) {
  std::vector<factor_line> set_a, set_b;
  uint64_t bad = 0;
  int rc = read_factor_set(a, &set_a, &bad, report);
  // bad is shared by both files, and the second is not read when the first fails.
  if (rc == 0) rc = read_factor_set(b, &set_b, &bad, report);
  if (rc != 0) return rc;
  uint64_t only_a = 0, only_b = 0;
  size_t i = 0, j = 0;
  while (i < set_a.size() || j < set_b.size()) {
    // Once B is used up, the loop condition guarantees that A has an entry left. With p values 3,
    // 7 in A and 3, 5 in B, the walk passes the shared 3, reports 5 as only in B, then 7 as only
    // in A.
    if (j == set_b.size() || (i < set_a.size() && factor_less(set_a[i], set_b[j]))) {
      fprintf(report, "only in %s: %s\n", a, factor_line_text(set_a[i++]).c_str());
      ++only_a;
    } else if (i == set_a.size() || factor_less(set_b[j], set_a[i])) {
      fprintf(report, "only in %s: %s\n", b, factor_line_text(set_b[j++]).c_str());
      ++only_b;
    } else {
      // Neither is less than the other, so they are the same factor and both sides move on.
      ++i, ++j;
    }
  }
  // Bad lines make the files differ even when the sets agree, because such a line may stand for a
  // factor that was not read.
  if (only_a == 0 && only_b == 0 && bad == 0) {
    fprintf(report, "%s and %s hold the same %llu %s\n", a, b, static_cast<unsigned long long>(set_a.size()),
            plural(set_a.size(), "factor", "factors"));
    return 0;
  }
  fprintf(report, "%s and %s differ: %llu %s only in %s, %llu only in %s, %llu bad %s\n", a, b,
          static_cast<unsigned long long>(only_a), plural(only_a, "factor", "factors"), a,
          static_cast<unsigned long long>(only_b), b, static_cast<unsigned long long>(bad),
          plural(bad, "line", "lines"));
  return 1;
}

// The input sieve file harness behind fuzz_abcd and fuzz_newpgen.
// The input is the file's bytes, then (consumed from its end) a few control
// bytes: which of kmin, kmax, nmin, nmax are given on the "command line" and
// their values, -R, the modulus and modshift, and pmin. One run does what
// search_setup does with the file: the scan (unless all four ranges are
// given), the range checks and the moving of the k bounds, the candidate rows,
// and the reader of the format found. The same steps then run on a reference
// written from the file formats' description over the whole text at once (every CR before an LF
// dropped first), and everything is compared: standard output and error, the
// exit status, the format, sign and ranges the scan leaves, and every mark.
// Files whose rows would pass 256 KB (or 4096 rows) are only scanned.
// Longer than most files: the reference reader of both formats is written out
// whole here, beside the run it is compared with, so that it shares no code
// with the readers it checks.
#include "tests/fuzz/fuzz_input.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <cinttypes>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "base/run_config.h"
#include "search/cpu_arith.h"
#include "search/input_files.h"
#include "search/search_params.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

const char* const file_name = "fuzz-input";
constexpr uint64_t max_row_memory = uint64_t{256} << 10;
constexpr uint32_t max_rows = 4096;
constexpr int no_status = 1000; // the run ended normally
constexpr int not_read = 1001;  // set-up refused the ranges, or the rows would be too large

using mark_set = std::set<std::pair<uint32_t, uint64_t>>; // (row, bit)

// What one side did.
struct outcome {
  int status = no_status;
  std::string out, err;
  bool scanned = false;
  input_format_kind format = input_abcd;
  int32_t sign = 0;
  uint64_t kmin = 0, kmax = 0;
  uint32_t nmin = 0, nmax = 0;
  mark_set marks;
};

std::string show(const outcome& o) {
  char buf[256];
  snprintf(buf, sizeof buf,
           "status=%d scanned=%d format=%d sign=%d ranges after scan: k %" PRIu64 "..%" PRIu64 " n %u..%u, %zu marks",
           o.status, o.scanned, o.format, o.sign, o.kmin, o.kmax, o.nmin, o.nmax, o.marks.size());
  std::string s = buf;
  s += "\nstdout: " + o.out + "\nstderr: " + o.err + "\nmarks:";
  int shown = 0;
  for (const auto& [row, bit] : o.marks) {
    if (++shown > 40) break;
    s += " (" + std::to_string(row) + "," + std::to_string(bit) + ")";
  }
  return s + "\n";
}

// The run's settings before the file is looked at.
struct settings {
  uint64_t kmin = 0, kmax = 0; // 0: not given
  uint32_t nmin = 0, nmax = 0;
  int32_t sign = +1;
  uint32_t modulus = 2, modshift = 1;
  uint64_t pmin = 0;
  bool all_given() const { return kmin && kmax && nmin && nmax; }
};

// The ranges as set-up completes them.
struct box {
  uint64_t kmin, kmax, kmin_div = 0, kmax_div = 0;
  uint32_t nmin, nmax, modulus, modshift;
};

// Steps 3 to 8 of search_setup: false when set-up would refuse the ranges.
bool complete_ranges(box* b, uint64_t pmin) {
  if (b->kmin > b->kmax || b->kmax >= pmin || ((b->kmax - b->kmin) >> 32) >= 48) return false;
  if (b->nmin == 0) b->nmin = static_cast<uint32_t>(2 * ilog2(pmin) - ilog2(b->kmax) - 1);
  if (b->nmin > b->nmax) return false;
  b->kmin_div = b->kmin / b->modulus;
  b->kmax_div = b->kmax / b->modulus;
  b->kmin = uint64_t{b->modulus} * b->kmin_div + b->modshift;
  b->kmax = uint64_t{b->modulus} * b->kmax_div + b->modshift;
  return true;
}

// The row count as set-up computes it (in 32 bits, as candidate_rows_alloc
// does), and whether the rows are small enough to read the file into.
uint32_t row_count(const box& b) { return b.nmax - b.nmin + 1; }
bool rows_fit(const box& b) {
  uint64_t bytes = (b.kmax_div - b.kmin_div + 8) / 8;
  return row_count(b) <= max_rows && uint64_t{row_count(b)} * bytes <= max_row_memory;
}

// ---- the program's side --------------------------------------------------------

void free_rows() {
  search_products& g = g_products;
  if (!g.candidate_rows) return;
  for (uint32_t r = 0; r < g.row_count; ++r) free(g.candidate_rows[r]);
  free(g.candidate_rows);
  g.candidate_rows = nullptr;
  g.row_count = 0;
  g.row_bytes = 0;
}

outcome run_program_side(const settings& set, const std::string& bytes) {
  outcome o;
  search_params& s = g_search;
  s = search_params{};
  s.kmin = set.kmin;
  s.kmax = set.kmax;
  s.nmin = set.nmin;
  s.nmax = set.nmax;
  s.sign = set.sign;
  s.modulus = set.modulus;
  s.modshift = set.modshift;
  s.input_file = file_name;
  g_config.pmin = set.pmin;
  fz::set_read_source(bytes.data(), bytes.size());
  bool read_done = false;
  fz::begin_tracking();
  {
    fz::capture cap;
    try {
      input_file* f = nullptr;
      if (!set.all_given()) {
        f = input_scan();
        o.scanned = true;
      }
      o.format = s.input_format;
      o.sign = s.sign;
      o.kmin = s.kmin;
      o.kmax = s.kmax;
      o.nmin = s.nmin;
      o.nmax = s.nmax;
      box b{s.kmin, s.kmax, 0, 0, s.nmin, s.nmax, s.modulus, s.modshift};
      if (!complete_ranges(&b, set.pmin) || !rows_fit(b)) {
        o.status = not_read;
      } else {
        s.kmin = b.kmin;
        s.kmax = b.kmax;
        s.kmin_div = b.kmin_div;
        s.kmax_div = b.kmax_div;
        s.nmin = b.nmin;
        {
          fz::pause_tracking pause;
          candidate_rows_alloc();
        }
        if (s.input_format == input_newpgen)
          input_read_newpgen(f);
        else
          input_read_abcd(f);
        read_done = true;
      }
    } catch (const fz::exited& e) {
      o.status = e.status;
    }
    cap.finish();
    o.out = cap.out;
    o.err = cap.err;
  }
  fz::end_tracking(!read_done);
  fz::release_blocks();
  const search_products& g = g_products;
  if (g.candidate_rows) {
    for (uint32_t r = 0; r < g.row_count; ++r)
      for (uint64_t i = 0; i < g.row_bytes; ++i)
        for (int bit = 0; bit < 8 && g.candidate_rows[r][i]; ++bit)
          if (g.candidate_rows[r][i] >> bit & 1) o.marks.insert({r, 8 * i + bit});
  }
  free_rows();
  return o;
}

// ---- the reference -------------------------------------------------------------

struct ref_exit {
  int status;
};

std::string format_text(const char* format, ...) __attribute__((format(printf, 1, 2)));
std::string format_text(const char* format, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, format);
  vsnprintf(buf, sizeof buf, format, ap);
  va_end(ap);
  return buf;
}

bool is_digit(int c) { return c >= '0' && c <= '9'; }
bool is_space(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

// The text of the file as text mode shows it, and a cursor in it with the
// pieces of scanf that the formats use.
struct text_cursor {
  std::string s;
  size_t pos = 0;

  int peek() const { return pos < s.size() ? static_cast<unsigned char>(s[pos]) : -1; }
  int get() {
    int c = peek();
    if (c != -1) ++pos;
    return c;
  }
  void skip_space() {
    while (is_space(peek())) ++pos;
  }
  bool literal(const char* text) {
    for (; *text; ++text) {
      if (peek() != static_cast<unsigned char>(*text)) return false;
      ++pos;
    }
    return true;
  }
  // Digits only; a number beyond limit is limit (the implementation's rule
  // for numbers too large for their field). Returns whether it saturated.
  bool digits(uint64_t limit, uint64_t* value) {
    unsigned __int128 v = 0;
    bool saturated = false;
    while (is_digit(peek())) {
      v = v * 10 + static_cast<unsigned>(get() - '0');
      if (v > limit) {
        v = limit;
        saturated = true;
      }
    }
    *value = static_cast<uint64_t>(v);
    return saturated;
  }
  // %u / %llu for a field of width w (limit 2^w - 1): white space, a sign,
  // at least one digit. A minus sign negates modulo 2^w; a magnitude too
  // large for the field saturates.
  bool unsigned_number(uint64_t limit, uint64_t* value) {
    skip_space();
    int c = peek();
    bool negative = c == '-';
    if (c == '-' || c == '+') {
      ++pos;
      c = peek();
    }
    if (!is_digit(c)) return false;
    uint64_t v;
    bool saturated = digits(limit, &v);
    if (negative && !saturated) v = (0 - v) & limit;
    *value = v;
    return true;
  }
  bool u64(uint64_t* v) { return unsigned_number(UINT64_MAX, v); }
  bool u32(uint32_t* v) {
    uint64_t w;
    if (!unsigned_number(UINT32_MAX, &w)) return false;
    *v = static_cast<uint32_t>(w);
    return true;
  }
  // %d; a magnitude beyond the 32-bit range saturates.
  bool i32(int32_t* v) {
    skip_space();
    int c = peek();
    bool negative = c == '-';
    if (c == '-' || c == '+') {
      ++pos;
      c = peek();
    }
    if (!is_digit(c)) return false;
    uint64_t m;
    digits(uint64_t{1} << 31, &m);
    int64_t signed_value = negative ? -static_cast<int64_t>(m) : static_cast<int64_t>(m);
    *v = static_cast<int32_t>(signed_value > INT32_MAX ? INT32_MAX : signed_value);
    return true;
  }
  // Up to and including the next line break, or to the end.
  void skip_line() {
    while (peek() != -1 && get() != '\n') {
    }
  }
  // %*[^\n]
  void skip_to_line_end() {
    while (peek() != -1 && peek() != '\n') ++pos;
  }
};

// "ABCD %I64u*2^$a%c1 [%u]" (and, for the reader, "]" then "%*[^\n]").
bool abcd_header(text_cursor& t, uint64_t* k, int* c, uint32_t* n, bool* closed) {
  if (!t.literal("ABCD")) return false;
  t.skip_space();
  if (!t.u64(k) || !t.literal("*2^$a")) return false;
  *c = t.get();
  if (*c == -1 || !t.literal("1")) return false;
  t.skip_space();
  if (!t.literal("[") || !t.u32(n)) return false;
  *closed = t.literal("]");
  return true;
}

// "%I64u:P:%*c:2:%d" or the same with ":M:" (the reader's leading blank
// changes nothing: %I64u skips white space too).
bool newpgen_header(text_cursor& t, int32_t* value, int* letter) {
  uint64_t unused;
  if (!t.u64(&unused) || !t.literal(":")) return false;
  *letter = t.get();
  if ((*letter != 'P' && *letter != 'M') || !t.literal(":") || t.get() == -1 || !t.literal(":2:")) return false;
  return t.i32(value);
}

// The sign of a NewPGen header; 0: not a header value of the format.
int32_t newpgen_sign(int letter, int32_t value) {
  if (letter == 'M') return value == 2 || value == 258 ? -1 : 0;
  return value == 1 || value == 257 ? +1 : value == -1 || value == 255 ? -1 : 0;
}

// After "ABCD" and its blanks, the layout by k: "$a*2^%u%c1 [k0]", the first
// k a plain decimal. 0: no header, 1: read, 2: k0 beyond 2^64 - 1.
int abcd_k_rest(text_cursor& t, uint32_t* n, int* c, uint64_t* k) {
  if (!t.literal("$a*2^") || !t.u32(n)) return 0;
  *c = t.get();
  if (*c == -1 || !t.literal("1")) return 0;
  t.skip_space();
  if (!t.literal("[")) return 0;
  t.skip_space();
  if (!is_digit(t.peek())) return 0;
  return t.digits(UINT64_MAX, k) ? 2 : 1;
}

bool pair(text_cursor& t, uint64_t* k, uint32_t* n) {
  t.skip_space();
  if (!t.u64(k)) return false;
  t.skip_space();
  return t.u32(n);
}

[[noreturn]] void ref_fail(outcome* o, const char* message) {
  o->err += format_text(message, "", file_name);
  throw ref_exit{-140};
}

struct reference_run {
  outcome o;
  text_cursor t;
  settings set;
  // The search parameters as the reference holds them.
  uint64_t kmin, kmax, kmin_div = 0;
  uint32_t nmin, nmax, modulus, modshift;
  int32_t sign;
  input_format_kind format = input_abcd;
  uint32_t rows = 0;

  void record(uint64_t k, uint32_t n) {
    if (k >= kmin && k <= kmax && n >= nmin && n <= nmax && n - nmin < rows)
      o.marks.insert({n - nmin, (k - kmin) / modulus});
  }

  [[noreturn]] void bad_line(uint32_t line) {
    o.err += format_text("Invalid line %u in input file `%s'\n", line, file_name);
    throw ref_exit{-140};
  }

  // Where the data ended: npos at the end of the text, else the position of
  // the line (or its blanks) that is no term or header.
  size_t stop_here() const { return t.peek() == -1 ? std::string::npos : t.pos; }

  // The reader's word when the data ended before the end of the text: the
  // line of the first character after stop that is no white space (lines
  // counted from 1), up to 40 of its characters (control characters as '?',
  // "..." when there are more), and the terms read. Nothing when only white
  // space follows.
  void early_end(size_t stop, uint32_t terms) {
    if (stop == std::string::npos) return;
    size_t at = stop;
    while (at < t.s.size() && is_space(static_cast<unsigned char>(t.s[at]))) ++at;
    if (at == t.s.size()) return;
    uint32_t line = 1;
    for (size_t i = 0; i < at; ++i) line += t.s[i] == '\n';
    std::string shown;
    size_t i = at;
    for (; i < t.s.size() && t.s[i] != '\n' && shown.size() < 40; ++i) {
      const unsigned char c = static_cast<unsigned char>(t.s[i]);
      shown += (c < 0x20 || c == 0x7f) ? '?' : t.s[i];
    }
    if (i < t.s.size() && t.s[i] != '\n') shown += "...";
    o.err += "Input file " + std::string(file_name) + ": line " + std::to_string(line) + " ('" + shown +
             "') ends the data; " + std::to_string(terms) + (terms == 1 ? " term" : " terms") +
             " read, the rest of the file ignored\n";
  }

  // The terms of an ABCD file by k from its first header: blank lines
  // skipped, each line starting (after blanks) with a number adds it to k;
  // the next by-k header starts a new n, anything else ends the data. A k
  // beyond 2^64 - 1 is an invalid line (the header's is line 1).
  // Returns stop_here() of the line that ended the data.
  template <typename F> size_t by_k_terms(uint64_t k, uint32_t n, F term) {
    uint32_t line = 1;
    for (;;) {
      term(k, n);
      t.skip_line();
      ++line;
      for (;;) {
        const int c = t.peek();
        if (c == '\n') {
          t.get();
          ++line;
        } else if (is_space(c)) {
          t.get();
        } else if (is_digit(c)) {
          uint64_t d;
          if (t.digits(UINT64_MAX, &d) || d > UINT64_MAX - k) bad_line(line);
          k += d;
          term(k, n);
          t.skip_line();
          ++line;
        } else {
          break;
        }
      }
      const size_t stop = stop_here();
      if (!t.literal("ABCD")) return stop;
      t.skip_space();
      int c;
      const int r = abcd_k_rest(t, &n, &c, &k);
      if (r == 0) return stop;
      if (r == 2) bad_line(line);
    }
  }

  void scan() {
    uint64_t k;
    int c;
    uint32_t n;
    bool closed;
    uint64_t fk0, fk1;
    uint32_t fn0, fn1;
    auto widen = [&](uint64_t kk, uint32_t nn) {
      fk0 = std::min(fk0, kk);
      fk1 = std::max(fk1, kk);
      fn0 = std::min(fn0, nn);
      fn1 = std::max(fn1, nn);
    };
    const size_t start = t.pos;
    int by_k = 0;
    if (t.literal("ABCD")) {
      t.skip_space();
      if (t.peek() == '$') by_k = abcd_k_rest(t, &n, &c, &k);
    }
    if (by_k == 0) t.pos = start;
    if (by_k != 0) {
      format = input_abcd_k;
      sign = c == '+' ? +1 : -1;
      if (by_k == 2) ref_fail(&o, "%sInvalid header in input file `%s'\n");
      fk0 = fk1 = k;
      fn0 = fn1 = n;
      o.out += "Scanning ABCD file...\n";
      by_k_terms(k, n, widen);
    } else if (abcd_header(t, &k, &c, &n, &closed)) {
      format = input_abcd;
      sign = c == '+' ? +1 : -1;
      fk0 = fk1 = k;
      fn0 = fn1 = n;
      o.out += "Scanning ABCD file...\n";
      for (;;) {
        t.skip_line();
        while (is_digit(t.peek())) {
          uint64_t d;
          t.digits(UINT32_MAX, &d);
          n += static_cast<uint32_t>(d);
          t.skip_line();
        }
        fn1 = std::max(fn1, n);
        t.skip_space();
        if (!abcd_header(t, &k, &c, &n, &closed)) break;
        if (k % 16 == 1) o.out += format_text("\rFound K=%" PRIu64 "\r", k);
        widen(k, n);
      }
    } else {
      t.pos = 0;
      int32_t value;
      int letter;
      if (!newpgen_header(t, &value, &letter) || newpgen_sign(letter, value) == 0)
        ref_fail(&o, "%sInvalid header in input file `%s'\n");
      sign = newpgen_sign(letter, value);
      format = input_newpgen;
      if (!pair(t, &k, &n)) ref_fail(&o, "%sInvalid line 2 in input file `%s'\n");
      fk0 = fk1 = k;
      fn0 = fn1 = n;
      while (pair(t, &k, &n)) widen(k, n);
    }
    fn1 += 1;
    // The header's form wins over -R, and says so.
    if (set.sign < 0 && sign > 0) o.err += "Input file " + std::string(file_name) + " sets the form k*2^n+1: -R is ignored\n";
    o.out += format_text("Found K's from %" PRIu64 " to %" PRIu64 ".\n", fk0, fk1);
    o.out += format_text("Found N's from %u to %u.\n", fn0, fn1);
    kmin = std::max(kmin, fk0);
    kmax = (kmax == 0 || fk1 < kmax) ? fk1 : kmax;
    nmin = std::max(nmin, fn0);
    nmax = (nmax == 0 || fn1 < nmax) ? fn1 : nmax;
    t.pos = 0;
  }

  void read_abcd(bool scanned) {
    if (!scanned) o.out += format_text("Opening file %s\n", file_name);
    uint64_t k;
    int c;
    uint32_t n;
    bool closed;
    const size_t start = t.pos;
    if (t.literal("ABCD")) {
      t.skip_space();
      if (t.peek() == '$') {
        const int r = abcd_k_rest(t, &n, &c, &k);
        if (r != 1) ref_fail(&o, "%sInvalid header in input file `%s'\n");
        read_abcd_by_k(k, n);
        return;
      }
    }
    t.pos = start;
    if (!abcd_header(t, &k, &c, &n, &closed)) ref_fail(&o, "%sInvalid header in input file `%s'\n");
    o.out += "Reading ABCD file.\n";
    uint32_t terms = 0;
    size_t stop = std::string::npos;
    for (;;) {
      if (closed) t.skip_to_line_end();
      record(k, n);
      ++terms;
      for (;;) {
        int ch = t.peek();
        if (ch == '\n') {
          t.get();
        } else if (is_digit(ch)) {
          uint64_t d;
          t.digits(UINT32_MAX, &d);
          n += static_cast<uint32_t>(d);
          record(k, n);
          ++terms;
          t.skip_line();
        } else {
          break;
        }
      }
      if (k % 16 == 1) o.out += format_text("\rRead K=%" PRIu64 "\r", k);
      stop = stop_here();
      if (!abcd_header(t, &k, &c, &n, &closed)) break;
    }
    early_end(stop, terms);
    o.out += format_text("Read %u terms from ABCD format input file `%s'\n", terms, file_name);
  }

  // By k, a term is marked when in the ranges with k on the class; all count.
  void read_abcd_by_k(uint64_t k, uint32_t n) {
    o.out += "Reading ABCD file.\n";
    uint32_t terms = 0;
    const size_t stop = by_k_terms(k, n, [&](uint64_t tk, uint32_t tn) {
      if (tk >= kmin && tk <= kmax && tk % modulus == modshift && tn >= nmin && tn <= nmax && tn - nmin < rows)
        o.marks.insert({tn - nmin, tk / modulus - kmin_div});
      ++terms;
    });
    early_end(stop, terms);
    o.out += format_text("Read %u terms from ABCD format input file `%s'\n", terms, file_name);
  }

  void read_newpgen() {
    int32_t value;
    int letter;
    t.skip_space();
    if (!newpgen_header(t, &value, &letter)) ref_fail(&o, "%sInvalid header in input file `%s'\n");
    uint32_t terms = 0, line = 1;
    uint64_t k;
    uint32_t n;
    size_t stop;
    for (;;) {
      t.skip_space();
      stop = stop_here();
      if (!pair(t, &k, &n)) break;
      ++line;
      if (k % modulus != modshift) {
        o.err += format_text("Invalid line %u in input file `%s'\n", line, file_name);
        throw ref_exit{-140};
      }
      if (k >= kmin && k <= kmax && n >= nmin && n <= nmax) {
        record(k, n);
        ++terms;
      }
    }
    early_end(stop, line - 1);
    o.out += format_text("Read %u terms from NewPGen format input file `%s'\n", terms, file_name);
  }

  void run() {
    try {
      if (!set.all_given()) {
        scan();
        o.scanned = true;
      }
      o.format = format;
      o.sign = sign;
      o.kmin = kmin;
      o.kmax = kmax;
      o.nmin = nmin;
      o.nmax = nmax;
      box b{kmin, kmax, 0, 0, nmin, nmax, modulus, modshift};
      if (!complete_ranges(&b, set.pmin) || !rows_fit(b)) {
        o.status = not_read;
        return;
      }
      kmin = b.kmin;
      kmax = b.kmax;
      kmin_div = b.kmin_div;
      nmin = b.nmin;
      rows = row_count(b);
      if (format == input_newpgen)
        read_newpgen();
      else
        read_abcd(o.scanned);
    } catch (const ref_exit& e) {
      o.status = e.status;
    }
  }
};

// Text mode: each CR directly before an LF is dropped.
std::string as_text(const std::string& bytes) {
  std::string t;
  t.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i)
    if (!(bytes[i] == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')) t += bytes[i];
  return t;
}

outcome run_reference(const settings& set, const std::string& bytes) {
  reference_run r;
  r.t.s = as_text(bytes);
  r.set = set;
  r.kmin = set.kmin;
  r.kmax = set.kmax;
  r.nmin = set.nmin;
  r.nmax = set.nmax;
  r.modulus = set.modulus;
  r.modshift = set.modshift;
  r.sign = set.sign;
  r.run();
  return r.o;
}

bool same(const outcome& a, const outcome& b) {
  return a.status == b.status && a.out == b.out && a.err == b.err && a.scanned == b.scanned &&
         a.format == b.format && a.sign == b.sign && a.kmin == b.kmin && a.kmax == b.kmax && a.nmin == b.nmin &&
         a.nmax == b.nmax && a.marks == b.marks;
}

} // namespace

void fuzz_input_init() { g_config = run_config{}; }

void fuzz_input_one(const uint8_t* data, size_t size) {
  FuzzedDataProvider fdp(data, size);
  uint8_t flags = fdp.ConsumeIntegral<uint8_t>();
  uint8_t pmin_pick = fdp.ConsumeIntegral<uint8_t>();
  settings set;
  if (flags & 1) set.kmin = 1 + fdp.ConsumeIntegral<uint16_t>();
  if (flags & 2) set.kmax = 1 + fdp.ConsumeIntegral<uint16_t>();
  if (flags & 4) set.nmin = 1 + fdp.ConsumeIntegral<uint16_t>();
  if (flags & 8) set.nmax = 1 + fdp.ConsumeIntegral<uint16_t>();
  if (flags & 16) set.sign = -1;
  // modulus, then modshift, with the modshift rule of -M.
  static const std::pair<uint32_t, uint32_t> classes[] = {{2, 1}, {2, 1}, {1, 1}, {4, 1},
                                                          {4, 3}, {6, 5}, {3, 1}, {4, 5}};
  set.modulus = classes[flags >> 5].first;
  set.modshift = classes[flags >> 5].second;
  if (flags >> 5 != 7 && set.modshift >= set.modulus) set.modshift = set.modulus / 2;
  static const uint64_t pmins[] = {(uint64_t{1} << 62) - 1, 3, uint64_t{1} << 45, 1000000, uint64_t{1} << 32, 1000};
  set.pmin = pmins[pmin_pick % (sizeof pmins / sizeof pmins[0])];
  std::string bytes = fdp.ConsumeRemainingBytesAsString();

  outcome real = run_program_side(set, bytes);
  outcome want = run_reference(set, bytes);
  static const bool show_each = getenv("KV_FUZZ_SHOW") != nullptr; // for looking at the seeds
  if (show_each) fprintf(stderr, "%s", show(real).c_str());
  if (!same(real, want)) {
    std::string shown;
    for (unsigned char c : bytes) {
      if (c == '\n' || (c >= 32 && c < 127)) {
        shown += static_cast<char>(c);
      } else {
        char esc[8];
        snprintf(esc, sizeof esc, "\\x%02x", c);
        shown += esc;
      }
    }
    fz::fail("program == reference", "file:\n" + shown + "\n--- program:\n" + show(real) + "--- reference:\n" +
                                         show(want));
  }
}

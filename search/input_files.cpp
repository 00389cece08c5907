// Input sieve files (ABCD by n or by k, and NewPGen with ":P:" or ":M:"
// headers): the scan that settles format, sign and ranges, and the readers
// that mark each listed term (k, n) in candidate_rows.
// A term is marked only when kmin <= k <= kmax and nmin <= n <= nmax, so its
// bit index (k - kmin) / modulus (ABCD) or k/modulus - kmin_div (NewPGen, k on
// the class modshift) is at most kmax_div - kmin_div and lies inside the row,
// and its row n - nmin is one of the row_count rows.
// Files are read through one large buffer in text mode (CR before LF dropped).
// Longer than most files: the scan, the three readers and the walk of the
// terms for the remaining-terms file share the buffer's primitives and the
// header parsers, which stay private to this file.
#include "search/input_files.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "base/util.h"
#include "search/search_params.h"

namespace {

// Large reads keep a several-hundred-MB file to a few hundred read() calls.
// The fuzz build (tests/fuzz) sets a tiny size, so that every token and every
// CR LF pair of its inputs also comes split across two blocks; at least 2.
#ifndef KV_INPUT_BUFFER_SIZE
#define KV_INPUT_BUFFER_SIZE (size_t{1} << 20)
#endif
constexpr size_t input_buffer_size = KV_INPUT_BUFFER_SIZE;
static_assert(input_buffer_size >= 2, "a held CR and one new byte must fit");
constexpr int end_of_file = -1;
constexpr int invalid_file_status = -140;
constexpr int open_failed_status = -108;

// The "\rFound K=..\r" and "\rRead K=..\r" lines overwrite each other on a
// terminal; in a log file they would pile up. On until set-up says otherwise.
bool progress_lines = true;

} // namespace

void input_progress_lines(bool on) { progress_lines = on; }

// A buffered reader over the open file. buf[pos .. len) is the text not yet
// consumed, with every CR that stood before an LF already removed.
struct input_file {
  FILE* stream;
  unsigned char* buf;
  size_t pos, len;
  uint64_t base; // characters of the text before buf[0]
  bool at_end;  // the stream has given its last byte
  bool failed;  // a read error occurred (the file is in an error state)
  bool held_cr; // the last block ended in CR: the next block decides on it
};

namespace {

// Drops each CR that is directly followed by LF in buf[0 .. len). A CR in the
// last place is held back for the next block unless the file has ended.
size_t drop_cr_before_lf(unsigned char* buf, size_t len, bool at_end, bool* held_cr) {
  auto* first = static_cast<unsigned char*>(memchr(buf, '\r', len));
  if (!first) return len;
  size_t w = static_cast<size_t>(first - buf);
  for (size_t i = w; i < len; ++i) {
    if (buf[i] == '\r') {
      if (i + 1 < len && buf[i + 1] == '\n') continue;
      if (i + 1 == len && !at_end) {
        *held_cr = true;
        continue;
      }
    }
    buf[w++] = buf[i];
  }
  return w;
}

// Reads the next block; false when nothing is left.
bool refill(input_file* f) {
  size_t start = 0;
  if (f->held_cr) {
    f->buf[0] = '\r';
    start = 1;
    f->held_cr = false;
  }
  size_t want = input_buffer_size - start;
  size_t got = f->at_end ? 0 : fread(f->buf + start, 1, want, f->stream);
  f->base += f->len;
  if (got < want) {
    f->at_end = true;
    if (ferror(f->stream)) f->failed = true;
  }
  f->pos = 0;
  f->len = drop_cr_before_lf(f->buf, start + got, f->at_end, &f->held_cr);
  return f->len > 0;
}

inline int peek_char(input_file* f) {
  if (f->pos == f->len && !refill(f)) return end_of_file;
  return f->buf[f->pos];
}

inline int get_char(input_file* f) {
  int c = peek_char(f);
  if (c != end_of_file) ++f->pos;
  return c;
}

inline bool is_digit(int c) { return c >= '0' && c <= '9'; }
// The white space of scanf in the C locale.
inline bool is_space(int c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Up to and including the next line break, or to the end of the file.
void skip_line(input_file* f) {
  for (;;) {
    if (f->pos == f->len && !refill(f)) return;
    auto* at = static_cast<unsigned char*>(memchr(f->buf + f->pos, '\n', f->len - f->pos));
    if (at) {
      f->pos = static_cast<size_t>(at - f->buf) + 1;
      return;
    }
    f->pos = f->len;
  }
}

// Up to the next line break, which stays unread (scanf's %*[^\n]).
void skip_to_line_end(input_file* f) {
  for (int c = peek_char(f); c != end_of_file && c != '\n'; c = peek_char(f)) ++f->pos;
}

void skip_space(input_file* f) {
  while (is_space(peek_char(f))) ++f->pos;
}

// Matches the literal text; a mismatching character stays unread.
bool match_text(input_file* f, const char* text) {
  for (; *text; ++text) {
    if (peek_char(f) != static_cast<unsigned char>(*text)) return false;
    ++f->pos;
  }
  return true;
}

// The digits at the current position (at least one is there), saturating at
// limit: a number too large for its field becomes the field's largest value,
// which lies outside every range, instead of wrapping onto a plausible one.
// *saturated (if given) tells a number that saturated from one that is limit.
uint64_t read_digits(input_file* f, uint64_t limit, bool* saturated = nullptr) {
  uint64_t v = 0;
  bool over = false;
  for (int c = peek_char(f); is_digit(c); c = peek_char(f)) {
    uint64_t d = static_cast<uint64_t>(c - '0');
    if (over || v > (limit - d) / 10) {
      over = true;
      v = limit;
    } else {
      v = v * 10 + d;
    }
    ++f->pos;
  }
  if (saturated) *saturated = over;
  return v;
}

// scanf's %u / %llu with a field of largest value limit: white space, an
// optional sign, one or more digits. A minus sign negates modulo the field
// width as strtoull does; a magnitude too large saturates.
bool read_unsigned(input_file* f, uint64_t limit, uint64_t* value) {
  skip_space(f);
  int c = peek_char(f);
  bool negative = c == '-';
  if (c == '-' || c == '+') {
    ++f->pos;
    c = peek_char(f);
  }
  if (!is_digit(c)) return false;
  bool saturated;
  uint64_t v = read_digits(f, limit, &saturated);
  // -4294967295 for %u is 1, as strtoull's negation gives; only a magnitude
  // that saturated stays at limit.
  if (negative && !saturated) v = (0 - v) & limit;
  *value = v;
  return true;
}

bool read_u64(input_file* f, uint64_t* value) { return read_unsigned(f, UINT64_MAX, value); }

bool read_u32(input_file* f, uint32_t* value) {
  uint64_t v;
  if (!read_unsigned(f, UINT32_MAX, &v)) return false;
  *value = static_cast<uint32_t>(v);
  return true;
}

// scanf's %d; a value outside the 32-bit range saturates.
bool read_i32(input_file* f, int32_t* value) {
  skip_space(f);
  int c = peek_char(f);
  bool negative = c == '-';
  if (c == '-' || c == '+') {
    ++f->pos;
    c = peek_char(f);
  }
  if (!is_digit(c)) return false;
  uint64_t magnitude = read_digits(f, uint64_t{1} << 31);
  if (negative)
    *value = static_cast<int32_t>(-static_cast<int64_t>(magnitude));
  else
    *value = magnitude > INT32_MAX ? INT32_MAX : static_cast<int32_t>(magnitude);
  return true;
}

// "%I64u*2^$a%c1 [%u]", the part of an ABCD header after "ABCD".
bool read_abcd_rest(input_file* f, uint64_t* k, int* sign_char, uint32_t* n, bool* closed) {
  if (!read_u64(f, k) || !match_text(f, "*2^$a")) return false;
  int c = get_char(f);
  if (c == end_of_file || !match_text(f, "1")) return false;
  skip_space(f);
  if (!match_text(f, "[") || !read_u32(f, n)) return false;
  *sign_char = c;
  *closed = match_text(f, "]");
  return true;
}

// "ABCD %I64u*2^$a%c1 [%u]" at the current position. True when k, the sign
// character and n were read; *closed tells whether the "]" followed.
bool read_abcd_header(input_file* f, uint64_t* k, int* sign_char, uint32_t* n, bool* closed) {
  return match_text(f, "ABCD") && read_abcd_rest(f, k, sign_char, n, closed);
}

enum header_result { header_none, header_read, header_k_overflow };

// "$a*2^%u%c1 [k0]", the part of an ABCD header by k after "ABCD" and its
// blanks: n, the sign character and the first k, which must fit 64 bits.
header_result read_abcd_k_rest(input_file* f, uint32_t* n, int* sign_char, uint64_t* k) {
  if (!match_text(f, "$a*2^") || !read_u32(f, n)) return header_none;
  int c = get_char(f);
  if (c == end_of_file || !match_text(f, "1")) return header_none;
  skip_space(f);
  if (!match_text(f, "[")) return header_none;
  skip_space(f);
  if (!is_digit(peek_char(f))) return header_none;
  bool saturated;
  *k = read_digits(f, UINT64_MAX, &saturated);
  *sign_char = c;
  return saturated ? header_k_overflow : header_read;
}

header_result read_abcd_k_header(input_file* f, uint32_t* n, int* sign_char, uint64_t* k) {
  if (!match_text(f, "ABCD")) return header_none;
  skip_space(f);
  return read_abcd_k_rest(f, n, sign_char, k);
}

// The first header of an ABCD file, in either layout: after "ABCD" and its
// blanks, "$" starts the layout by k, anything else the layout by n.
struct abcd_first_header {
  input_format_kind layout;
  uint64_t k;
  uint32_t n;
  int sign_char;
  bool closed;             // by n: the "]" followed
  header_result k_result;  // by k
};

bool read_first_abcd_header(input_file* f, abcd_first_header* h) {
  if (!match_text(f, "ABCD")) return false;
  skip_space(f);
  if (peek_char(f) == '$') {
    h->layout = input_abcd_k;
    h->k_result = read_abcd_k_rest(f, &h->n, &h->sign_char, &h->k);
    return h->k_result != header_none;
  }
  h->layout = input_abcd;
  return read_abcd_rest(f, &h->k, &h->sign_char, &h->n, &h->closed);
}

// "%I64u:P:%*c:2:%d", or ":M:" in place of ":P:" (the letter goes to
// *letter): true when both the number and the sign value were read.
bool read_newpgen_header(input_file* f, int32_t* sign_value, int* letter) {
  uint64_t limit;
  if (!read_u64(f, &limit) || !match_text(f, ":")) return false;
  *letter = get_char(f);
  if ((*letter != 'P' && *letter != 'M') || !match_text(f, ":") || get_char(f) == end_of_file) return false;
  return match_text(f, ":2:") && read_i32(f, sign_value);
}

// The sign of a NewPGen header, 0 for a header value the format does not
// have: ":P:" with 1 or 257 (+1), 255 or -1 (-1, the value as a signed 8-bit
// number); ":M:" (k*2^n-1, as other sieves write them) with 258 or 2.
int32_t newpgen_sign(int letter, int32_t value) {
  if (letter == 'M') return (value == 2 || value == 258) ? -1 : 0;
  if (value == 1 || value == 257 || value == -1 || value == 255) return static_cast<int8_t>(value);
  return 0;
}

// " %I64u %u": one data pair of a NewPGen file.
inline bool read_pair(input_file* f, uint64_t* k, uint32_t* n) { return read_u64(f, k) && read_u32(f, n); }

void rewind_input(input_file* f) {
  // A stream that cannot seek (a pipe) stays at its end: the reader then finds no header.
  fseek(f->stream, 0, SEEK_SET);
  clearerr(f->stream);
  f->pos = f->len = 0;
  f->base = 0;
  f->at_end = f->failed = f->held_cr = false;
}

// The position in the text (CR before LF dropped) of the next character.
inline uint64_t text_position(const input_file* f) { return f->base + f->pos; }

input_file* reader_of(FILE* stream) {
  auto* f = static_cast<input_file*>(alloc_or_exit(sizeof(input_file)));
  f->stream = stream;
  f->buf = static_cast<unsigned char*>(alloc_or_exit(input_buffer_size));
  f->pos = f->len = 0;
  f->base = 0;
  f->at_end = f->failed = f->held_cr = false;
  return f;
}

// Opens g_search.input_file; perror and status -108 when that fails.
input_file* open_input() {
  FILE* stream = open_for_reading(g_search.input_file);
  if (!stream) {
    perror(g_search.input_file);
    program_exit(open_failed_status);
  }
  return reader_of(stream);
}

void close_input(input_file* f) {
  fclose(f->stream);
  free(f->buf);
  free(f);
}

// The readers stop at the first line that is no term or header: that ends the
// data, and what came before counts. When anything but white space follows,
// say so, with the line (numbered from 1) and the count of terms read; the
// file is read again from its start up to there for the line's number.
void warn_if_data_ended_early(uint64_t stop, uint32_t terms) {
  FILE* stream = open_for_reading(g_search.input_file);
  if (!stream) return;
  input_file* f = reader_of(stream);
  uint32_t line = 1;
  int c;
  while (text_position(f) < stop && (c = get_char(f)) != end_of_file)
    if (c == '\n') ++line;
  while (is_space(c = peek_char(f))) {
    if (c == '\n') ++line;
    ++f->pos;
  }
  if (c != end_of_file) {
    char shown[48];
    size_t used = 0;
    while ((c = peek_char(f)) != end_of_file && c != '\n' && used < 40) {
      shown[used++] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
      ++f->pos;
    }
    if (c != end_of_file && c != '\n') {
      memcpy(shown + used, "...", 3);
      used += 3;
    }
    shown[used] = '\0';
    fprintf(stderr, "%sInput file %s: line %u ('%s') ends the data; %u term%s read, the rest of the file ignored\n",
            message_prefix(), g_search.input_file, line, shown, terms, terms == 1 ? "" : "s");
  }
  close_input(f);
}

// Where the next term or header would start: UINT64_MAX at the end of the
// file (the data ended with the file), else its text position.
inline uint64_t stop_position(input_file* f) {
  return peek_char(f) == end_of_file ? UINT64_MAX : text_position(f);
}

[[noreturn]] void input_fail(const char* format) {
  fprintf(stderr, format, message_prefix(), g_search.input_file);
  program_exit(invalid_file_status);
}

struct found_ranges {
  uint64_t kmin, kmax;
  uint32_t nmin, nmax;
};

void widen(found_ranges* r, uint64_t k, uint32_t n) {
  if (k < r->kmin) r->kmin = k;
  if (k > r->kmax) r->kmax = k;
  if (n < r->nmin) r->nmin = n;
  if (n > r->nmax) r->nmax = n;
}

// The delta lines of one ABCD block as the scan reads them: no blank line may
// come between them. Returns the block's last n.
uint32_t scan_deltas(input_file* f, uint32_t n) {
  skip_line(f);
  while (is_digit(peek_char(f))) {
    n += static_cast<uint32_t>(read_digits(f, UINT32_MAX));
    skip_line(f);
  }
  return n;
}

void scan_abcd(input_file* f, found_ranges* r, uint32_t n) {
  printf("Scanning ABCD file...\n");
  for (;;) {
    n = scan_deltas(f, n);
    if (n > r->nmax) r->nmax = n;
    uint64_t k;
    int sign_char;
    bool closed;
    skip_space(f);
    if (!read_abcd_header(f, &k, &sign_char, &n, &closed)) break;
    if constexpr (!boinc_build) {
      if (progress_lines && k % 16 == 1) printf("\rFound K=%llu\r", static_cast<unsigned long long>(k));
    }
    fflush(stdout);
    widen(r, k, n);
  }
}

void scan_newpgen(input_file* f, found_ranges* r) {
  uint64_t k;
  uint32_t n;
  while (read_pair(f, &k, &n)) widen(r, k, n);
}

// Step 10 of the scan: the file's ranges narrow those given on the command line.
void narrow_ranges(const found_ranges& r) {
  search_params& s = g_search;
  if (r.kmin > s.kmin) s.kmin = r.kmin;
  s.kmax = (s.kmax == 0 || r.kmax < s.kmax) ? r.kmax : s.kmax;
  if (r.nmin > s.nmin) s.nmin = r.nmin;
  s.nmax = (s.nmax == 0 || r.nmax < s.nmax) ? r.nmax : s.nmax;
}

inline bool term_in_n_range(uint32_t n) { return n >= g_search.nmin && n <= g_search.nmax; }

// Marks a term in range. The row test keeps the mark inside the rows that
// set-up allocated even when their count nmax - nmin + 1 wrapped in 32 bits
// (nmax = 2^32 - 1 from a file whose largest n is 2^32 - 2, with nmin 0):
// such a term is counted but not marked.
inline void mark_term(uint64_t bit_index, uint32_t n) {
  if (n - g_search.nmin < g_products.row_count) candidate_mark(bit_index, n);
}

[[noreturn]] void invalid_line(uint32_t line) {
  fprintf(stderr, "%sInvalid line %u in input file `%s'\n", message_prefix(), line, g_search.input_file);
  program_exit(invalid_file_status);
}

// The terms of an ABCD file by k from its first header (k, n) on, as the scan
// and the reader both take them: the rest of each header line is ignored;
// blank lines are skipped; each line that starts with a number (after any
// blanks) adds it to k and names the term (k, n), the rest of the line
// ignored; the next "ABCD $a*2^n..." header starts the block of a new n, and
// anything else ends the data. term gets (k, n, whether a header named it). A k that would pass 2^64 - 1 (in a delta or a
// later header) ends the run with the invalid-line message; line counts the
// lines from the header's (line 1).
// Returns the text position where the data ended, or UINT64_MAX when only
// white space followed.
template <typename Term>
uint64_t read_abcd_k_terms(input_file* f, uint64_t k, uint32_t n, Term&& term) {
  uint32_t line = 1;
  for (;;) {
    term(k, n, true);
    skip_line(f);
    ++line;
    for (;;) {
      const int c = peek_char(f);
      if (c == '\n') {
        ++f->pos;
        ++line;
      } else if (is_space(c)) {
        ++f->pos;
      } else if (is_digit(c)) {
        bool saturated;
        const uint64_t d = read_digits(f, UINT64_MAX, &saturated);
        if (saturated || d > UINT64_MAX - k) invalid_line(line);
        k += d;
        term(k, n, false);
        skip_line(f);
        ++line;
      } else {
        break;
      }
    }
    fflush(stdout);
    int sign_char;
    const uint64_t at = stop_position(f);
    const header_result h = read_abcd_k_header(f, &n, &sign_char, &k);
    if (h == header_none) return at;
    if (h == header_k_overflow) invalid_line(line);
  }
}

// The terms of an ABCD file by n after its first header (k, n, closed: what
// that header gave), block by block: term gets (k, n, whether the block's
// header named it). Returns the text position where the data ended, or
// UINT64_MAX when only white space followed.
template <typename Term>
uint64_t read_abcd_n_terms(input_file* f, uint64_t k, uint32_t n, bool closed, Term&& term) {
  int sign_char;
  uint64_t stop = UINT64_MAX;
  for (;;) {
    if (closed) skip_to_line_end(f);
    term(k, n, true);
    for (;;) {
      int c = peek_char(f);
      if (c == '\n') {
        ++f->pos;
        continue;
      }
      if (!is_digit(c)) break;
      n += static_cast<uint32_t>(read_digits(f, UINT32_MAX));
      term(k, n, false);
      skip_line(f);
    }
    stop = stop_position(f);
    if (!read_abcd_header(f, &k, &sign_char, &n, &closed)) break;
  }
  return stop;
}

// The reader of an ABCD file by k, after its first header. A term is marked
// when it lies in the ranges and its k on the class modshift mod modulus (no
// other k can be reported); every term of the file is counted.
void read_abcd_by_k(input_file* f, const abcd_first_header& h) {
  if (h.k_result == header_k_overflow) input_fail("%sInvalid header in input file `%s'\n");
  printf("Reading ABCD file.\n");
  const search_params& s = g_search;
  uint32_t terms = 0;
  const uint64_t stop = read_abcd_k_terms(f, h.k, h.n, [&](uint64_t k, uint32_t n, bool) {
    if (k >= s.kmin && k <= s.kmax && k % s.modulus == s.modshift && term_in_n_range(n))
      mark_term(k / s.modulus - s.kmin_div, n);
    ++terms;
  });
  if (f->failed) {
    printf("\nError reading input file `%s'\n", s.input_file);
    program_exit(invalid_file_status);
  }
  close_input(f);
  if (stop != UINT64_MAX) warn_if_data_ended_early(stop, terms);
  printf("Read %u terms from ABCD format input file `%s'\n", terms, s.input_file);
}

} // namespace

input_file* input_scan() {
  input_file* f = open_input();
  uint64_t k;
  uint32_t n;
  int32_t sign_value;
  int letter;
  found_ranges r;
  abcd_first_header h{};
  const int32_t given_sign = g_search.sign;
  if (read_first_abcd_header(f, &h)) {
    g_search.input_format = h.layout;
    g_search.sign = h.sign_char == '+' ? +1 : -1;
    r = {h.k, h.k, h.n, h.n};
    if (h.layout == input_abcd) {
      scan_abcd(f, &r, h.n);
    } else {
      if (h.k_result == header_k_overflow) input_fail("%sInvalid header in input file `%s'\n");
      printf("Scanning ABCD file...\n");
      read_abcd_k_terms(f, h.k, h.n, [&r](uint64_t tk, uint32_t tn, bool) { widen(&r, tk, tn); });
    }
  } else {
    rewind_input(f);
    const int32_t sign = read_newpgen_header(f, &sign_value, &letter) ? newpgen_sign(letter, sign_value) : 0;
    if (sign == 0) input_fail("%sInvalid header in input file `%s'\n");
    g_search.sign = sign;
    g_search.input_format = input_newpgen;
    if (!read_pair(f, &k, &n)) input_fail("%sInvalid line 2 in input file `%s'\n");
    r = {k, k, n, n};
    scan_newpgen(f, &r);
  }
  r.nmax += 1;
  // The file's header sets the form; a -R that it overrides is said.
  if (given_sign < 0 && g_search.sign > 0)
    fprintf(stderr, "%sInput file %s sets the form k*2^n+1: -R is ignored\n", message_prefix(), g_search.input_file);
  if (f->failed) input_fail("%sError reading input file `%s'\n");
  rewind_input(f);
  printf("Found K's from %llu to %llu.\n", static_cast<unsigned long long>(r.kmin),
         static_cast<unsigned long long>(r.kmax));
  printf("Found N's from %u to %u.\n", r.nmin, r.nmax);
  narrow_ranges(r);
  return f;
}

void input_read_abcd(input_file* f) {
  if (!f) {
    printf("Opening file %s\n", g_search.input_file);
    f = open_input();
  }
  abcd_first_header h{};
  if (!read_first_abcd_header(f, &h)) input_fail("%sInvalid header in input file `%s'\n");
  if (h.layout == input_abcd_k) {
    read_abcd_by_k(f, h);
    return;
  }
  printf("Reading ABCD file.\n");
  const search_params& s = g_search;
  uint32_t terms = 0;
  bool k_in_range = false;
  uint64_t bit = 0;
  const uint64_t stop = read_abcd_n_terms(f, h.k, h.n, h.closed, [&](uint64_t k, uint32_t n, bool header) {
    if (header) {
      // The whole block shares k: decide once whether it is in range, and its bit.
      if constexpr (!boinc_build) {
        if (progress_lines && k % 16 == 1) printf("\rRead K=%llu\r", static_cast<unsigned long long>(k));
      }
      fflush(stdout);
      k_in_range = k >= s.kmin && k <= s.kmax;
      bit = k_in_range ? (k - s.kmin) / s.modulus : 0;
    }
    if (k_in_range && term_in_n_range(n)) mark_term(bit, n);
    ++terms;
  });
  if (f->failed) {
    printf("\nError reading input file `%s'\n", g_search.input_file);
    program_exit(invalid_file_status);
  }
  close_input(f);
  if (stop != UINT64_MAX) warn_if_data_ended_early(stop, terms);
  printf("Read %u terms from ABCD format input file `%s'\n", terms, g_search.input_file);
}

void input_read_newpgen(input_file* f) {
  if (!f) f = open_input();
  int32_t sign_value;
  int letter;
  if (!read_newpgen_header(f, &sign_value, &letter)) input_fail("%sInvalid header in input file `%s'\n");
  const search_params& s = g_search;
  uint32_t terms = 0;
  uint32_t line = 1;
  uint64_t k;
  uint32_t n;
  uint64_t stop = UINT64_MAX;
  for (;;) {
    skip_space(f);
    stop = stop_position(f);
    if (!read_pair(f, &k, &n)) break;
    ++line;
    if (k % s.modulus != s.modshift) {
      fprintf(stderr, "%sInvalid line %u in input file `%s'\n", message_prefix(), line, s.input_file);
      program_exit(invalid_file_status);
    }
    if (k >= s.kmin && k <= s.kmax && term_in_n_range(n)) {
      mark_term(k / s.modulus - s.kmin_div, n);
      ++terms;
    }
  }
  if (f->failed) input_fail("%sError reading input file `%s'\n");
  close_input(f);
  // Here every pair read counts, in range or not.
  if (stop != UINT64_MAX) warn_if_data_ended_early(stop, line - 1);
  printf("Read %u terms from NewPGen format input file `%s'\n", terms, s.input_file);
}

// The walk of the terms a second time, for the remaining-terms file: the same
// parsers as the readers above, the same terms in the file's order, but no
// marks, no messages and no exit when the file cannot be opened or read.
bool input_walk_terms(input_term_visitor visit, void* context, input_format_kind* layout) {
  FILE* stream = open_for_reading(g_search.input_file);
  if (!stream) return false;
  input_file file{stream, static_cast<unsigned char*>(alloc_or_exit(input_buffer_size)), 0, 0, 0, false, false, false};
  input_file* f = &file;
  bool read = true;
  abcd_first_header h{};
  int32_t sign_value;
  int letter;
  if (read_first_abcd_header(f, &h)) {
    *layout = h.layout;
    if (h.layout == input_abcd_k) {
      read = h.k_result == header_read;
      if (read)
        read_abcd_k_terms(f, h.k, h.n, [&](uint64_t k, uint32_t n, bool header) { visit(context, k, n, header); });
    } else {
      read_abcd_n_terms(f, h.k, h.n, h.closed, [&](uint64_t k, uint32_t n, bool header) { visit(context, k, n, header); });
    }
  } else {
    rewind_input(f);
    *layout = input_newpgen;
    read = read_newpgen_header(f, &sign_value, &letter);
    uint64_t k;
    uint32_t n;
    bool first = true;
    while (read && read_pair(f, &k, &n)) {
      visit(context, k, n, first);
      first = false;
    }
  }
  if (f->failed) read = false;
  fclose(stream);
  free(file.buf);
  return read;
}

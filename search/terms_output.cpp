// --output-terms: once the run's terms are sieved to a depth (the range
// complete, or a stop target reached), the input file is walked again and
// every term is written out unless a line of the factors file names it and
// its prime is checked to divide it, so that a damaged line never removes a
// term. The file goes to "<name>.tmp", is flushed to disk and renamed over
// the name, as a checkpoint is: a reader sees no file or a whole one.
#include "search/terms_output.h"

#include <unistd.h>

#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <utility>

#include "base/run_config.h"
#include "base/util.h"
#include "search/input_files.h"
#include "search/search_hooks.h"
#include "search/search_params.h"

namespace {

const char* output_name = nullptr;
using term_key = std::pair<uint64_t, uint32_t>; // (k, n)

// Digits at *s into *value (at most limit); false when there are none or the
// number is larger than limit.
bool take_number(const char** s, uint64_t limit, uint64_t* value) {
  const char* at = *s;
  if (*at < '0' || *at > '9') return false;
  uint64_t v = 0;
  for (; *at >= '0' && *at <= '9'; ++at) {
    uint64_t d = static_cast<uint64_t>(*at - '0');
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *value = v;
  *s = at;
  return true;
}

bool take_text(const char** s, const char* text) {
  size_t length = strlen(text);
  if (strncmp(*s, text, length) != 0) return false;
  *s += length;
  return true;
}

uint64_t mul_mod(uint64_t a, uint64_t b, uint64_t m) {
  return static_cast<uint64_t>(static_cast<unsigned __int128>(a) * b % m);
}

// What the end of the run writes: the walk's state and counts.
struct terms_writer {
  FILE* out;
  const std::set<term_key>* known;
  uint64_t depth;
  bool header_pending = false; // a block has begun and none of its terms is written yet
  bool first_header = true;    // the file's first header carries the depth
  uint64_t block_k = 0;        // ABCD by n: the block's k; by k: its n
  uint64_t last = 0;           // the last written term's n (by n) or k (by k)
  uint64_t kept = 0, removed = 0;
  input_format_kind layout = input_abcd; // set by the walk from the file's first line
  bool header_failed = false;
};

char sign_char() { return g_search.sign > 0 ? '+' : '-'; }

void write_abcd_term(terms_writer* w, uint64_t k, uint32_t n, bool header) {
  const bool by_k = w->layout == input_abcd_k;
  if (header) {
    w->header_pending = true;
    w->block_k = by_k ? n : k;
  }
  if (w->known->count({k, n})) {
    ++w->removed;
    return;
  }
  ++w->kept;
  const uint64_t step = by_k ? k : n;
  if (!w->header_pending) {
    fprintf(w->out, "%" PRIu64 "\n", step - w->last);
  } else {
    if (by_k)
      fprintf(w->out, "ABCD $a*2^%u%c1 [%" PRIu64 "]", static_cast<uint32_t>(w->block_k), sign_char(), k);
    else
      fprintf(w->out, "ABCD %" PRIu64 "*2^$a%c1 [%u]", k, sign_char(), n);
    if (w->first_header) fprintf(w->out, " // Sieved to %" PRIu64, w->depth);
    fputc('\n', w->out);
    w->first_header = false;
    w->header_pending = false;
  }
  w->last = step;
}

bool write_newpgen_header(FILE* out, uint64_t depth);

void write_newpgen_term(terms_writer* w, uint64_t k, uint32_t n, bool first) {
  if (first && !write_newpgen_header(w->out, w->depth)) w->header_failed = true;
  if (w->known->count({k, n})) {
    ++w->removed;
    return;
  }
  ++w->kept;
  fprintf(w->out, "%" PRIu64 " %u\n", k, n);
}

void visit_term(void* context, uint64_t k, uint32_t n, bool header) {
  auto* w = static_cast<terms_writer*>(context);
  if (w->layout == input_newpgen)
    write_newpgen_term(w, k, n, header);
  else
    write_abcd_term(w, k, n, header);
}

// The NewPGen header with the depth as its first field: the input's first
// line from its first ':' on (white space before the header dropped).
bool write_newpgen_header(FILE* out, uint64_t depth) {
  FILE* in = open_for_reading(g_search.input_file);
  if (!in) return false;
  std::string line;
  int c;
  while ((c = fgetc(in)) != EOF && (c == ' ' || (c >= '\t' && c <= '\r'))) {
  }
  for (; c != EOF && c != '\n'; c = fgetc(in))
    if (c != '\r') line += static_cast<char>(c);
  fclose(in);
  size_t colon = line.find(':');
  if (colon == std::string::npos) return false;
  fprintf(out, "%" PRIu64 "%s\n", depth, line.c_str() + colon);
  return true;
}

// The terms the factors file's lines remove. Lines of the other form and
// "no factors" lines name no term of this input; every other line that is
// not a factor line, or whose prime does not divide its term, is skipped
// and counted.
void read_known_factors(std::set<term_key>* known, uint64_t* skipped) {
  FILE* f = open_for_reading(g_search.factors_file);
  if (!f) return;
  char buf[256];
  while (fgets(buf, sizeof buf, f)) {
    size_t length = strlen(buf);
    bool whole = length > 0 && buf[length - 1] == '\n';
    if (!whole && !feof(f)) {
      // Longer than any factor line: skip the rest of it.
      int c;
      while ((c = fgetc(f)) != EOF && c != '\n') {
      }
      ++*skipped;
      continue;
    }
    if (whole) buf[--length] = '\0';
    if (length > 0 && buf[length - 1] == '\r') buf[--length] = '\0';
    if (length == 0 || strcmp(buf, "no factors") == 0) continue;
    known_factor k{};
    if (!parse_known_factor(buf, &k)) {
      ++*skipped;
      continue;
    }
    if (k.sign != g_search.sign) continue;
    if (factor_divides_term(k))
      known->insert({k.k, k.n});
    else
      ++*skipped;
  }
  fclose(f);
}

} // namespace

int32_t terms_output_option(const char* text, const char* source) {
  if constexpr (boinc_build) {
    // A work unit's outputs are the project's templates.
    error_print("--output-terms is not available in the BOINC build: a work unit returns its factors only\n");
    return -4;
  }
  if (!text || !*text) return -1;
  output_name = source ? strdup_or_exit(text) : text;
  return 0;
}

void terms_output_check() {
  if (!output_name) return;
  if (!g_search.input_file) {
    error_print("--output-terms needs an input file (-i)\n");
    program_exit(1);
  }
  if (strcmp(output_name, g_search.input_file) == 0) {
    error_print("--output-terms must name another file than the input file\n");
    program_exit(1);
  }
}

bool parse_known_factor(const char* text, known_factor* out) {
  const char* s = text;
  uint64_t p, k, n;
  if (!take_number(&s, UINT64_MAX, &p) || !take_text(&s, " | ") || !take_number(&s, UINT64_MAX, &k) ||
      !take_text(&s, "*2^") || !take_number(&s, UINT32_MAX, &n))
    return false;
  int32_t sign;
  if (take_text(&s, "+1"))
    sign = +1;
  else if (take_text(&s, "-1"))
    sign = -1;
  else
    return false;
  if (*s != '\0') return false;
  *out = {p, k, static_cast<uint32_t>(n), sign};
  return true;
}

bool factor_divides_term(const known_factor& f) {
  if (f.p < 3 || f.k == 0) return false;
  // The term k*2^n+sign must be larger than p (a term that is p itself is prime).
  if (f.n < 64 && f.k <= (UINT64_MAX >> f.n)) {
    const unsigned __int128 term = (static_cast<unsigned __int128>(f.k) << f.n) + 0;
    const unsigned __int128 value = f.sign > 0 ? term + 1 : term - 1;
    if (value <= f.p) return false;
  }
  uint64_t r = f.k % f.p, b = 2 % f.p;
  for (uint32_t e = f.n; e != 0; e >>= 1) {
    if (e & 1) r = mul_mod(r, b, f.p);
    b = mul_mod(b, b, f.p);
  }
  const uint64_t value = f.sign > 0 ? (r + 1) % f.p : (r + f.p - 1) % f.p;
  return value == 0;
}

int search_sieved_to(uint64_t depth) {
  if (!output_name) return 0;
  if (FILE* f = g_products.factors_stream) fflush(f);
  std::set<term_key> known;
  uint64_t skipped = 0;
  read_known_factors(&known, &skipped);
  if (skipped > 0)
    fprintf(stderr, "%sSkipped %" PRIu64 " line%s of factors file `%s': not a factor line, or the prime does not divide the term\n",
            message_prefix(), skipped, skipped == 1 ? "" : "s", g_search.factors_file);
  std::string temp = std::string(output_name) + ".tmp";
  FILE* out = fopen(temp.c_str(), "w");
  bool written = out != nullptr;
  terms_writer w{out, &known, depth};
  if (written) written = input_walk_terms(visit_term, &w, &w.layout) && !w.header_failed;
  if (out) {
    written = fflush(out) == 0 && !ferror(out) && fsync(fileno(out)) == 0 && written;
    if (fclose(out) != 0) written = false;
  }
  if (!written || rename(temp.c_str(), output_name) != 0) {
    remove(temp.c_str());
    fprintf(stderr, "%sCannot write the remaining terms to `%s'\n", message_prefix(), output_name);
    return -108;
  }
  printf("Wrote %" PRIu64 " terms to %s (%" PRIu64 " removed)\n", w.kept, output_name, w.removed);
  fflush(stdout);
  return 0;
}

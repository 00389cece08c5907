// The checkpoint's job line: "job=k*2^n+1,kmin=..,kmax=..,nmin=..,nmax=..,
// modulus=..,modshift=..", with an input file then ",input_bytes=..,
// input_hash=0x..,input=NAME", the name last so that it may hold any
// character but a line break (control characters are written as '?').
// The hash is FNV-1a over the file's bytes: it tells files apart, nothing more.
#include "search/job_record.h"

#include <cinttypes>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/util.h"
#include "search/search_params.h"

namespace {

struct job_record {
  int32_t sign = +1;
  unsigned long long kmin = 0, kmax = 0;
  unsigned nmin = 0, nmax = 0, modulus = 0, modshift = 0;
  bool has_input = false;
  unsigned long long input_bytes = 0, input_hash = 0;
  char* input_name = nullptr; // encoded as written
};

bool captured = false;
job_record this_job;

char* encoded_name(const char* name) {
  char* out = strdup_or_exit(name);
  for (char* c = out; *c; ++c)
    if (static_cast<unsigned char>(*c) < 0x20 || *c == 0x7f) *c = '?';
  return out;
}

// Size and FNV-1a hash of the file's bytes; zeros when it cannot be read.
void hash_file(const char* name, unsigned long long* bytes, unsigned long long* hash) {
  uint64_t h = 14695981039346656037ull, n = 0;
  if (FILE* f = open_for_reading(name)) {
    static unsigned char block[1 << 16];
    size_t got;
    while ((got = fread(block, 1, sizeof block, f)) > 0) {
      for (size_t i = 0; i < got; ++i) h = (h ^ block[i]) * 1099511628211ull;
      n += got;
    }
    fclose(f);
  }
  *bytes = n;
  *hash = h;
}

// The rest of the current line into a growing buffer, without its line end.
char* read_line(FILE* f) {
  size_t size = 128, used = 0;
  char* line = static_cast<char*>(alloc_or_exit(size));
  int c;
  while ((c = fgetc(f)) != EOF && c != '\n') {
    if (used + 1 >= size) {
      char* bigger = static_cast<char*>(alloc_or_exit(size * 2));
      memcpy(bigger, line, used);
      free(line);
      line = bigger;
      size *= 2;
    }
    line[used++] = static_cast<char>(c);
  }
  if (used > 0 && line[used - 1] == '\r') --used;
  line[used] = '\0';
  return line;
}

// A job line into a record; false when it is not one. The name points into line.
bool parse_job(const char* line, job_record* j) {
  char sign = 0;
  int used = -1;
  if (sscanf(line, "job=k*2^n%c1,kmin=%llu,kmax=%llu,nmin=%u,nmax=%u,modulus=%u,modshift=%u%n", &sign, &j->kmin,
             &j->kmax, &j->nmin, &j->nmax, &j->modulus, &j->modshift, &used) != 7 ||
      used < 0 || (sign != '+' && sign != '-'))
    return false;
  j->sign = sign == '+' ? +1 : -1;
  const char* rest = line + used;
  if (*rest == '\0') return true;
  int named = -1;
  if (sscanf(rest, ",input_bytes=%llu,input_hash=0x%llx,input=%n", &j->input_bytes, &j->input_hash, &named) != 2 ||
      named < 0)
    return false;
  j->has_input = true;
  j->input_name = const_cast<char*>(rest + named);
  return true;
}

bool same_job(const job_record& a, const job_record& b) {
  if (a.sign != b.sign || a.kmin != b.kmin || a.kmax != b.kmax || a.nmin != b.nmin || a.nmax != b.nmax ||
      a.modulus != b.modulus || a.modshift != b.modshift || a.has_input != b.has_input)
    return false;
  return !a.has_input ||
         (a.input_bytes == b.input_bytes && a.input_hash == b.input_hash && strcmp(a.input_name, b.input_name) == 0);
}

void print_job(const char* label, const job_record& j) {
  fprintf(stderr, "%s%sk*2^n%c1 with %llu <= k <= %llu, %u <= n < %u, k = %u mod %u, ", message_prefix(), label,
          j.sign > 0 ? '+' : '-', j.kmin, j.kmax, j.nmin, j.nmax, j.modshift, j.modulus);
  if (j.has_input)
    fprintf(stderr, "input file `%s' (%llu bytes, hash 0x%016llx)\n", j.input_name, j.input_bytes, j.input_hash);
  else
    fprintf(stderr, "no input file\n");
}

} // namespace

void job_record_capture() {
  const search_params& s = g_search;
  job_record& j = this_job;
  j.sign = s.sign;
  j.kmin = s.kmin;
  j.kmax = s.kmax;
  j.nmin = s.nmin;
  j.nmax = s.nmax;
  j.modulus = s.modulus;
  j.modshift = s.modshift;
  j.has_input = s.input_file != nullptr;
  if (j.has_input) {
    free(j.input_name);
    j.input_name = encoded_name(s.input_file);
    hash_file(s.input_file, &j.input_bytes, &j.input_hash);
  }
  captured = true;
}

void job_record_write(FILE* checkpoint) {
  if (!captured) return;
  const job_record& j = this_job;
  fprintf(checkpoint, "job=k*2^n%c1,kmin=%llu,kmax=%llu,nmin=%u,nmax=%u,modulus=%u,modshift=%u",
          j.sign > 0 ? '+' : '-', j.kmin, j.kmax, j.nmin, j.nmax, j.modulus, j.modshift);
  if (j.has_input)
    fprintf(checkpoint, ",input_bytes=%llu,input_hash=0x%016llx,input=%s", j.input_bytes, j.input_hash,
            j.input_name);
  fputc('\n', checkpoint);
}

bool job_record_matches(FILE* checkpoint) {
  if (!captured) return true;
  int c;
  while ((c = fgetc(checkpoint)) != EOF && c != '\n') {} // the rest of the search line
  while ((c = fgetc(checkpoint)) == ' ' || c == '\t' || c == '\r' || c == '\n') {}
  if (c == EOF) return true; // the two-line layout
  ungetc(c, checkpoint);
  char* line = read_line(checkpoint);
  job_record stored;
  bool same = false;
  if (strncmp(line, "job=", 4) != 0) {
    same = true; // not a job line: a line this version does not write, ignored
  } else if (parse_job(line, &stored)) {
    same = same_job(stored, this_job);
    if (!same) {
      print_job("The checkpoint's job: ", stored);
      print_job("This run's job:       ", this_job);
    }
  } else {
    fprintf(stderr, "%sThe checkpoint's job: unreadable (%s)\n", message_prefix(), line);
    print_job("This run's job:       ", this_job);
  }
  free(line);
  return same;
}

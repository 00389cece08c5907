// Fuzz target: korvane-verify's reading of factors files. Each line of the
// input is parsed on its own: a line taken as a factor line must be exactly
// the text the program's format writes for its numbers (so no other spelling
// passes), and the checks of its numbers must run without fault. The whole
// input then goes through verify_stream: the lines it
// counts must be the input's lines (a last line without a line feed counts),
// and each of them is a factor, a "no factors" or a bad line.
// The file is read through fmemopen, in blocks of 7 bytes (line_reader.cpp
// is built with that block for this target), so lines cross blocks.
// Input: the bytes of a factors file.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "verify/factor_line.h"
#include "verify/line_reader.h"
#include "verify/verify_files.h"

#define FZ_VERIFY_CHECK(cond, what)                                  \
  do {                                                               \
    if (!(cond)) {                                                   \
      fprintf(stderr, "==fuzz== check failed: %s\n", what);          \
      abort();                                                       \
    }                                                                \
  } while (0)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  uint64_t lines = 0, good = 0;
  size_t start = 0;
  while (start < size) {
    const void* lf = memchr(text + start, '\n', size - start);
    const size_t end = lf ? static_cast<size_t>(static_cast<const char*>(lf) - text) : size;
    ++lines;
    factor_line f;
    line_fault fault = line_fault::none;
    const size_t length = end - start;
    line_kind kind = parse_factor_line(text + start, length, &f, &fault);
    FZ_VERIFY_CHECK((kind == line_kind::bad) == (fault != line_fault::none), "kind and fault disagree");
    if (kind == line_kind::factor) {
      const std::string printed = factor_line_text(f);
      FZ_VERIFY_CHECK(printed == std::string(text + start, length), "a factor line not in the program's exact form");
      const line_fault checked = check_factor(f, p_window{});
      if (checked == line_fault::none && lf && length <= line_keep) ++good;
      (void)fault_text(checked, f, p_window{});
    }
    start = end + 1;
  }

  // fmemopen of zero bytes is refused: an empty file is /dev/null.
  FILE* in = size ? fmemopen(const_cast<uint8_t*>(data), size, "rb") : fopen("/dev/null", "rb");
  FILE* report = fopen("/dev/null", "w");
  if (!in || !report) abort();
  verify_totals totals;
  verify_settings settings;
  const int rc = verify_stream("input", in, settings, &totals, report);
  fclose(report);
  FZ_VERIFY_CHECK(rc == 0, "verify_file failed on a readable file");
  FZ_VERIFY_CHECK(totals.lines == lines, "line count differs");
  FZ_VERIFY_CHECK(totals.factors == good, "good factor count differs");
  FZ_VERIFY_CHECK(totals.factors + totals.no_factors + totals.bad >= lines, "a line neither good nor bad");
  return 0;
}

// Line reading for the verifier: memchr over a block, a line that crosses
// the block's end goes through a small spill buffer, capped at line_keep.
#include "verify/line_reader.h"

#include <cstring>

namespace {

// The fuzz target builds this file with a block of a few bytes, so that every
// line also crosses blocks.
#ifdef KV_VERIFY_BLOCK_SIZE
constexpr size_t block_size = KV_VERIFY_BLOCK_SIZE;
#else
constexpr size_t block_size = size_t{1} << 20;
#endif

// Appends to the spill buffer up to line_keep bytes; true when some were dropped.
bool spill_append(line_reader* r, const char* text, size_t length) {
  const size_t room = line_keep - r->spill.size();
  const size_t taken = length < room ? length : room;
  r->spill.insert(r->spill.end(), text, text + taken);
  return taken < length;
}

bool refill(line_reader* r) {
  r->start = 0;
  r->fill = fread(r->block.data(), 1, r->block.size(), r->file);
  if (r->fill == 0) {
    r->at_end = true;
    if (ferror(r->file)) r->failed = true;
    return false;
  }
  return true;
}

} // namespace

bool line_reader_open(line_reader* r, const char* name) {
  FILE* file = fopen(name, "rb");
  if (!file) return false;
  line_reader_attach(r, file);
  return true;
}

void line_reader_attach(line_reader* r, FILE* file) {
  r->file = file;
  r->block.resize(block_size);
  r->spill.reserve(line_keep);
  r->start = r->fill = 0;
  r->at_end = r->failed = false;
}

void line_reader_close(line_reader* r) {
  if (r->file) fclose(r->file);
  r->file = nullptr;
}

bool line_reader_next(line_reader* r, line_view* line) {
  *line = line_view{};
  r->spill.clear();
  bool spilled = false;
  for (;;) {
    if (r->start == r->fill && (r->at_end || !refill(r))) {
      if (!spilled || r->failed) return false;
      line->text = r->spill.data();
      line->length = r->spill.size();
      return true; // the last line, without a line feed
    }
    const char* from = r->block.data() + r->start;
    const size_t left = r->fill - r->start;
    const char* lf = static_cast<const char*>(memchr(from, '\n', left));
    if (lf) {
      const size_t length = static_cast<size_t>(lf - from);
      r->start += length + 1;
      line->line_feed = true;
      if (!spilled) {
        line->too_long = length > line_keep;
        line->text = from;
        line->length = line->too_long ? line_keep : length;
        return true;
      }
      if (spill_append(r, from, length)) line->too_long = true;
      line->text = r->spill.data();
      line->length = r->spill.size();
      return true;
    }
    if (spill_append(r, from, left)) line->too_long = true;
    spilled = true;
    r->start = r->fill;
  }
}

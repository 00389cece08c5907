// Reads a file line by line in 1 MiB blocks, in constant memory whatever the
// file's size or the length of its lines: a line longer than `line_keep`
// bytes is kept only in part and marked too long (no line of the program
// comes near that length).
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <vector>

constexpr size_t line_keep = 256;

struct line_view {
  const char* text = nullptr; // the line without its line feed (at most line_keep bytes)
  size_t length = 0;
  bool too_long = false;  // the line went on beyond what is kept
  bool line_feed = false; // a line feed ended it (only the file's last line can lack one)
};

struct line_reader {
  FILE* file = nullptr;
  std::vector<char> block;
  size_t start = 0, fill = 0;
  bool at_end = false;
  bool failed = false; // a read error (ferror), told after the last line
  std::vector<char> spill; // a line that crosses a block boundary
};

// Opens the file (binary); false with errno set when it cannot be opened.
bool line_reader_open(line_reader* r, const char* name);
// Reads from an open stream instead (closed by line_reader_close).
void line_reader_attach(line_reader* r, FILE* file);
void line_reader_close(line_reader* r);
// The next line; false at the end of the file or after a read error.
bool line_reader_next(line_reader* r, line_view* line);

// The two jobs of korvane-verify over whole files: checking every line of
// factors files (one report line per bad line, a summary per file) and
// comparing the sets of factor lines of two files. Reports go to the given
// stream; I/O errors to standard error.
#pragma once
#include <cstdint>
#include <cstdio>

#include "verify/factor_line.h"

struct verify_totals {
  uint64_t lines = 0;      // lines read
  uint64_t factors = 0;    // good factor lines
  uint64_t no_factors = 0; // "no factors" lines
  uint64_t bad = 0;        // bad lines (and file-level faults)
};

struct verify_settings {
  p_window window;
  bool nonempty = false; // a file without any line is bad (a BOINC result always has one)
};

// Checks one file and adds to *totals. 0 when it could be read to the end
// (good or not: see totals->bad), 2 on an open or read error.
int verify_file(const char* name, const verify_settings& settings, verify_totals* totals, FILE* report);
// The same for an open stream, named `name` in the report; closes it.
int verify_stream(const char* name, FILE* file, const verify_settings& settings, verify_totals* totals, FILE* report);

// Compares the factor lines of two files, order and repeats aside. 0 when the
// sets are equal and every line of both is a factor line or "no factors",
// 1 otherwise (each difference reported), 2 on an open or read error.
int compare_files(const char* a, const char* b, FILE* report);

// Input sieve files in ABCD and NewPGen format. input_scan decides the format
// and sign and narrows the k and n ranges; the readers mark each listed term
// (k, n) in candidate_rows. Every failure prints its message and exits
// (-108: cannot open, -140: invalid or unreadable).
#pragma once
#include <cstdint>

#include "search/search_params.h"

struct input_file;

// Opens and scans g_search.input_file; returns the file rewound to its start.
input_file* input_scan();
// Read the terms into candidate_rows; f is from input_scan or nullptr (then
// the reader opens the file itself). Both close the file.
void input_read_abcd(input_file* f);
void input_read_newpgen(input_file* f);

// Calls visit(context, k, n, header) for every term of g_search.input_file in
// the file's order, as the readers take them (header: the term named by a
// block's header; NewPGen: the first pair). False, with nothing reported,
// when the file cannot be opened or read. *layout is set, from the file's
// first line, before the first call of visit.
using input_term_visitor = void (*)(void* context, uint64_t k, uint32_t n, bool header);
bool input_walk_terms(input_term_visitor visit, void* context, input_format_kind* layout);
// Whether the scan and the reader print their overwriting progress lines
// (on by default; set-up turns them off when standard output is no terminal).
void input_progress_lines(bool on);

// Input sieve files in ABCD and NewPGen format. input_scan decides the format
// and sign and narrows the k and n ranges; the readers mark each listed term
// (k, n) in candidate_rows. Every failure prints its message and exits
// (-108: cannot open, -140: invalid or unreadable).
#pragma once

struct input_file;

// Opens and scans g_search.input_file; returns the file rewound to its start.
input_file* input_scan();
// Read the terms into candidate_rows; f is from input_scan or nullptr (then
// the reader opens the file itself). Both close the file.
void input_read_abcd(input_file* f);
void input_read_newpgen(input_file* f);
// Whether the scan and the reader print their overwriting progress lines
// (on by default; set-up turns them off when standard output is no terminal).
void input_progress_lines(bool on);

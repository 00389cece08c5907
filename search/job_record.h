// The job a checkpoint belongs to: the form, the k and n ranges, the class
// k = modshift mod modulus and the input file (its name, size and a hash of
// its bytes). It is the checkpoint's third line, which readers of the
// two-line layout never look at; a checkpoint without it is read as before.
#pragma once
#include <cstdio>

// At the end of set-up: records this run's job (reads the input file once
// more for its size and hash). Before it, no job line is written or checked.
void job_record_capture();
// This run's job line, "job=..." and a line feed, into the checkpoint.
void job_record_write(FILE* checkpoint);
// Reads on from just after the search line's fields. True when the checkpoint
// has no job line (the older layout) or its job line names this run's job;
// otherwise prints both jobs on standard error and returns false.
bool job_record_matches(FILE* checkpoint);

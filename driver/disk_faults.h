// What the driver does when the disk fails it: a checkpoint that cannot be
// written, and checkpoints held back once a factor could not be written.
// Each is said once on standard error; the previous checkpoint stays valid,
// and checkpoint_resume_point is where the same command would resume.
#pragma once
#include <cstdint>

// True (and said once) when no checkpoint may be written any more: a factor
// could not be written, and a checkpoint past it would skip it on a resume.
bool checkpoint_held_back();
// Says once that the checkpoint name could not be written, and why (errno err).
void checkpoint_write_failed(const char* name, int err);
// A checkpoint at p was written; resumes start from the last one.
void checkpoint_written(uint64_t p);
// The position a resume starts from: the last checkpoint written by this
// run, or where this run started.
uint64_t checkpoint_resume_point();

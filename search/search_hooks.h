// The ten hooks through which the driver talks to the factor search. The
// driver knows nothing else of the search layer.
#pragma once
#include <cstdint>
#include <cstdio>

// Option handling (main thread, before set-up): 0, -1 or -2.
int32_t search_option(int code, const char* text, const char* source);
void search_help();
// Validates and completes the parameters, opens the factors file; may exit.
void search_setup();

// Worker hooks, each on the worker's own thread.
uint32_t search_worker_begin(int worker); // batch length, 0 = nothing to do
// The driver owns two buffers of the batch length, *batch (filled) and
// *previous (the search layer's, untouched by the driver between calls).
// Both calls may change the two pointers: the driver then fills whatever
// *batch points to, which may be memory of the search layer, valid until
// search_worker_end; the driver frees only its own two buffers.
void search_worker_batch(int worker, uint64_t** batch, uint64_t** previous, uint32_t count);
void search_worker_drain(int worker, uint64_t** batch, uint64_t** previous, uint32_t filled,
                         uint32_t length);
void search_worker_end(int worker);

// The search line of the checkpoint file (main thread, workers parked).
void search_checkpoint_write(FILE* checkpoint);
// 1: accepted; 0: rejected (the run starts at pmin); negative: the checkpoint
// of another job, both jobs already printed (the run must not go on). With
// resume false (the driver's own line is not valid for this run) the line is
// only checked for another job, and the checkpoint is rejected otherwise.
int search_checkpoint_read(FILE* checkpoint, bool resume);
// Closes the factors file and prints the factor count. p_end is the final
// position (the BOINC build moves its temporary factors file when complete).
void search_finish(uint64_t p_end);

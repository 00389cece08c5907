// The hooks through which the driver talks to the factor search. The
// driver knows nothing else of the search layer.
#pragma once
#include <cstdint>
#include <cstdio>

// Keys of the search layer's options without a short form, in the driver's
// option table: --backend=cuda|opencl|host and --list-devices.
inline constexpr int search_key_backend = 310;
inline constexpr int search_key_list_devices = 311;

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

// The factor rate and the remaining terms (main thread). The count of
// factor lines reported so far, the checkpoint's count included; safe to
// call while workers run.
uint64_t search_factor_count();
// The run's terms are sieved to depth (the range complete, or a stop target
// reached): writes --output-terms when it was given. 0, or the exit status
// of a file that could not be written.
int search_sieved_to(uint64_t depth);
// The search layer's keys of the one option table (long names only).
inline constexpr int search_key_output_terms = 322;

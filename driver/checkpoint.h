// The checkpoint file "kvcheck<pmin text>.txt": line 1 is the driver's
// "pmin=..,p=..,count=..,sum=0x..,checksum=0x.." with checksum =
// pmin + p + count + sum mod 2^64; line 2 is the search layer's line.
// Read once at start-up (fallback name "kvcheckpoint.txt"), written at every
// rendezvous and at the end, deleted when the range is complete.
#pragma once
#include <cstdint>

inline constexpr const char* checkpoint_fallback_name = "kvcheckpoint.txt";

// Builds g_config.checkpoint_file from g_config.pmin_text.
void make_checkpoint_name();
// Writes the checkpoint for position p (count and sum from g_state.stats).
void write_checkpoint(uint64_t p);
// Returns the position to start from (pmin without a valid checkpoint) and
// sets g_config.base_count and base_sum when a checkpoint is accepted.
uint64_t read_checkpoint();
// Removes g_config.checkpoint_file (the range is complete).
void delete_checkpoint();

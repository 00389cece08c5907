// Factors that could not be written to the factors file (a full disk, a
// failing device): the search layer counts them as it prints their UNSAVED
// lines; the driver then writes no checkpoint past the first of them and ends
// the run with unsaved_factors_status, so that the same command run again
// finds them again. Invariant: the last checkpoint written lies at or before
// the prime of every unsaved factor.
#pragma once
#include <atomic>
#include <cstdint>

// Exit status of a run that found factors it could not write.
inline constexpr int unsaved_factors_status = 3;

inline std::atomic<uint32_t> g_unsaved_factors{0};

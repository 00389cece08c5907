// The BOINC build's own functions around the BOINC client API library. Only
// boinc/ includes BOINC headers; this header includes none.
#pragma once
#include <cstdint>
#include <cstdio>

// Diagnostics (0x225) and boinc_init_options; 0 or the library's error code.
int init_boinc();
// The logical name resolved by the client and opened for reading, or nullptr.
FILE* open_resolved(const char* logical_name);
// The physical name of a logical one into buf (size bytes); 0 on success.
int resolve_name(const char* logical_name, char* buf, size_t size);
// (p - pmin) / (pmax - pmin) to boinc_fraction_done.
void report_fraction_done(uint64_t p);
// boinc_time_to_checkpoint and boinc_checkpoint_completed.
bool boinc_checkpoint_due();
void boinc_checkpoint_done();

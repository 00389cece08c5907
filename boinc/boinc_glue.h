// The BOINC build's own functions around the BOINC client API library. Only
// boinc/ includes BOINC headers; this header includes none. boinc/ also fills
// the seam that base/util.h declares (program_exit, program_temporary_exit,
// resolve_file_name, open_for_reading).
#pragma once
#include <cstdint>
#include <cstdio>

// Diagnostics (0x225) and boinc_init_options; 0 or the library's error code.
// Then the client's CPU count and GPU from the init data into g_config
// (cputhreads, gpu_assigned, assigned_gpu).
int init_boinc();
// (p - pmin) / (pmax - pmin) to boinc_fraction_done.
void report_fraction_done(uint64_t p);
// boinc_time_to_checkpoint and boinc_checkpoint_completed.
bool boinc_checkpoint_due();
void boinc_checkpoint_done();

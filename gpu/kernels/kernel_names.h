// The kernels by name, for the C++ side of every backend, the engine and the
// host paths: the numbering the runtime binding launches them by (the
// OpenCL kernels keep their names in the device source instead).
#pragma once

// The nine kernels: d_start_ns, the seven stepping check members, and the
// member for n ranges too short for stepping, which tests every n.
enum gpu_kernel : int {
  kern_d_start_ns,
  kern_d_check_more_ns,
  kern_d_check_more_ns_small_kmax,
  kern_d_check_more_ns_32,
  kern_d_check_more_ns_24,
  kern_d_check_more_ns_32_24,
  kern_d_check_more_ns_small_kmax_fermi,
  kern_d_check_more_ns_32_fermi,
  kern_d_check_short_ns,
  gpu_kernel_count
};

// Running the built programs in a temporary directory, for the end-to-end
// tests: arguments, environment, signals at chosen moments, captured output,
// and the exit status or the signal that ended the process.
#pragma once
#include <sys/types.h>

#include <csignal>
#include <functional>
#include <string>
#include <vector>

struct temp_dir {
  temp_dir();
  ~temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  std::string path;
  std::string file(const std::string& name) const; // path/name
  void write(const std::string& name, const std::string& content) const;
  std::string read(const std::string& name) const; // "" when missing
  bool exists(const std::string& name) const;
  std::vector<std::string> list() const; // names in the directory
};

struct run_result {
  int exit_code = -1;   // when the process exited (0..255), else -1
  int term_signal = 0;  // the signal that ended it, else 0
  bool timed_out = false;
  std::string out, err;
  // The shell's view: exit code, or 128 + signal.
  int shell_status() const { return term_signal ? 128 + term_signal : exit_code; }
};

// Who the child runs as: another uid (and gid of the same number) and a
// lowered process/thread limit (RLIMIT_NPROC, which binds only a non-root
// user). Setting the uid needs root; the child then exits with
// child_setup_failed.
struct child_identity {
  uid_t uid = 0;    // 0: unchanged
  long nproc = -1;  // -1: unchanged
};
inline constexpr int child_setup_failed = 125;

struct run_options {
  std::string cwd;                 // working directory (required)
  std::vector<std::string> env;    // extra NAME=VALUE entries (each replaces one of that NAME)
  double timeout_s = 300;          // then SIGKILL, timed_out = true
  // Send signal `signal` once `after_text` has appeared on stdout or stderr
  // (empty: right away) and then `delay_s` more seconds have passed.
  int signal = 0;
  std::string after_text;
  double delay_s = 0;
  child_identity identity;
  // Called with the child's pid on every pass of the collecting loop (about
  // every 20 ms) while the child runs: to sample it from /proc.
  std::function<void(pid_t)> while_running;
  // Run on one CPU only (the first of this process's affinity mask).
  bool one_cpu = false;
};

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options);

// The child of run_program: started in cwd in a process group of its own,
// SIGINT and SIGTERM at their defaults, standard input from /dev/null,
// standard output and error into the two pipes whose read ends are returned,
// and this process's environment with env's entries in place of those of
// the same names. Throws when it cannot start.
struct spawned_program {
  pid_t pid;
  int out_fd, err_fd;
};
spawned_program spawn_program(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, const std::vector<std::string>& env = {},
                              const child_identity& identity = {}, bool one_cpu = false);

// Lines of text that match a prefix filter, e.g. factor lines "p | k*2^n+1".
std::vector<std::string> split_lines(const std::string& text);

// The text as an extended regular expression that matches it literally.
std::string regex_literal(const std::string& text);

// Where the host device's name for a run without a GPU starts in text, or
// npos: "CPU host backend (no CUDA device", then in a build with OpenCL what
// OpenCL lacked (", no OpenCL GPU" or ", no OpenCL library: ..."), then
// "), " and `after`.
size_t find_host_device_name(const std::string& text, const std::string& after = "");

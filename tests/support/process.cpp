// Child processes for the end-to-end tests: fork/exec with pipes for both
// output streams, a poll loop that collects them, sends the requested signal
// after a marker text and a delay, and enforces a time limit.
#include "tests/support/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

// Gives a test a scratch directory, runs a program and picks apart the text it printed.
// run_program gets the child from spawn_program and then owns its pid and both read ends: it
// collects output until both streams end or the time is up, closes the pipes and reaps the child.
// A caller that uses spawn_program directly takes over those duties. The text helpers at file
// level work on strings alone and share no state with the process code.
extern char** environ;

temp_dir::temp_dir() {
  const char* base = getenv("TMPDIR");
  std::string templ = std::string(base && *base ? base : "/tmp") + "/kvtest.XXXXXX";
  // mkdtemp replaces the X's in place, so it needs a writable copy that ends in a null byte.
  std::vector<char> buf(templ.begin(), templ.end());
  buf.push_back('\0');
  if (!mkdtemp(buf.data())) throw std::runtime_error("mkdtemp failed");
  path = buf.data();
}

temp_dir::~temp_dir() {
  // Write permission comes back first, because rm cannot remove entries from a directory that a
  // test made read-only.
  std::string cmd = "chmod -R u+w '" + path + "' 2>/dev/null; rm -rf '" + path + "'";
  if (system(cmd.c_str()) != 0) {
  }
}

std::string temp_dir::file(const std::string& name) const { return path + "/" + name; }

void temp_dir::write(const std::string& name, const std::string& content) const {
  std::ofstream f(file(name), std::ios::binary);
  f << content;
}

std::string temp_dir::read(const std::string& name) const {
  std::ifstream f(file(name), std::ios::binary);
  if (!f) return "";
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// stat follows symbolic links, so a dangling link counts as missing, while a directory counts as
// present.
bool temp_dir::exists(const std::string& name) const {
  struct stat st;
  return stat(file(name).c_str(), &st) == 0;
}

std::vector<std::string> temp_dir::list() const {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d)) {
      std::string n = e->d_name;
      if (n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// An inner empty line is kept and a final newline adds nothing: "a\n\nb\n" gives "a", "", "b", and
// empty text gives no lines.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string cur;
  for (char c : text) {
    if (c == '\n') {
      lines.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) lines.push_back(cur);
  return lines;
}

spawned_program spawn_program(const std::string& program, const std::vector<std::string>& args,
                              const std::string& cwd, const std::vector<std::string>& env,
                              const child_identity& identity, bool one_cpu) {
  int out_pipe[2], err_pipe[2];
  if (pipe(out_pipe) != 0 || pipe(err_pipe) != 0) throw std::runtime_error("pipe failed");
  std::vector<std::string> env_store;
  auto name_of = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    bool replaced = false;
    // Whole names are compared, so an entry A=1 replaces A=0 but leaves AB=0 alone.
    for (const auto& x : env) replaced = replaced || name_of(x) == name_of(entry);
    if (!replaced) env_store.push_back(entry);
  }
  for (const auto& e : env) env_store.push_back(e);
  // These pointers refer to the strings in env_store, which must not change or grow from here
  // until execve.
  std::vector<char*> envp;
  for (auto& e : env_store) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argv_store;
  argv_store.push_back(program);
  for (const auto& a : args) argv_store.push_back(a);
  std::vector<char*> argv;
  for (auto& a : argv_store) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Child: default signal dispositions, its own process group, the pipes.
    signal(SIGINT, SIG_DFL);
    signal(SIGTERM, SIG_DFL);
    setpgid(0, 0);
    cpu_set_t set;
    if (one_cpu && sched_getaffinity(0, sizeof set, &set) == 0) {
      // For a mask of CPUs 2 and 5 this stops at 2. The chosen mask survives execve.
      int first = 0;
      while (first < CPU_SETSIZE - 1 && !CPU_ISSET(first, &set)) ++first;
      CPU_ZERO(&set);
      CPU_SET(first, &set);
      if (sched_setaffinity(0, sizeof set, &set) != 0) _exit(126);
    }
    dup2(out_pipe[1], 1);
    dup2(err_pipe[1], 2);
    int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, 0);
    close(out_pipe[0]);
    close(err_pipe[0]);
    if (chdir(cwd.c_str()) != 0) _exit(126);
    // The uid first: the limit is checked against the new user's processes.
    if (identity.uid != 0 &&
        (setgroups(0, nullptr) != 0 || setgid(identity.uid) != 0 || setuid(identity.uid) != 0))
      _exit(child_setup_failed);
    if (identity.nproc >= 0) {
      const rlimit lim{static_cast<rlim_t>(identity.nproc), static_cast<rlim_t>(identity.nproc)};
      if (setrlimit(RLIMIT_NPROC, &lim) != 0) _exit(child_setup_failed);
    }
    // chdir has already happened, so a relative program path is resolved from cwd. execve returns
    // only on failure, and _exit then skips the exit handlers and stdio buffers copied from the
    // parent.
    execve(program.c_str(), argv.data(), envp.data());
    _exit(127);
  }
  // The parent must drop its write ends, or its reads would never see end of file.
  close(out_pipe[1]);
  close(err_pipe[1]);
  return {pid, out_pipe[0], err_pipe[0]};
}

std::string regex_literal(const std::string& text) {
  std::string out;
  for (char c : text) {
    if (strchr(".[]{}()\\*+?^$|", c)) out += '\\';
    out += c;
  }
  return out;
}

size_t find_host_device_name(const std::string& text, const std::string& after) {
  // The optional group takes in the OpenCL part but cannot cross a ")" or a newline, so the match
  // stays within one line.
  const std::regex form("CPU host backend \\(no CUDA device(, no OpenCL [^)\n]*)?\\), " + regex_literal(after),
                        std::regex::extended);
  std::smatch m;
  return std::regex_search(text, m, form) ? static_cast<size_t>(m.position(0)) : std::string::npos;
}

run_result run_program(const std::string& program, const std::vector<std::string>& args,
                       const run_options& options) {
  const spawned_program child =
      spawn_program(program, args, options.cwd, options.env, options.identity, options.one_cpu);
  const pid_t pid = child.pid;
  run_result r;
  using clock = std::chrono::steady_clock;
  auto start = clock::now();
  // With no marker text the delay counts from the start of the run.
  bool marker_seen = options.after_text.empty();
  auto marker_time = start;
  bool signal_sent = options.signal == 0;
  bool out_open = true, err_open = true;
  // The loop ends when both streams close, not when the child exits, so a descendant that
  // inherited a pipe keeps it going.
  while (out_open || err_open) {
    pollfd fds[2] = {{child.out_fd, POLLIN, 0}, {child.err_fd, POLLIN, 0}};
    // The 20 ms limit lets the callback, signal and timeout checks run even while the child prints
    // nothing.
    poll(fds, 2, 20);
    char buf[65536];
    for (int i = 0; i < 2; ++i) {
      bool& open_flag = i == 0 ? out_open : err_open;
      if (!open_flag) continue;
      // POLLHUP must lead to a read too: a closed, empty pipe may report nothing else, and the
      // read returning 0 is what marks the stream as ended.
      if (fds[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        ssize_t n = read(fds[i].fd, buf, sizeof buf);
        if (n <= 0) {
          open_flag = false;
        } else {
          (i == 0 ? r.out : r.err).append(buf, static_cast<size_t>(n));
        }
      }
    }
    if (options.while_running) options.while_running(pid);
    auto now = clock::now();
    // The whole text so far is searched, so a marker split across two reads is still found.
    if (!marker_seen && (r.out.find(options.after_text) != std::string::npos ||
                         r.err.find(options.after_text) != std::string::npos)) {
      marker_seen = true;
      marker_time = now;
    }
    // With the marker seen at 1.0 s and delay_s 0.5, the signal goes out on the first pass at or
    // after 1.5 s.
    if (marker_seen && !signal_sent &&
        std::chrono::duration<double>(now - marker_time).count() >= options.delay_s) {
      kill(pid, options.signal);
      signal_sent = true;
    }
    // Output collected before the limit stays in the result. A child ended by this SIGKILL has
    // term_signal 9, so shell_status gives 137.
    if (std::chrono::duration<double>(now - start).count() > options.timeout_s) {
      kill(pid, SIGKILL);
      r.timed_out = true;
      break;
    }
  }
  close(child.out_fd);
  close(child.err_fd);
  int status = 0;
  waitpid(pid, &status, 0);
  // Only one of the two cases applies, so the other field keeps its default.
  if (WIFEXITED(status)) r.exit_code = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.term_signal = WTERMSIG(status);
  return r;
}

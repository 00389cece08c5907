// The first look for OpenCL GPUs in a child process (opencl_gpu_look.h): the
// child loads the drivers, counts GPUs and accelerators, and sends the count
// back through a pipe; this process waits for it a bounded time.
#include "gpu/opencl/opencl_gpu_look.h"

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <vector>

#include "gpu/opencl/opencl_loader.h"

namespace {

// How long the child of the look for GPUs may take to answer.
constexpr int child_answer_ms = 10000;

// What a probe in a child process found, sent back through a pipe.
struct child_answer {
  int library, error, gpus;
  char why[256];
};

} // namespace

bool ocl_gpus_seen_by_child(ocl_probe* answer) {
  static char why[300];
  int fds[2];
  if (pipe(fds) != 0) return true; // no pipe: look in this process
  fflush(nullptr);
  const pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    return true;
  }
  if (pid == 0) {
    close(fds[0]);
    child_answer a{};
    const char* text = "";
    const ocl_api* api = ocl_load(&text);
    snprintf(a.why, sizeof a.why, "%s", text ? text : "");
    a.library = api != nullptr;
    cl_uint n = 0;
    cl_int e = api ? api->clGetPlatformIDs(0, nullptr, &n) : CL_SUCCESS;
    if (api && e == CL_SUCCESS && n > 0) {
      std::vector<cl_platform_id> platforms(n);
      e = api->clGetPlatformIDs(n, platforms.data(), nullptr);
      for (cl_uint i = 0; e == CL_SUCCESS && i < n; ++i) {
        cl_uint m = 0;
        const cl_int d =
            api->clGetDeviceIDs(platforms[i], CL_DEVICE_TYPE_GPU | CL_DEVICE_TYPE_ACCELERATOR, 0, nullptr, &m);
        if (d == CL_SUCCESS) a.gpus += static_cast<int>(m);
        else if (d != CL_DEVICE_NOT_FOUND && a.error == CL_SUCCESS) a.error = d;
      }
    }
    if (e != CL_SUCCESS && e != -1001) a.error = e;
    ssize_t w = write(fds[1], &a, sizeof a);
    _exit(w == static_cast<ssize_t>(sizeof a) ? 0 : 1);
  }
  close(fds[1]);
  child_answer a{};
  size_t got = 0;
  bool timed_out = false;
  // A driver that hangs in the child must not hang the run: it has
  // child_answer_ms in all to answer (a deadline, so that signals that cut
  // the wait short do not restart it), and is killed after that.
  timespec start{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  while (got < sizeof a) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    const long long waited_ms = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
    const int left_ms = waited_ms >= child_answer_ms ? 0 : static_cast<int>(child_answer_ms - waited_ms);
    pollfd pfd{fds[0], POLLIN, 0};
    const int ready = poll(&pfd, 1, left_ms);
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) {
      timed_out = ready == 0;
      break;
    }
    const ssize_t r = read(fds[0], reinterpret_cast<char*>(&a) + got, sizeof a - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  close(fds[0]);
  if (timed_out) kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) break;
  }
  if (timed_out) {
    snprintf(why, sizeof why, "its driver did not answer the look for GPUs in %d s", child_answer_ms / 1000);
    *answer = ocl_probe{false, CL_SUCCESS, 0, why};
    return false;
  }
  if (got != sizeof a) {
    snprintf(why, sizeof why, "its driver ended the look for GPUs%s%s",
             WIFSIGNALED(status) ? " with signal " : "", WIFSIGNALED(status) ? strsignal(WTERMSIG(status)) : "");
    *answer = ocl_probe{false, CL_SUCCESS, 0, why};
    return false;
  }
  if (a.gpus > 0) return true;
  a.why[sizeof a.why - 1] = 0;
  snprintf(why, sizeof why, "%s", a.why);
  *answer = ocl_probe{a.library != 0, a.error, 0, why};
  return false;
}


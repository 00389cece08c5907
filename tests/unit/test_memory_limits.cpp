// The memory limit a run reads and what it leaves: each case runs in a forked
// child (the limit is read once per process and the rlimit stays), which
// reports through its exit status. RLIMIT_AS and RLIMIT_DATA are read, the
// least of them and the run's own cap holds and is named; a failed
// allocation in the child ends it with the out-of-memory status and message,
// not a signal; a thread made after the set-up gets the smaller stack.
#include <gtest/gtest.h>
#include <pthread.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "base/memory_limits.h"

namespace {

// Runs body in a child; the child's exit status (or 128 + signal).
int in_child(const std::function<int()>& body) {
  fflush(nullptr);
  pid_t pid = fork();
  if (pid == 0) _exit(body());
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int set_limit(int resource, uint64_t bytes) {
  struct rlimit r{};
  getrlimit(resource, &r);
  r.rlim_cur = bytes;
  return setrlimit(resource, &r);
}

} // namespace

TEST(memory_limits, the_least_limit_holds_and_is_named) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer needs an unlimited address space";
#endif
  const struct {
    const char* what;
    uint64_t as, data, cap;
    uint64_t allowed;
    const char* source;
  } cases[] = {
      {"RLIMIT_AS", 3000000000ull, 0, 0, 3000000000ull, "RLIMIT_AS"},
      {"RLIMIT_DATA below it", 3000000000ull, 2000000000ull, 0, 2000000000ull, "RLIMIT_DATA"},
      {"--memory below both", 3000000000ull, 2000000000ull, 1000000000ull, 1000000000ull, "--memory"},
      {"--memory above RLIMIT_AS", 3000000000ull, 0, 5000000000ull, 3000000000ull, "RLIMIT_AS"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const int rc = in_child([&] {
      if (set_limit(RLIMIT_AS, c.as) != 0) return 10;
      if (c.data && set_limit(RLIMIT_DATA, c.data) != 0) return 11;
      memory_limits_init(c.cap);
      if (memory_allowed() != c.allowed) return 12;
      if (strcmp(memory_limit_source(), c.source) != 0) return 13;
      // What is in use and the reserve come off what is left.
      const uint64_t left = memory_available();
      if (left == 0 || left + memory_in_use() + memory_reserve() != c.allowed) return 14;
      return 0;
    });
    EXPECT_EQ(rc, 0);
  }
}

TEST(memory_limits, no_limit_leaves_everything) {
  const int rc = in_child([] {
    struct rlimit r{RLIM_INFINITY, RLIM_INFINITY};
    getrlimit(RLIMIT_AS, &r);
    if (r.rlim_cur != RLIM_INFINITY) return 0; // limited by the caller: nothing to check
    memory_limits_init(0);
    struct rlimit d{};
    getrlimit(RLIMIT_DATA, &d);
    if (d.rlim_cur != RLIM_INFINITY) return 0;
    return memory_available() == UINT64_MAX || memory_allowed() != UINT64_MAX ? 0 : 20;
  });
  EXPECT_EQ(rc, 0);
}

// operator new beyond the limit, on the main thread and on another thread:
// the out-of-memory status (1 standalone), never abort()'s SIGABRT.
TEST(memory_limits, failed_new_ends_with_status_1_on_any_thread) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator reports the failure itself";
#endif
  for (bool other_thread : {false, true}) {
    SCOPED_TRACE(other_thread ? "other thread" : "main thread");
    const int rc = in_child([other_thread] {
      if (set_limit(RLIMIT_AS, 1000000000ull) != 0) return 10;
      memory_limits_init(0);
      auto grab = [] {
        memory_scope scope("the test");
        std::vector<char> big(size_t{4} << 30);
        return static_cast<int>(big[12345]);
      };
      if (other_thread) std::thread(grab).join();
      else grab();
      return 30; // not reached
    });
    EXPECT_EQ(rc, 1);
  }
}

TEST(memory_limits, threads_get_the_smaller_stack) {
  const int rc = in_child([] {
    memory_limits_init(0);
    size_t size = 0;
    std::thread([&] {
      pthread_attr_t attr;
      if (pthread_getattr_np(pthread_self(), &attr) == 0) {
        pthread_attr_getstacksize(&attr, &size);
        pthread_attr_destroy(&attr);
      }
    }).join();
    return size != 0 && size <= thread_stack_bytes() + 65536 ? 0 : 40;
  });
  EXPECT_EQ(rc, 0);
}

TEST(memory_limits, bytes_in_messages) {
  char buf[32];
  format_bytes(1000000000ull, buf, sizeof buf);
  EXPECT_STREQ(buf, "1.0 GB");
  format_bytes(1536000000ull, buf, sizeof buf);
  EXPECT_STREQ(buf, "1.5 GB");
  format_bytes(250000000ull, buf, sizeof buf);
  EXPECT_STREQ(buf, "250.0 MB");
  format_bytes(4096, buf, sizeof buf);
  EXPECT_STREQ(buf, "4096 bytes");
}

// Starting a pool's threads where the system may refuse some (a process or
// thread limit): the threads that started serve, the run goes on with them,
// and says so once per pool on standard error, in one form for every pool:
// "Only <started> of <wanted> <pool's threads> could be started: <reason>".
// Invariant: threads 0 .. started - 1 run; none from started on was made.
#pragma once
#include <cstdint>
#include <exception>

// The refusal line of a pool (its threads named by what, such as "helper
// threads"), written the first time that pool reports only.
void report_refused_threads(const char* what, uint32_t started, uint32_t wanted, const char* reason);

// Starts threads first .. wanted - 1 by start(i) (a pool that grows starts
// from the threads it has), where start(i) starts thread i or throws what
// std::thread throws when the system refuses it; the first refusal ends the
// starts. Returns how many of the pool's threads run (first + those started).
// start(i) must leave nothing to undo when it throws: it makes the thread
// before whatever only that thread uses.
template <class start_fn>
uint32_t start_threads(uint32_t first, uint32_t wanted, const char* what, start_fn&& start) {
  uint32_t started = first;
  for (; started < wanted; ++started) {
    try {
      start(started);
    } catch (const std::exception& e) {
      report_refused_threads(what, started, wanted, e.what());
      break;
    }
  }
  return started;
}

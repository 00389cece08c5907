// See fuzz_support.h. Also provides every function of base/util.h.
#include "tests/fuzz/fuzz_support.h"

#include <sanitizer/allocator_interface.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/util.h"

namespace fz {
namespace {

// The bytes that open_for_reading serves as a file's contents. Only the pointer is kept, so the
// caller's buffer must outlive the streams opened on it.
const void* source_data = nullptr;
size_t source_size = 0;

// The record: fixed arrays, because the free hook runs inside free() and must
// not allocate. A run of the largest inputs records a few thousand blocks.
constexpr size_t max_blocks = 16384, max_files = 64;
const volatile void* blocks[max_blocks];
// Counts the slots used, not the live blocks: a free clears its slot but never lowers the count.
size_t block_count = 0;
FILE* files[max_files];
size_t file_count = 0;
bool tracking = false;

void on_malloc(const volatile void*, size_t) {}

// Searches from the newest slot, so a short-lived block is found quickly. Clearing the slot keeps
// release_blocks from freeing that address a second time.
void on_free(const volatile void* p) {
  if (!tracking || p == nullptr) return;
  for (size_t i = block_count; i-- > 0;) {
    if (blocks[i] == p) {
      blocks[i] = nullptr;
      return;
    }
  }
}

// Each install call would add another pair of hooks, hence the flag.
void install_hooks() {
  static bool installed = false;
  if (!installed) {
    __sanitizer_install_malloc_and_free_hooks(on_malloc, on_free);
    installed = true;
  }
}

void record_block(void* p) {
  if (!tracking) return;
  if (block_count == max_blocks) fail("block_count < max_blocks", "too many allocations in one run");
  blocks[block_count++] = p;
}

void record_file(FILE* f) {
  if (!tracking || f == nullptr) return;
  if (file_count == max_files) fail("file_count < max_files", "too many files in one run");
  files[file_count++] = f;
}

} // namespace

void set_read_source(const void* data, size_t size) {
  source_data = data;
  source_size = size;
}

void begin_tracking() {
  install_hooks();
  block_count = 0;
  file_count = 0;
  tracking = true;
}

// Nothing removes a stream from the record when the run closes it, so pass true only if every
// recorded stream is still open; otherwise fclose would run twice on one. The blocks stay recorded
// for release_blocks.
void end_tracking(bool release_files) {
  tracking = false;
  if (release_files)
    for (size_t i = 0; i < file_count; ++i) fclose(files[i]);
  file_count = 0;
}

void release_blocks() {
  bool was = tracking;
  // Off during the loop, so that on_free doesn't search the array for each block freed here.
  tracking = false;
  for (size_t i = 0; i < block_count; ++i)
    if (blocks[i]) free(const_cast<void*>(blocks[i]));
  block_count = 0;
  tracking = was;
}

// Restoring the saved value lets pauses nest: an inner one ends with tracking still off.
pause_tracking::pause_tracking() : was(tracking) { tracking = false; }
pause_tracking::~pause_tracking() { tracking = was; }

capture::capture() {
  saved_out = stdout;
  saved_err = stderr;
  out_stream = open_memstream(&out_buf, &out_len);
  err_stream = open_memstream(&err_buf, &err_len);
  if (!out_stream || !err_stream) abort();
  stdout = out_stream;
  stderr = err_stream;
}

// Safe to call early and again from the destructor. The buffers and lengths are final only once
// the streams are closed, and open_memstream leaves freeing them to the caller.
void capture::finish() {
  if (done) return;
  done = true;
  fflush(out_stream);
  fflush(err_stream);
  stdout = saved_out;
  stderr = saved_err;
  fclose(out_stream);
  fclose(err_stream);
  out.assign(out_buf, out_len);
  err.assign(err_buf, err_len);
  free(out_buf);
  free(err_buf);
}

capture::~capture() { finish(); }

const std::string& work_dir() {
  static const std::string dir = [] {
    // scripts/fuzz.sh names one inside the build directory.
    if (const char* named = getenv("KV_FUZZ_WORKDIR")) {
      std::string d = named;
      // Creates each parent in turn: "a/b" gives "a", then "a/b". mkdir's result is ignored
      // because a directory may already exist; chdir catches a real failure.
      for (size_t at = 1; at <= d.size(); ++at)
        if (at == d.size() || d[at] == '/') mkdir(d.substr(0, at).c_str(), 0700);
      if (chdir(d.c_str()) != 0) abort();
      return d;
    }
    const char* base = access("/dev/shm", W_OK) == 0 ? "/dev/shm" : (getenv("TMPDIR") ? getenv("TMPDIR") : "/tmp");
    std::string templ = std::string(base) + "/kvfuzz.XXXXXX";
    if (!mkdtemp(templ.data())) abort();
    if (chdir(templ.c_str()) != 0) abort();
    return templ;
  }();
  return dir;
}

void fail(const char* what, const std::string& detail) {
  fprintf(stderr, "\n==fuzz== check failed: %s\n%s\n", what, detail.c_str());
  fflush(stderr);
  abort();
}

} // namespace fz

// ---- base/util.h -------------------------------------------------------------

void error_print(const char* text) { fprintf(stderr, "%s", text); }

const char* message_prefix() { return ""; }

// Throws instead of ending the process, so the caller must catch fz::exited; blocks the unwound
// code still held remain in the record.
void program_exit(int status) { throw fz::exited{status}; }

void alloc_failed(const char* what) {
  perror(what);
  program_exit(alloc_fail_status);
}

void* alloc_or_exit(size_t size) {
  // malloc(0) may return null, which would look like a failure.
  void* p = malloc(size ? size : 1);
  if (!p) alloc_failed("malloc");
  fz::record_block(p);
  return p;
}

char* strdup_or_exit(const char* text) {
  if (!text) return nullptr;
  size_t n = strlen(text) + 1;
  char* copy = static_cast<char*>(alloc_or_exit(n));
  memcpy(copy, text, n);
  return copy;
}

// The rest of the seam, so that base/util.cpp (which defines it all) is never
// linked in beside these: the targets reach the driver's worker and run code,
// which use them, but never call them.
void program_temporary_exit(const char*) { program_exit(1); }

int resolve_file_name(const char* logical_name, char* buf, size_t size) {
  // snprintf returns the length without the NUL, so with size 8 a name of 7 characters fits and
  // one of 8 returns 1.
  if (snprintf(buf, size, "%s", logical_name) >= static_cast<int>(size)) return 1;
  return 0;
}

void critical_section_begin() {}
void critical_section_end() {}

FILE* open_for_reading(const char*) {
  // fmemopen may refuse a size of zero; /dev/null gives the same immediate end of file.
  FILE* f = fz::source_size == 0
                ? fopen("/dev/null", "r")
                : fmemopen(const_cast<void*>(fz::source_data), fz::source_size, "r");
  fz::record_file(f);
  return f;
}

// Fuzz target: the configuration file "kvconfig.txt" (read_config_file, Part
// 1.3), with the real option handler behind it (apply_option and the search
// layer's search_option). The input is the whole file. A reference written
// from the documented rules cuts the same bytes into the pieces that a 128-byte line
// buffer holds, splits them into tokens, looks the names up and builds the
// expected messages itself; only the handler is shared. Checks: the same end
// (count of options applied, or exit with status 1), the same standard error,
// and the same settings afterwards.
#include <cinttypes>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "driver/options.h"
#include "driver/run_state.h"
#include "search/search_params.h"
#include "tests/fuzz/fuzz_support.h"

namespace {

struct outcome {
  bool exited = false;
  int status = 0;
  int count = 0;
  std::string out, err, settings;
};

void reset_settings() {
  g_config = run_config{};
  g_search = search_params{};
}

std::string text_or_none(const char* t) { return t ? "'" + std::string(t) + "'" : "none"; }

// Every setting the file can change, as one line of text.
std::string settings_text() {
  const run_config& c = g_config;
  const search_params& s = g_search;
  char buf[1024];
  snprintf(buf, sizeof buf,
           "pmin=%" PRIu64 " pmax=%" PRIu64 " qmax=%u blocksize=%u chunksize=%u blocks=%u checkpoint=%u "
           "report=%u nthreads=%d priority=%u quiet=%d help=%d kmin=%" PRIu64 " kmax=%" PRIu64
           " nmin=%u nmax=%u sign=%d modulus=%u modshift=%u device=%d mthreads=%u",
           c.pmin, c.pmax, c.qmax, c.blocksize, c.chunksize, c.blocks, c.checkpoint, c.report, c.nthreads,
           c.priority, c.quiet, c.help, s.kmin, s.kmax, s.nmin, s.nmax, s.sign, s.modulus, s.modshift,
           s.device, s.mthreads);
  return std::string(buf) + " pmin_text=" + text_or_none(c.pmin_text) + " input=" +
         text_or_none(s.input_file) + " factors=" + text_or_none(s.factors_file);
}

// Runs fn from default settings with output captured and every copy the
// handler makes given back afterwards.
template <class F>
outcome run_from_defaults(F fn) {
  reset_settings();
  outcome o;
  fz::begin_tracking();
  {
    fz::capture cap;
    try {
      o.count = fn();
    } catch (const fz::exited& e) {
      o.exited = true;
      o.status = e.status;
    }
    cap.finish();
    o.out = cap.out;
    o.err = cap.err;
  }
  o.settings = settings_text();
  fz::end_tracking(o.exited);
  fz::release_blocks();
  reset_settings();
  return o;
}

const char* const separators = "= \n\r\t\v";
const char* const file_name = "kvconfig.txt";

// The documented reading of the file, from the bytes.
int reference(const std::string& bytes) {
  int applied = 0;
  size_t pos = 0;
  while (pos < bytes.size()) {
    // One line-buffer fill: up to 127 bytes, ending after a newline if one comes first.
    size_t len = 0;
    while (len < 127 && pos + len < bytes.size()) {
      ++len;
      if (bytes[pos + len - 1] == '\n') break;
    }
    std::string piece = bytes.substr(pos, len);
    pos += len;
    piece = piece.c_str(); // the buffer is a C string: a NUL byte ends it
    std::vector<std::string> tokens;
    size_t at = 0;
    while (at < piece.size()) {
      size_t start = piece.find_first_not_of(separators, at);
      if (start == std::string::npos) break;
      size_t stop = piece.find_first_of(separators, start);
      if (stop == std::string::npos) stop = piece.size();
      tokens.push_back(piece.substr(start, stop - start));
      at = stop;
    }
    if (tokens.empty() || tokens[0][0] == '#') continue;
    const std::string& name = tokens[0];
    const char* value = tokens.size() > 1 ? tokens[1].c_str() : nullptr;
    const struct option* row = nullptr;
    for (const struct option* r = option_table; r->name; ++r)
      if (name == r->name) row = r;
    if (!row) {
      fprintf(stderr, "%s: unrecognised option `%s'\n", file_name, name.c_str());
      throw fz::exited{1};
    }
    if (row->has_arg == no_argument && value) {
      fprintf(stderr, "%s: option `%s' doesn't allow an argument\n", file_name, name.c_str());
      throw fz::exited{1};
    }
    if (row->has_arg == required_argument && !value) {
      fprintf(stderr, "%s: option `%s' requires an argument\n", file_name, name.c_str());
      throw fz::exited{1};
    }
    int rc = apply_option(row->val, value, file_name);
    const char* what = rc == -2 ? "out of range" : rc == -1 ? "invalid" : "weird";
    if (rc != 0) {
      fprintf(stderr, "%s: %s argument %s %s\n", file_name, what, name.c_str(), value ? value : "");
      throw fz::exited{1};
    }
    ++applied;
  }
  return applied;
}

std::string show(const outcome& o) {
  return (o.exited ? "exit " + std::to_string(o.status) : "applied " + std::to_string(o.count)) +
         "\nstderr: " + o.err + "\nsettings: " + o.settings + "\n";
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string bytes(reinterpret_cast<const char*>(data), size);
  fz::set_read_source(bytes.data(), bytes.size());
  outcome real = run_from_defaults([] { return read_config_file(); });
  outcome want = run_from_defaults([&] { return reference(bytes); });
  FZ_CHECK(real.exited == want.exited && real.status == want.status && real.count == want.count &&
               real.err == want.err && real.settings == want.settings && real.out.empty(),
           "file:\n" + bytes + "\n--- read_config_file:\n" + show(real) + "--- reference:\n" + show(want));
  FZ_CHECK(!real.exited || real.status == 1, show(real));
  return 0;
}

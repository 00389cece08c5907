// Reads "kvconfig.txt": one option per line, a long name and a value split at
// "= \n\r\t\v", through the same option table and handler as the command line.
// Invariant: the file is optional, but anything in it that is not a valid
// option ends the process with status 1, so no run starts on a half-read file.
// Lines are read into a 128-byte buffer; a longer line comes in 127-character
// pieces and each piece is handled as a line of its own.
#include <cstdio>
#include <cstring>

#include "driver/options.h"
#include "base/util.h"

namespace {

constexpr int line_buffer_size = 128;
constexpr const char* separators = "= \n\r\t\v";

const struct option* find_option(const char* name) {
  for (const struct option* row = option_table; row->name != nullptr; ++row) {
    if (strcmp(row->name, name) == 0) return row;
  }
  return nullptr;
}

// A line whose name or argument count is wrong; format takes prefix, file, name.
[[noreturn]] void reject_name(const char* format, const char* name) {
  fprintf(stderr, format, message_prefix(), config_file_name, name);
  program_exit(1);
}

// A value the handler refused; what is "invalid", "out of range" or "weird".
[[noreturn]] void reject_value(const char* what, const char* name, const char* value) {
  fprintf(stderr, "%s%s: %s argument %s %s\n", message_prefix(), config_file_name, what, name,
          value != nullptr ? value : "");
  program_exit(1);
}

// Applies one line; false when the line holds no option (blank or comment).
bool apply_config_line(char* line) {
  char* save = nullptr;
  char* name = strtok_r(line, separators, &save);
  if (name == nullptr || name[0] == '#') return false;
  char* value = strtok_r(nullptr, separators, &save); // further tokens are ignored

  const struct option* row = find_option(name);
  if (row == nullptr) reject_name("%s%s: unrecognised option `%s'\n", name);
  if (row->has_arg == no_argument && value != nullptr) {
    reject_name("%s%s: option `%s' doesn't allow an argument\n", name);
  }
  if (row->has_arg == required_argument && value == nullptr) {
    reject_name("%s%s: option `%s' requires an argument\n", name);
  }
  int rc = apply_option(row->val, value, config_file_name);
  if (rc == -2) reject_value("out of range", name, value);
  if (rc == -1) reject_value("invalid", name, value);
  if (rc != 0) reject_value("weird", name, value);
  return true;
}

} // namespace

int read_config_file() {
  FILE* file = open_for_reading(config_file_name);
  if (file == nullptr) return 0;
  char line[line_buffer_size];
  int applied = 0;
  while (fgets(line, sizeof line, file) != nullptr) {
    if (apply_config_line(line)) ++applied;
  }
  fclose(file);
  return applied;
}

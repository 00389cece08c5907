// The one option table of the program, used by getopt_long for the command
// line and by exact name look-up for "kvconfig.txt". apply_option handles the
// driver's own keys and passes every other key to search_option.
// Option handler results: 0 ok, -1 invalid argument, -2 out of range, -3 not in the table.
#pragma once
#include <getopt.h>

inline constexpr int key_blocks = 256; // --blocks has no short form
inline constexpr int key_version = 300; // --version has no short form
inline constexpr int key_memory = 301;  // --memory has no short form
// The first line of every run's standard output, and all that --version prints.
inline constexpr const char* version_line = "korvane version cuda-0.2.3b (testing)\n";
inline constexpr const char* config_file_name = "kvconfig.txt";

// The long-option table (getopt_long form), ended by a row of zeros.
extern const struct option option_table[];
// The short-option string of getopt_long.
extern const char* const short_options;

// Applies one option; source is nullptr for the command line, else the file name.
int apply_option(int key, const char* text, const char* source);
// Reads "kvconfig.txt" if present; exits on any error. Returns options applied.
int read_config_file();
// Parses the command line; exits on any error, after the help when asked, and
// with status 0 when --version was given (the caller has printed the version
// line already).
int parse_command_line(int argc, char** argv);
void print_driver_help();

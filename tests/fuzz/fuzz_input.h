// The input sieve file harness shared by fuzz_abcd and fuzz_newpgen: see
// fuzz_input.cpp. The two targets differ in their seeds, their dictionaries
// and the reader's block size they are built with.
#pragma once
#include <cstddef>
#include <cstdint>

void fuzz_input_init();
// One input: the file's bytes, then the control bytes consumed from the end.
// Aborts with a report when the program and the reference differ.
void fuzz_input_one(const uint8_t* data, size_t size);

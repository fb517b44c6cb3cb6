#pragma once
// Runs a program with its standard output and error collected through a
// pipe, handing the output to a callback in chunks as it comes.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace software::update {

// Each chunk (at most 1023 bytes, zero-terminated) with its length.
using ProgramOutput = std::function<void(const char *chunk, size_t length)>;

// The exit status; -1 when the program was ended or stopped by a signal;
// the error number when waiting failed or the pipe or fork could not be made.
// argv[0] is the program's path (a host path).
int run_program(const std::vector<std::string> &argv, const ProgramOutput &output);

}  // namespace software::update

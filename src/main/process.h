// Running an outside program directly (never through a shell) and capturing
// what it prints.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace orvex {

struct ProcessResult {
  int exit_status = 0;  // the program's exit status; 128 + the signal when a signal ended it
  std::string out;      // everything it wrote to standard output
  std::string err;      // everything it wrote to standard error
};

// Starts argv[0] (looked up on PATH) with exactly these arguments, standard
// input empty, and waits until it ends, reading both of its outputs in full
// as it runs. The error is the system's description when it cannot be started.
std::expected<ProcessResult, std::string> run_captured(const std::vector<std::string>& argv);

}  // namespace orvex

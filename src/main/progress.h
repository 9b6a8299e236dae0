// A progress line for long work, on standard error and only when standard
// error is a terminal: "\r<what> <done>/<total>…" redrawn in place and wiped
// ("\r" and erase-line) when the work ends, so that a pipe or a file gets
// exactly the output it gets without it.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace orvex {

class TerminalProgress {
 public:
  // `what` starts the line ("pushing", "fetching"); `unit` follows the
  // figures (" bytes"), empty for a plain count.
  explicit TerminalProgress(std::string what, std::string unit = "");
  TerminalProgress(const TerminalProgress&) = delete;
  TerminalProgress& operator=(const TerminalProgress&) = delete;
  ~TerminalProgress() { clear(); }

  // Redraws the line, at most every few tenths of a second but always for
  // the first and the last figure; a total that is not known is left out.
  void show(std::uint64_t done, std::optional<std::uint64_t> total);
  // Wipes the line, before other output or at the end; again when shown again.
  void clear();
  bool on_terminal() const { return terminal_; }

 private:
  std::string what_;
  std::string unit_;
  bool terminal_ = false;
  bool drawn_ = false;
  std::optional<std::chrono::steady_clock::time_point> last_drawn_;
};

}  // namespace orvex

/*
 * Draws one updating status line on standard error and wipes it again. Drawing records that a line
 * is there and when it was drawn; clear() writes only if one is there, and it forgets the time so
 * that the next show() draws at once.
 */
#include "main/progress.h"

#include <unistd.h>

#include <cstdio>

namespace orvex {
namespace {

// Often enough to look alive, rarely enough that a fast transfer does not
// spend its time redrawing.
constexpr std::chrono::milliseconds kRedrawEvery{100};

}  // namespace

TerminalProgress::TerminalProgress(std::string what, std::string unit)
    : what_(std::move(what)), unit_(std::move(unit)), terminal_(::isatty(STDERR_FILENO) == 1) {}

void TerminalProgress::show(std::uint64_t done, std::optional<std::uint64_t> total) {
  if (!terminal_) return;
  const auto now = std::chrono::steady_clock::now();
  // At 500 of 500 the redraw interval is ignored, so the final figure appears even 1 ms after the
  // previous one.
  const bool last = total && done >= *total;
  if (last_drawn_ && !last && now - *last_drawn_ < kRedrawEvery) return;
  last_drawn_ = now;
  std::string line = "\r" + what_ + " " + std::to_string(done);
  if (total) line += "/" + std::to_string(*total);
  line += unit_ + "\u2026";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  drawn_ = true;
}

void TerminalProgress::clear() {
  if (!drawn_) return;
  std::fputs("\r\033[K", stderr);
  std::fflush(stderr);
  drawn_ = false;
  last_drawn_.reset();
}

}  // namespace orvex

/*
 * Reads the inputs that commands share and turns each failure into one message and an exit.
 * Because fail() never returns, the readers use a result right after checking it, and their
 * callers get only usable values.
 */
#include "main/cli.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "util/files.h"
#include "util/text.h"

namespace orvex {

void fail(std::string_view message) {
  // Output already printed comes out before the error, even when both streams go to the same
  // place.
  std::cout.flush();
  std::string line = "orvex: ";
  line += message;
  line += '\n';
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
  // std::exit does not destroy the local objects of the calling functions, so a caller with
  // something to clean up must do it before calling fail().
  std::exit(kExitFailure);
}

namespace {

// Standard input to its end; a read error keeps what was read so far.
std::string read_standard_input() {
  std::string text;
  char buffer[1 << 16];
  for (;;) {
    const ssize_t n = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (n > 0) {
      text.append(buffer, static_cast<std::size_t>(n));
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      break;
    }
  }
  return text;
}

}  // namespace

Json read_state(const std::optional<std::string>& state_option) {
  if (!state_option) fail("--state <file|-> required");
  std::string text;
  if (*state_option == "-") {
    text = read_standard_input();
    if (!is_valid_utf8(text)) text.clear();
  } else {
    auto content = read_text_file(*state_option);
    if (!content) fail(*state_option + ": " + content.error());
    text = std::move(*content);
  }
  auto parsed = parse_json(text);
  if (parsed) return std::move(*parsed);
  // Text that does not parse is a state too: hello becomes the string "hello", while 42 stays a
  // number.
  return Json(std::move(text));
}

std::vector<Json> read_cases(const std::optional<std::string>& cases_option) {
  if (!cases_option) fail("--cases <file.jsonl> required");
  auto content = read_text_file(*cases_option);
  if (!content) fail(*cases_option + ": " + content.error());
  std::vector<Json> cases;
  std::string_view rest = *content;
  while (!rest.empty()) {
    const auto end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    // Without the npos test, end + 1 would wrap to 0 and the last line would be read again
    // forever.
    rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
    // Only a "\r" that came before a "\n" is part of the line ending; at the very end of the file
    // it stays in the text.
    if (line.ends_with('\r') && end != std::string_view::npos) line.remove_suffix(1);
    // A line holding only spaces is not empty, so it still goes to the parser.
    if (line.empty()) continue;
    auto parsed = parse_json(line);
    if (!parsed) fail("bad jsonl: " + parsed.error());
    cases.push_back(std::move(*parsed));
  }
  return cases;
}

Schema schema_from_args(const Args& args, const std::filesystem::path& data_dir) {
  const auto reference = args.opt("schema");
  if (!reference) fail("--schema required");
  auto schema = resolve_schema(*reference, data_dir);
  if (!schema) fail(schema.error());
  return std::move(*schema);
}

}  // namespace orvex

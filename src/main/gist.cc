/*
 * Runs gh to create a public gist from a file, then picks the gist's address out of the text gh
 * printed.
 */
#include "main/gist.h"

#include <vector>

#include "main/process.h"
#include "util/text.h"

namespace orvex {
namespace {

bool is_white_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

}  // namespace

std::optional<std::string> find_gist_address(std::string_view output) {
  const std::string text = repair_utf8(output);
  std::size_t i = 0;
  while (i < text.size()) {
    while (i < text.size() && is_white_space(text[i])) ++i;
    const std::size_t start = i;
    while (i < text.size() && !is_white_space(text[i])) ++i;
    // Trailing white space leaves an empty piece, which fails the prefix test. The piece views the
    // local text, so a match is returned as a copy.
    const std::string_view piece = std::string_view(text).substr(start, i - start);
    if (piece.starts_with(kGistWebPrefix)) return std::string(piece);
  }
  return std::nullopt;
}

std::optional<std::string> upload_gist(const std::filesystem::path& file, const std::string& description) {
  // An argument vector, never a shell: the path and the description reach gh as they are.
  const auto result = run_captured({"gh", "gist", "create", file.string(), "--public", "--desc", description});
  // A non-zero exit gives nothing, even if an address was printed.
  if (!result || result->exit_status != 0) return std::nullopt;
  return find_gist_address(result->out);
}

}  // namespace orvex

// Uploading a bundle file as a public gist through the `gh` program.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace orvex {

// The web address every gist lives under; gh's output is searched for it.
inline constexpr std::string_view kGistWebPrefix = "https://gist.github.com/";

// The first white-space separated piece of `output` that begins with
// kGistWebPrefix, or nothing. Invalid UTF-8 is repaired first.
std::optional<std::string> find_gist_address(std::string_view output);

// Runs `gh gist create <file> --public --desc <description>` and returns the
// gist's address; nothing when gh cannot start, fails, or prints no address.
std::optional<std::string> upload_gist(const std::filesystem::path& file, const std::string& description);

}  // namespace orvex

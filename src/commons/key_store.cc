#include "commons/key_store.h"

#include <algorithm>
#include <charconv>
#include <system_error>

#include "util/files.h"
#include "util/text.h"

namespace orvex {
namespace {

constexpr std::string_view kKeyFileName = "apikey";
constexpr std::string_view kCatalogueSuffix = ".url";
constexpr unsigned kOwnerOnly = 0600;

// The key file of a slot: `apikey` for the first, `apikey.<n>` after it.
std::filesystem::path key_file(const std::filesystem::path& data_dir, unsigned slot) {
  if (slot == 1) return data_dir / kKeyFileName;
  return data_dir / (std::string(kKeyFileName) + "." + std::to_string(slot));
}

std::filesystem::path catalogue_file(const std::filesystem::path& key_file) {
  std::filesystem::path record = key_file;
  record += kCatalogueSuffix;
  return record;
}

// The slot a directory entry's name is the key file of: "apikey" is 1,
// "apikey.<n>" is n for n of 2 or more written without leading zeros.
std::optional<unsigned> slot_of(std::string_view name) {
  if (name == kKeyFileName) return 1;
  if (!name.starts_with(kKeyFileName) || name.size() < kKeyFileName.size() + 2 || name[kKeyFileName.size()] != '.')
    return std::nullopt;
  const std::string_view digits = name.substr(kKeyFileName.size() + 1);
  if (digits.front() == '0') return std::nullopt;
  unsigned slot = 0;
  const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), slot);
  if (error != std::errc() || end != digits.data() + digits.size() || slot < 2) return std::nullopt;
  return slot;
}

// The slots that have a key file, in order.
std::vector<unsigned> present_slots(const std::filesystem::path& data_dir) {
  std::vector<unsigned> slots;
  std::error_code error;
  for (std::filesystem::directory_iterator it(data_dir, error), end; !error && it != end; it.increment(error)) {
    if (auto slot = slot_of(it->path().filename().string())) slots.push_back(*slot);
  }
  std::sort(slots.begin(), slots.end());
  return slots;
}

// A file's content trimmed of surrounding white space; nothing when it
// cannot be read or is blank.
std::optional<std::string> trimmed_content(const std::filesystem::path& file) {
  auto content = read_text_file(file);
  if (!content) return std::nullopt;
  const std::string_view text = trim_ascii(*content);
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// Whether a new key may go into this key file: it is missing, or readable
// and blank. One that cannot be read may hold a key, and is left alone. When
// even that cannot be told (no directory to look in), the write that follows
// reports why.
bool free_for_a_new_key(const std::filesystem::path& file) {
  std::error_code error;
  if (!std::filesystem::exists(file, error)) return true;
  auto content = read_text_file(file);
  return content && trim_ascii(*content).empty();
}

}  // namespace

KeyLookup find_saved_key(const std::filesystem::path& data_dir, std::string_view base_url) {
  KeyLookup lookup;
  std::optional<SavedKey> unrecorded;
  for (const unsigned slot : present_slots(data_dir)) {
    const std::filesystem::path file = key_file(data_dir, slot);
    auto key = trimmed_content(file);
    if (!key) continue;
    const std::filesystem::path record = catalogue_file(file);
    std::error_code error;
    if (!std::filesystem::exists(record, error)) {
      // Only a record that is certainly missing leaves the key unclaimed; one
      // that cannot be read may name another catalogue, so the key stays home.
      if (!error && !unrecorded) unrecorded = SavedKey{std::move(*key), file, false};
      continue;
    }
    const auto catalogue = trimmed_content(record);
    if (!catalogue) continue;
    if (*catalogue == base_url) {
      lookup.key = SavedKey{std::move(*key), file, true};
      return lookup;
    }
    lookup.other_catalogues.push_back(*catalogue);
  }
  lookup.key = std::move(unrecorded);
  return lookup;
}

std::expected<void, std::string> record_key_catalogue(const std::filesystem::path& key_file,
                                                      std::string_view base_url) {
  const std::filesystem::path record = catalogue_file(key_file);
  std::error_code error;
  if (std::filesystem::exists(record, error)) return {};
  return replace_file(record, std::string(base_url) + "\n", kOwnerOnly);
}

SavedKeyFile save_minted_key(const std::filesystem::path& data_dir, std::string_view base_url, std::string_view key) {
  unsigned slot = 1;
  while (!free_for_a_new_key(key_file(data_dir, slot))) ++slot;
  SavedKeyFile saved{key_file(data_dir, slot), std::nullopt};

  std::error_code ignored;
  std::filesystem::create_directories(data_dir, ignored);
  // The catalogue first: a key file left without its record would be taken
  // for whichever catalogue came next.
  auto written = replace_file(catalogue_file(saved.file), std::string(base_url) + "\n", kOwnerOnly);
  if (written) written = replace_file(saved.file, std::string(key) + "\n", kOwnerOnly);
  if (!written) saved.error = written.error();
  return saved;
}

}  // namespace orvex

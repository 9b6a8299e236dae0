// The write keys saved in the data directory, each with the catalogue that
// minted it, so that a key is sent to that catalogue and to no other.
//
// A key lives in a key file holding the key and a line feed: `apikey` for the
// first catalogue, `apikey.2`, `apikey.3`, … for further ones. Beside each, a
// file of the same name plus ".url" holds the base URL of the catalogue that
// minted it. Both are owner-only. A key file without its ".url" file (written
// by an earlier version, or by hand) is taken to belong to the first
// catalogue that answers it without refusing it, which is then recorded; from
// then on it goes only there.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvex {

struct SavedKey {
  std::string key;
  std::filesystem::path file;  // its key file
  // False for a key file whose catalogue is not recorded yet: the caller
  // records it (record_key_catalogue) when it first sends the key.
  bool catalogue_recorded = false;
};

struct KeyLookup {
  // The key saved for the catalogue, or a key file whose catalogue is not
  // recorded; nothing when neither is there.
  std::optional<SavedKey> key;
  // The catalogues other saved keys belong to (for telling the user why none
  // is sent), in key-file order.
  std::vector<std::string> other_catalogues;
};

// The saved key for the catalogue at `base_url` (compared byte for byte).
// Missing, unreadable and blank key files are passed over; nothing is written.
KeyLookup find_saved_key(const std::filesystem::path& data_dir, std::string_view base_url);

// Records that the key in `key_file` belongs to `base_url`, unless a record is
// already there (the first one stays).
std::expected<void, std::string> record_key_catalogue(const std::filesystem::path& key_file, std::string_view base_url);

// Where a newly minted key went: the key file chosen (the first that is
// missing or blank), and why it could not be written, if it could not.
struct SavedKeyFile {
  std::filesystem::path file;
  std::optional<std::string> error;
};

// Saves a key minted by the catalogue at `base_url`, creating the data
// directory when it is missing. The catalogue is recorded before the key, so
// an interrupted save never leaves a key whose catalogue is unknown.
SavedKeyFile save_minted_key(const std::filesystem::path& data_dir, std::string_view base_url, std::string_view key);

}  // namespace orvex

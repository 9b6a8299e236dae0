// The saved write keys and the catalogues they belong to, on a scratch data
// directory.
#include "commons/key_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "commons/hosted.h"
#include "support/run.h"

namespace orvex {
namespace {

// Both serve only as names to compare: no server is started for them, and they differ in nothing
// but the port.
const std::string kA = "http://127.0.0.1:1/api";
const std::string kB = "http://127.0.0.1:2/api";

class KeyStoreTest : public ::testing::Test {
 protected:
  // Writes the data directory's files: name -> content.
  void lay_out(const std::map<std::string, std::string>& files) const {
    // Adds to what the directory already holds; a test that lays out several sets has to clear it
    // in between.
    for (const auto& [name, content] : files) sandbox_.write(dir_ / name, content);
  }

  testkit::Sandbox sandbox_;
  std::filesystem::path dir_ = sandbox_.data;
};

TEST_F(KeyStoreTest, finds_the_key_of_the_catalogue_and_only_that) {
  struct Case {
    std::string name;
    std::map<std::string, std::string> files;
    std::optional<std::string> want_key;
    // False beside a wanted key means that the key came from a file with no record of its
    // catalogue.
    bool want_recorded;
    std::vector<std::string> want_others;
  };
  // Each row looks for the key of kA. A file whose record names kA wins over one without a record,
  // even when it comes later: apikey.7 beats apikey, and the gap from 2 to 6 does not end the
  // search. A blank record is not the same as none: its key is withheld. Numbered names start at 2
  // and have no leading zero. URLs are compared as text, so kA + "/" is another catalogue, and
  // callers should pass the trimmed base.
  const std::vector<Case> cases = {
      {"nothing saved", {}, std::nullopt, false, {}},
      {"the catalogue's own key", {{"apikey", "ka\n"}, {"apikey.url", kA + "\n"}}, "ka", true, {}},
      {"another catalogue's key", {{"apikey", "kb\n"}, {"apikey.url", kB + "\n"}}, std::nullopt, false, {kB}},
      {"an older key file, catalogue not recorded", {{"apikey", "  old \n"}}, "old", false, {}},
      {"the second key file",
       {{"apikey", "kb\n"}, {"apikey.url", kB + "\n"}, {"apikey.2", "ka\n"}, {"apikey.2.url", kA + "\n"}},
       "ka",
       true,
       {kB}},
      {"a recorded key wins over an unrecorded one",
       {{"apikey", "old\n"}, {"apikey.7", "ka\n"}, {"apikey.7.url", kA}},
       "ka",
       true,
       {}},
      {"blank key files are passed over",
       {{"apikey", " \n"}, {"apikey.url", kA + "\n"}, {"apikey.2", "ka\n"}, {"apikey.2.url", kA + "\n"}},
       "ka",
       true,
       {}},
      {"a blank record claims nothing and gives nothing", {{"apikey", "k\n"}, {"apikey.url", "\n"}}, std::nullopt,
       false, {}},
      {"names that are not key files",
       {{"apikey.02", "x\n"}, {"apikey.1", "x\n"}, {"apikey.x", "x\n"}, {"apikeys", "x\n"}, {"apikey.2.url", kA}},
       std::nullopt,
       false,
       {}},
      {"the URL is compared whole", {{"apikey", "k\n"}, {"apikey.url", kA + "/\n"}}, std::nullopt, false, {kA + "/"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The first row writes no files, so its lookup also covers a directory that does not exist.
    std::filesystem::remove_all(dir_);
    lay_out(c.files);
    const KeyLookup lookup = find_saved_key(dir_, kA);
    ASSERT_EQ(lookup.key.has_value(), c.want_key.has_value());
    if (c.want_key) {
      EXPECT_EQ(lookup.key->key, *c.want_key);
      EXPECT_EQ(lookup.key->catalogue_recorded, c.want_recorded);
    }
    EXPECT_EQ(lookup.other_catalogues, c.want_others);
  }
}

// A record that is there but cannot be read may name another catalogue: its
// key is not sent (a directory in the record's place cannot be read, even by root).
TEST_F(KeyStoreTest, an_unreadable_record_keeps_its_key_home) {
  lay_out({{"apikey", "k\n"}});
  std::filesystem::create_directories(dir_ / "apikey.url");
  // Without any record this key would be found, so the lookup has to tell a missing record from
  // one it cannot read.
  EXPECT_FALSE(find_saved_key(dir_, kA).key);
}

TEST_F(KeyStoreTest, an_older_key_file_is_claimed_once) {
  lay_out({{"apikey", "old\n"}});
  ASSERT_TRUE(record_key_catalogue(dir_ / "apikey", kA));
  EXPECT_EQ(sandbox_.read(dir_ / "apikey.url"), kA + "\n");
  struct stat info {};
  ASSERT_EQ(::stat((dir_ / "apikey.url").c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  // The first claim stays: another catalogue cannot take the key over.
  ASSERT_TRUE(record_key_catalogue(dir_ / "apikey", kB));
  // The second claim reported success although it changed nothing, so a true result does not mean
  // that the record names the caller's catalogue.
  EXPECT_EQ(sandbox_.read(dir_ / "apikey.url"), kA + "\n");
  EXPECT_EQ(find_saved_key(dir_, kA).key->key, "old");
  EXPECT_FALSE(find_saved_key(dir_, kB).key);
}

TEST_F(KeyStoreTest, minted_keys_go_into_the_first_free_key_file_and_keep_the_others) {
  struct Step {
    std::string catalogue, key, want_file;
  };
  // Blank and missing key files are free; a key of any catalogue is kept.
  lay_out({{"apikey", "ka\n"}, {"apikey.url", kA + "\n"}, {"apikey.2", "\n"}, {"apikey.2.url", kA + "\n"}});
  const std::vector<Step> steps = {
      {kB, "kb", "apikey.2"},
      {"http://127.0.0.1:3/api", "kc", "apikey.3"},
  };
  // The steps build on each other: "kb" fills apikey.2, so "kc" has to go to apikey.3.
  for (const Step& step : steps) {
    const SavedKeyFile saved = save_minted_key(dir_, step.catalogue, step.key);
    EXPECT_EQ(saved.error, std::nullopt);
    EXPECT_EQ(saved.file, dir_ / step.want_file);
    EXPECT_EQ(sandbox_.read(saved.file), step.key + "\n");
    for (const auto& file : {saved.file, std::filesystem::path(saved.file.string() + ".url")}) {
      struct stat info {};
      ASSERT_EQ(::stat(file.c_str(), &info), 0);
      EXPECT_EQ(info.st_mode & 07777, 0600u) << file;
    }
  }
  EXPECT_EQ(find_saved_key(dir_, kA).key->key, "ka");
  EXPECT_EQ(find_saved_key(dir_, kB).key->key, "kb");
  EXPECT_EQ(find_saved_key(dir_, "http://127.0.0.1:3/api").key->key, "kc");
  // A catalogue with no key of its own sees all the others, in the order of their key files.
  EXPECT_EQ(find_saved_key(dir_, "http://127.0.0.1:4/api").other_catalogues,
            (std::vector<std::string>{kA, kB, "http://127.0.0.1:3/api"}));
}

TEST_F(KeyStoreTest, a_saved_key_of_another_catalogue_is_never_applied) {
  lay_out({{"apikey", "ka\n"}, {"apikey.url", kA + "\n"}});
  struct Case {
    HostedConfig config;
    std::optional<std::string> want_key;
    bool want_help;
  };
  // The only saved key belongs to kA. For kB it is withheld and the config gets a help text
  // instead, unless a key was configured, which is left as it is.
  const std::vector<Case> cases = {
      {hosted_config(kA, std::nullopt), "ka", false},
      {hosted_config(kB, std::nullopt), std::nullopt, true},
      {hosted_config(kB, "k-env"), "k-env", false},  // a key set explicitly goes where it is sent
  };
  // Taken by value because apply_saved_key changes the config it is given.
  for (Case c : cases) {
    apply_saved_key(c.config, dir_);
    EXPECT_EQ(c.config.api_key, c.want_key) << c.config.base_url;
    EXPECT_EQ(c.config.no_saved_key_help.has_value(), c.want_help) << c.config.base_url;
    // Nothing is left to record in these rows: the one key that is applied already has its record.
    EXPECT_FALSE(c.config.key_catalogue_to_record);
  }
}

}  // namespace
}  // namespace orvex

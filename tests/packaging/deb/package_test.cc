// The Debian package as a user gets it: unpacked into a scratch root, its
// programs run from there, and its declared dependencies cover every library
// the programs load.
#include <gtest/gtest.h>
#include <httplib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/run.h"

namespace orvex::testkit {
namespace {

// The patterns below look for fixed English words in tool output, such as readelf's "Shared
// library:", so the locale is pinned to keep those words untranslated.
const std::map<std::string, std::string> kToolEnv{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C.UTF-8"}};

// The package the fixture built (package.build), unpacked once per test.
class UnpackedPackage : public ::testing::Test {
 protected:
  // Runs before each test. A failed ASSERT here makes gtest skip the test body, so tests may rely
  // on deb, root and orvex being set.
  void SetUp() override {
    // Directory order is unspecified and the last match wins, so the directory is expected to hold
    // a single orvex_*.deb.
    for (const auto& entry : std::filesystem::directory_iterator(ORVEX_PACKAGE_DIR)) {
      const std::string name = entry.path().filename().string();
      if (name.starts_with("orvex_") && name.ends_with(".deb")) deb = entry.path();
    }
    ASSERT_FALSE(deb.empty()) << "no orvex_*.deb in " << ORVEX_PACKAGE_DIR;
    root = box.root / "unpacked";
    // dpkg-deb -x only extracts the file tree: it runs no maintainer scripts and leaves dpkg's
    // database alone, so the test needs no root rights and installs nothing.
    const RunResult unpacked = run_program({"dpkg-deb", "-x", deb.string(), root.string()}, kToolEnv, box.work);
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    orvex = (root / "usr/bin/orvex").string();
  }

  // Given a single field name, dpkg-deb -f prints just the value. The trailing newline is dropped
  // so that callers can compare and concatenate it. The exit code is checked with EXPECT because
  // gtest's ASSERT cannot be used in a function that returns a value.
  std::string control_field(const std::string& field) {
    const RunResult result = run_program({"dpkg-deb", "-f", deb.string(), field}, kToolEnv, box.work);
    EXPECT_EQ(result.exit_code, 0) << result.err;
    std::string value = result.out;
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }

  RunResult run_unpacked(const std::vector<std::string>& args, std::map<std::string, std::string> env = {}) {
    std::vector<std::string> argv{orvex};
    argv.insert(argv.end(), args.begin(), args.end());
    // emplace leaves an existing key alone, so a variable passed by the caller wins over the
    // sandbox's variable of the same name.
    for (const auto& [name, value] : box.env) env.emplace(name, value);
    return run_program(argv, env, box.work);
  }

  Sandbox box;
  std::filesystem::path deb;
  std::filesystem::path root;
  std::string orvex;
};

// A file that cannot be opened yields an empty string rather than an error.
std::string file_bytes(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST_F(UnpackedPackage, holds_the_programs_pages_completions_and_documents) {
  for (const char* path :
       {"usr/bin/orvex", "usr/bin/orvex-hub", "usr/lib/orvex/orvex-serve.so", "usr/share/man/man1/orvex.1.gz",
        "usr/share/man/man1/orvex-hub.1.gz", "usr/share/bash-completion/completions/orvex",
        "usr/share/bash-completion/completions/orvex-hub", "usr/share/zsh/vendor-completions/_orvex",
        "usr/share/doc/orvex/README.md", "usr/share/doc/orvex/copyright", "usr/share/doc/orvex/changelog.gz",
        "usr/share/doc/orvex/openapi/orvex-serve.yaml", "usr/share/doc/orvex/openapi/orvex-hub.yaml"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root / path)) << path;
  }
  // The module is checked byte for byte before it is loaded: installed as built.
  EXPECT_EQ(file_bytes(root / "usr/lib/orvex/orvex-serve.so"), file_bytes(ORVEX_SERVE_MODULE));
}

TEST_F(UnpackedPackage, version_is_the_one_the_program_prints) {
  const RunResult version = run_unpacked({"version"});
  EXPECT_EQ(version.exit_code, 0);
  // The program must print the version and one newline, nothing else; control_field has already
  // dropped its own newline.
  EXPECT_EQ(version.out, control_field("Version") + "\n");
  // With Version 1.2.0 and Architecture amd64 the file must be called orvex_1.2.0_amd64.deb.
  EXPECT_EQ(deb.filename().string(), "orvex_" + control_field("Version") + "_" + control_field("Architecture") + ".deb");
}

TEST_F(UnpackedPackage, demo_runs) {
  const RunResult demo = run_unpacked({"demo"});
  EXPECT_EQ(demo.exit_code, 0) << demo.err;
  EXPECT_NE(demo.out.find("HIT"), std::string::npos) << demo.out;
}

TEST_F(UnpackedPackage, serve_finds_its_module_in_the_unpacked_tree) {
  std::map<std::string, std::string> env = box.env;
  // Another process can take the port between free_port() and the server's bind, so a lost port is
  // tried again, up to three times. Any other silent start fails at once with the server's stderr.
  for (int attempt = 0; attempt < 3; ++attempt) {
    const int port = free_port();
    Background server({orvex, "serve", "--port", std::to_string(port)}, env, box.work);
    const std::string banner = server.read_stdout_lines(5, 20);
    if (banner.empty()) {
      const RunResult ended = server.stop();
      if (ended.err.find("in use") != std::string::npos) continue;  // the port was taken meanwhile
      FAIL() << "serve printed nothing: " << ended.err;
    }
    httplib::Client client("127.0.0.1", port);
    client.set_connection_timeout(5);
    client.set_read_timeout(10);
    const auto health = client.Get("/health");
    // health must hold a response before the lines below dereference it, hence ASSERT.
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200) << health->body;
    // The server's stderr comes with the result of stop(), so the check for a complaint about the
    // module has to follow it.
    const RunResult stopped = server.stop();
    EXPECT_EQ(stopped.err.find("module"), std::string::npos) << stopped.err;
    return;
  }
  FAIL() << "no free port for serve";
}

// The package that owns a library file, through dpkg's database (which may
// record it under /lib or /usr/lib).
std::string owning_package(const std::filesystem::path& library) {
  std::vector<std::string> candidates{library.string(), std::filesystem::weakly_canonical(library).string()};
  // Iterates over a copy, because push_back on the vector being walked would invalidate its
  // iterators.
  for (const std::string& path : std::vector<std::string>(candidates)) {
    // substr(4) cuts "/usr" and keeps the slash: /usr/lib/libz.so.1 also gets tried as
    // /lib/libz.so.1, and the other branch does the reverse.
    if (path.starts_with("/usr/")) candidates.push_back(path.substr(4));
    else candidates.push_back("/usr" + path);
  }
  for (const std::string& path : candidates) {
    const RunResult owner = run_program({"dpkg-query", "-S", path}, kToolEnv, "/");
    // dpkg-query answers "libcurl4:amd64: /usr/lib/..." or lists several packages separated by
    // commas; cutting at the first colon or comma leaves "libcurl4".
    if (owner.exit_code == 0) return owner.out.substr(0, owner.out.find_first_of(":,"));
  }
  return "";
}

// Library paths from ldd's lines "soname => /path (address)" (and the
// loader's "/path (address)"), for the sonames given.
std::set<std::string> resolved_paths(const std::string& ldd_output, const std::set<std::string>& sonames) {
  // The path must start with a slash, so a "soname => not found" line matches nothing and the
  // caller sees fewer paths than sonames.
  static const std::regex line(R"(^\s*(\S+) => (/\S+) )");
  static const std::regex loader(R"(^\s*(/\S+) \()");
  std::set<std::string> paths;
  std::istringstream in(ldd_output);
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    // ldd also lists the libraries of libraries; the soname filter keeps just those the file
    // itself names.
    if (std::regex_search(text, match, line) && sonames.contains(match[1])) {
      paths.insert(match[2]);
    } else if (std::regex_search(text, match, loader) &&
               sonames.contains(std::filesystem::path(std::string(match[1])).filename().string())) {
      paths.insert(match[1]);
    }
  }
  return paths;
}

// Collects library paths from two sources, the NEEDED entries and the libraries opened at run
// time, then maps each path to its owning package and looks that package up in Depends.
TEST_F(UnpackedPackage, declares_every_library_its_programs_load) {
  std::set<std::string> libraries;
  // What the binaries and the module name as NEEDED.
  for (const char* elf : {"usr/bin/orvex", "usr/bin/orvex-hub", "usr/lib/orvex/orvex-serve.so"}) {
    const RunResult dynamic = run_program({"readelf", "-d", (root / elf).string()}, kToolEnv, box.work);
    ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
    static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    std::set<std::string> sonames;
    for (auto it = std::sregex_iterator(dynamic.out.begin(), dynamic.out.end(), needed); it != std::sregex_iterator(); ++it) {
      sonames.insert((*it)[1]);
    }
    const RunResult ldd = run_program({"ldd", (root / elf).string()}, kToolEnv, box.work);
    const auto paths = resolved_paths(ldd.out, sonames);
    // Equal counts mean that each NEEDED soname was resolved to a path of its own.
    EXPECT_EQ(paths.size(), sonames.size()) << elf << ": " << ldd.out;
    libraries.insert(paths.begin(), paths.end());
  }
  // What the program opens itself on first use: libcurl for a request to a
  // backend, ICU for lower-casing text that is not ASCII.
  box.write("orvex.schemas.json",
            R"([{"id":"t.route","version":1,"questions":{"queue":{}},"redaction":{"lowercase":["p"]}}])");
  // The schema lists "p" under lowercase, and the capital Ä is outside ASCII, so this value takes
  // the path that needs ICU.
  box.write("state.json", R"({"p":"ÄRGER"})");
  const RunResult decided =
      run_unpacked({"decide", "--schema", "t.route", "--state", "state.json"},
                   {{"ORVEX_BACKEND", "local"}, {"ORVEX_LOCAL_URL", "http://127.0.0.1:9/v1/decide"}, {"LD_DEBUG", "files"}});
  EXPECT_EQ(decided.exit_code, 2);  // nothing listens there; the libraries were loaded on the way
  // LD_DEBUG=files makes the loader log to stderr. Libraries opened with dlopen are logged as
  // "dynamically loaded by", linked ones as "needed by", so this pattern picks out the former.
  static const std::regex opened(R"(file=(\S+) \[0\];\s+dynamically loaded by )");
  std::set<std::string> opened_sonames;
  for (auto it = std::sregex_iterator(decided.err.begin(), decided.err.end(), opened); it != std::sregex_iterator(); ++it) {
    opened_sonames.insert((*it)[1]);
  }
  EXPECT_TRUE(opened_sonames.contains("libcurl.so.4")) << decided.err.substr(0, 2000);
  EXPECT_TRUE(std::any_of(opened_sonames.begin(), opened_sonames.end(),
                          [](const std::string& soname) { return soname.starts_with("libicuuc.so."); }));
  // The "file=" lines give the name as it was requested, while "calling init:" gives the full
  // path. Joining the two on the file name yields paths for the opened libraries and leaves out
  // their own dependencies.
  static const std::regex init(R"(calling init: (/\S+))");
  for (auto it = std::sregex_iterator(decided.err.begin(), decided.err.end(), init); it != std::sregex_iterator(); ++it) {
    const std::filesystem::path path = std::string((*it)[1]);
    if (opened_sonames.contains(path.filename().string())) libraries.insert(path.string());
  }
  // A floor against patterns that quietly stop matching: with an empty set the loop at the end
  // would pass without checking anything.
  ASSERT_GE(libraries.size(), 8u);

  const std::string depends = control_field("Depends");
  std::set<std::string> declared;
  // A name counts at the start or after a comma or bar. "libc6 (>= 2.38), libcurl4t64 | libcurl4"
  // gives libc6, libcurl4t64 and libcurl4; the version in parentheses is not picked up, and either
  // alternative counts as declared.
  static const std::regex package_name(R"((?:^|[,|]\s*)([a-z0-9][a-z0-9.+-]+))");
  for (auto it = std::sregex_iterator(depends.begin(), depends.end(), package_name); it != std::sregex_iterator(); ++it) {
    declared.insert((*it)[1]);
  }
  for (const std::string& library : libraries) {
    const std::string package = owning_package(library);
    ASSERT_FALSE(package.empty()) << "no package owns " << library;
    EXPECT_TRUE(declared.contains(package)) << library << " comes from " << package << ", which Depends lacks: " << depends;
  }
}

}  // namespace
}  // namespace orvex::testkit

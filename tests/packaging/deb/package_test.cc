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

// Tests a built .deb by running system tools such as dpkg-deb, systemd-analyze, readelf and ldd,
// and matching their output. For each fixture test, SetUp finds the .deb and extracts it under the
// test's own sandbox; the test then reads files below root, asks control_field for metadata or
// starts the unpacked orvex. Two environments are kept apart: the system tools get this fixed PATH
// and locale, so their output can be parsed, while orvex gets the sandbox's. The library test
// chains the helpers: sonames become paths, paths become owning packages, and those are looked up
// in Depends. The install test uses the build directory instead of the .deb.
const std::map<std::string, std::string> kToolEnv{{"PATH", "/usr/sbin:/usr/bin:/sbin:/bin"}, {"LC_ALL", "C.UTF-8"}};

// The package the fixture built (package.build), unpacked once per test.
class UnpackedPackage : public ::testing::Test {
 protected:
  // A fatal assertion here keeps the test body from running, so tests can rely on deb, root and
  // orvex being set. Extracting with -x writes only the file tree; the maintainer scripts are
  // neither unpacked nor run.
  void SetUp() override {
    for (const auto& entry : std::filesystem::directory_iterator(ORVEX_PACKAGE_DIR)) {
      const std::string name = entry.path().filename().string();
      // The underscore ends the package name in a .deb file name, so a sibling such as
      // orvex-extra_1.0_amd64.deb is not taken.
      if (name.starts_with("orvex_") && name.ends_with(".deb")) deb = entry.path();
    }
    ASSERT_FALSE(deb.empty()) << "no orvex_*.deb in " << ORVEX_PACKAGE_DIR;
    root = box.root / "unpacked";
    const RunResult unpacked = run_program({"dpkg-deb", "-x", deb.string(), root.string()}, kToolEnv, box.work);
    ASSERT_EQ(unpacked.exit_code, 0) << unpacked.err;
    orvex = (root / "usr/bin/orvex").string();
  }

  // Strips the trailing newlines dpkg-deb prints, so the value can be joined into a file name or
  // compared. The exit code is checked with EXPECT because ASSERT cannot be used in a function
  // that returns a value.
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
    // emplace leaves a key that is already there, so what the caller passes in env wins over the
    // sandbox's value.
    for (const auto& [name, value] : box.env) env.emplace(name, value);
    return run_program(argv, env, box.work);
  }

  Sandbox box;
  std::filesystem::path deb;
  std::filesystem::path root;
  std::string orvex;
};

// Reads without newline translation, so two files can be compared byte for byte. A file that
// cannot be opened gives an empty string, not an error.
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
        "usr/share/doc/orvex/catalogue-at-scale.md",
        "usr/share/doc/orvex/openapi/orvex-serve.yaml", "usr/share/doc/orvex/openapi/orvex-hub.yaml",
        "usr/lib/systemd/system/orvex-hub.service", "usr/lib/systemd/system/orvex-serve.service"}) {
    EXPECT_TRUE(std::filesystem::is_regular_file(root / path)) << path;
  }
  // The module is checked byte for byte before it is loaded: installed as built.
  EXPECT_EQ(file_bytes(root / "usr/lib/orvex/orvex-serve.so"), file_bytes(ORVEX_SERVE_MODULE));
}

TEST_F(UnpackedPackage, version_is_the_one_the_program_prints) {
  const RunResult version = run_unpacked({"version"});
  EXPECT_EQ(version.exit_code, 0);
  EXPECT_EQ(version.out, control_field("Version") + "\n");
  // For example, Version 1.4.0 and Architecture amd64 require the name orvex_1.4.0_amd64.deb.
  EXPECT_EQ(deb.filename().string(), "orvex_" + control_field("Version") + "_" + control_field("Architecture") + ".deb");
}

TEST_F(UnpackedPackage, demo_runs) {
  const RunResult demo = run_unpacked({"demo"});
  EXPECT_EQ(demo.exit_code, 0) << demo.err;
  EXPECT_NE(demo.out.find("HIT"), std::string::npos) << demo.out;
}

TEST_F(UnpackedPackage, serve_finds_its_module_in_the_unpacked_tree) {
  std::map<std::string, std::string> env = box.env;
  // A port found free can be taken before serve binds it, so that one failure is retried with a
  // new port, three times at most. Any other silent start fails the test at once.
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
    // The result is false when no response arrived at all, so this must stop the test before
    // health-> is dereferenced below.
    ASSERT_TRUE(health) << httplib::to_string(health.error());
    EXPECT_EQ(health->status, 200) << health->body;
    // The server is stopped first because its collected stderr comes with the result of stop().
    const RunResult stopped = server.stop();
    EXPECT_EQ(stopped.err.find("module"), std::string::npos) << stopped.err;
    return;
  }
  FAIL() << "no free port for serve";
}

// Each name serves both as the file under usr/lib/systemd/system and as the copy in the work
// directory; systemd tells a unit's type from the suffix, so the copy has to keep it.
const char* const kUnits[] = {"orvex-hub.service", "orvex-serve.service"};

// systemd reads the units without a complaint (an unknown or misspelt key is
// only warned about, so the warnings count), each starts a program the
// package holds, and the sandbox they ask for leaves little exposed. The
// units are checked where they are unpacked, their /usr/bin pointed there.
TEST_F(UnpackedPackage, systemd_units_verify_and_are_hardened) {
  if (run_program({"sh", "-c", "command -v systemd-analyze"}, kToolEnv, box.work).exit_code != 0)
    GTEST_SKIP() << "systemd-analyze is not installed";
  // A unit with nothing to complain about: if verify fails even on this, the environment is at
  // fault and not the package's units, so the test is skipped.
  box.write("probe.service", "[Service]\nExecStart=/bin/true\n");
  if (run_program({"systemd-analyze", "verify", "--man=no", (box.work / "probe.service").string()}, kToolEnv, box.work)
          .exit_code != 0)
    GTEST_SKIP() << "systemd-analyze verify does not run here";
  for (const char* unit : kUnits) {
    std::string text = file_bytes(root / "usr/lib/systemd/system" / unit);
    static const std::regex exec_start(R"(^ExecStart=(/usr/bin/\S+))", std::regex::multiline);
    std::smatch match;
    ASSERT_TRUE(std::regex_search(text, match, exec_start)) << unit;
    // The leading "/" is cut off because joining a path with an absolute one discards the left
    // side: root / "/usr/bin/orvex" would be the host's /usr/bin/orvex.
    EXPECT_TRUE(std::filesystem::is_regular_file(root / std::string(match[1]).substr(1))) << unit << ": " << match[1];
    // match holds iterators into text, so it must not be read after this assignment; it is filled
    // afresh from security.out below.
    text = std::regex_replace(text, std::regex("/usr/bin/"), (root / "usr/bin").string() + "/");
    const std::filesystem::path copy = box.work / unit;
    box.write(unit, text);
    const RunResult verified = run_program({"systemd-analyze", "verify", "--man=no", copy.string()}, kToolEnv, box.work);
    EXPECT_EQ(verified.exit_code, 0) << unit << ": " << verified.err;
    EXPECT_EQ(verified.out + verified.err, "") << unit;
    // The newline put before each setting ties it to the start of a line, so a commented-out
    // "#DynamicUser=yes" does not count. StateDirectory= is accepted with whatever value follows.
    for (const char* setting : {"DynamicUser=yes", "StateDirectory=", "ProtectSystem=strict", "NoNewPrivileges=yes"})
      EXPECT_NE(text.find(std::string("\n") + setting), std::string::npos) << unit << " lacks " << setting;
    // Not enabled by the package, but a user can: `systemctl enable` needs a target to join.
    EXPECT_NE(text.find("\n[Install]\nWantedBy=multi-user.target\n"), std::string::npos) << unit;

    // Offline mode rates the unit file itself, so the unit need not be loaded in a running
    // systemd. The rating goes from 0 to 10, lower meaning less exposed; "Overall exposure level
    // for orvex-hub.service: 1.5 OK" is read as 1.5 and passes the limit of 2.0.
    const RunResult security =
        run_program({"systemd-analyze", "security", "--offline=yes", "--no-pager", copy.string()}, kToolEnv, box.work);
    static const std::regex overall(R"(Overall exposure level for \S+: ([0-9]+\.[0-9]))");
    ASSERT_TRUE(std::regex_search(security.out, match, overall)) << unit << ": " << security.out << security.err;
    EXPECT_LE(std::stod(match[1]), 2.0) << unit << " leaves more exposed than its sandbox should: " << security.out;
  }
}

// The maintainer scripts only tell systemd of the units: no library for
// ldconfig is in the package, and nothing is enabled or started on install.
TEST_F(UnpackedPackage, maintainer_scripts_neither_run_ldconfig_nor_start_a_service) {
  const std::filesystem::path control = box.root / "control";
  const RunResult extracted = run_program({"dpkg-deb", "-e", deb.string(), control.string()}, kToolEnv, box.work);
  ASSERT_EQ(extracted.exit_code, 0) << extracted.err;
  for (const auto& entry : std::filesystem::directory_iterator(control)) {
    const std::string name = entry.path().filename().string();
    // These two are data, not scripts. Every other control file is taken for a shell script and
    // has to parse as one.
    if (name == "control" || name == "md5sums") continue;
    const std::string text = file_bytes(entry.path());
    EXPECT_EQ(text.find("ldconfig"), std::string::npos) << name << ":\n" << text;
    // The middle group steps over options and other words: "systemctl --quiet start orvex-hub" is
    // caught, "systemctl --system daemon-reload" is not.
    EXPECT_FALSE(std::regex_search(text, std::regex(R"(systemctl\s+(\S+\s+)*(enable|start|restart)\b)")))
        << name << ":\n" << text;
    // With -n the shell only parses the script, so nothing in it is executed on the test machine.
    EXPECT_EQ(run_program({"sh", "-n", entry.path().string()}, kToolEnv, box.work).exit_code, 0) << name;
  }
}

// The package's copyright file is the machine-readable kind and names the
// licence the project's LICENSE holds.
TEST_F(UnpackedPackage, copyright_names_the_apache_licence) {
  const std::string copyright = file_bytes(root / "usr/share/doc/orvex/copyright");
  EXPECT_TRUE(copyright.starts_with("Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/\n"));
  EXPECT_NE(copyright.find("\nFiles: *\n"), std::string::npos);
  EXPECT_NE(copyright.find("\nLicense: Apache-2.0\n"), std::string::npos);
  EXPECT_NE(copyright.find("\"/usr/share/common-licenses/Apache-2.0\""), std::string::npos);
  const std::string licence = file_bytes(std::filesystem::path(ORVEX_SOURCE_DIR) / "LICENSE");
  EXPECT_NE(licence.find("Apache License\n                           Version 2.0, January 2004"), std::string::npos);
  // Debian systems carry this reference text; elsewhere the byte comparison is left out and only
  // the heading check above applies.
  if (std::filesystem::exists("/usr/share/common-licenses/Apache-2.0")) {
    EXPECT_EQ(licence, file_bytes("/usr/share/common-licenses/Apache-2.0"));
  }
}

// `make install` into a prefix writes what a user runs, not what only the
// package's root needs (its lintian override, units naming /usr/bin).
TEST(Install, into_a_prefix_writes_no_package_only_files) {
  Sandbox box;
  const std::filesystem::path prefix = box.root / "prefix";
  // --prefix overrides the prefix the build was configured with, so the files land in the sandbox
  // and not on the system.
  const RunResult installed = run_program({"cmake", "--install", ORVEX_BUILD_DIR, "--prefix", prefix.string()},
                                          kToolEnv, box.work);
  ASSERT_EQ(installed.exit_code, 0) << installed.out << installed.err;
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "bin/orvex"));
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "bin/orvex-hub"));
  EXPECT_TRUE(std::filesystem::is_regular_file(prefix / "share/man/man1/orvex.1.gz"));
  EXPECT_FALSE(std::filesystem::exists(prefix / "share/lintian"));
  EXPECT_FALSE(std::filesystem::exists(prefix / "lib/systemd"));
}

// The package that owns a library file, through dpkg's database (which may
// record it under /lib or /usr/lib).
std::string owning_package(const std::filesystem::path& library) {
  // dpkg matches the path as recorded, so the path as given and the one with symlinks resolved are
  // both tried, each with and without /usr. For /lib/libz.so.1 linking to /lib/libz.so.1.3 that
  // makes four candidates, the last being /usr/lib/libz.so.1.3.
  std::vector<std::string> candidates{library.string(), std::filesystem::weakly_canonical(library).string()};
  // Loops over a copy, since push_back on the vector being iterated could reallocate it and
  // invalidate the iterators.
  for (const std::string& path : std::vector<std::string>(candidates)) {
    if (path.starts_with("/usr/")) candidates.push_back(path.substr(4));
    else candidates.push_back("/usr" + path);
  }
  for (const std::string& path : candidates) {
    const RunResult owner = run_program({"dpkg-query", "-S", path}, kToolEnv, "/");
    // "libc6:amd64: /lib/libc.so.6" gives libc6; where several packages share the path, the first
    // one listed is returned.
    if (owner.exit_code == 0) return owner.out.substr(0, owner.out.find_first_of(":,"));
  }
  return "";
}

// Library paths from ldd's lines "soname => /path (address)" (and the
// loader's "/path (address)"), for the sonames given.
std::set<std::string> resolved_paths(const std::string& ldd_output, const std::set<std::string>& sonames) {
  // The path must begin with "/", so a "libx.so.1 => not found" line yields nothing and the caller
  // sees one path too few.
  static const std::regex line(R"(^\s*(\S+) => (/\S+) )");
  static const std::regex loader(R"(^\s*(/\S+) \()");
  std::set<std::string> paths;
  std::istringstream in(ldd_output);
  for (std::string text; std::getline(in, text);) {
    std::smatch match;
    // ldd also lists what the libraries themselves need. Those are dropped here, as they are for
    // the libraries' own packages to declare.
    if (std::regex_search(text, match, line) && sonames.contains(match[1])) {
      paths.insert(match[2]);
    } else if (std::regex_search(text, match, loader) &&
               sonames.contains(std::filesystem::path(std::string(match[1])).filename().string())) {
      paths.insert(match[1]);
    }
  }
  return paths;
}

TEST_F(UnpackedPackage, declares_every_library_its_programs_load) {
  std::set<std::string> libraries;
  // What the binaries and the module name as NEEDED.
  for (const char* elf : {"usr/bin/orvex", "usr/bin/orvex-hub", "usr/lib/orvex/orvex-serve.so"}) {
    const RunResult dynamic = run_program({"readelf", "-d", (root / elf).string()}, kToolEnv, box.work);
    ASSERT_EQ(dynamic.exit_code, 0) << dynamic.err;
    // Takes the name in brackets: "(NEEDED) Shared library: [libc.so.6]" gives libc.so.6.
    static const std::regex needed(R"(\(NEEDED\)\s+Shared library: \[([^\]]+)\])");
    std::set<std::string> sonames;
    for (auto it = std::sregex_iterator(dynamic.out.begin(), dynamic.out.end(), needed); it != std::sregex_iterator(); ++it) {
      sonames.insert((*it)[1]);
    }
    const RunResult ldd = run_program({"ldd", (root / elf).string()}, kToolEnv, box.work);
    const auto paths = resolved_paths(ldd.out, sonames);
    // A shortfall means that some needed soname was not resolved to a file, which would otherwise
    // leave it out of the Depends check unnoticed.
    EXPECT_EQ(paths.size(), sonames.size()) << elf << ": " << ldd.out;
    libraries.insert(paths.begin(), paths.end());
  }
  // What the program opens itself on first use: libcurl for a request to a
  // backend, ICU for lower-casing text that is not ASCII.
  box.write("orvex.schemas.json",
            R"([{"id":"t.route","version":1,"questions":{"queue":{}},"redaction":{"lowercase":["p"]}}])");
  box.write("state.json", R"({"p":"ÄRGER"})");
  // LD_DEBUG=files makes the dynamic loader trace its work on stderr, which is why decided.err is
  // searched below.
  const RunResult decided =
      run_unpacked({"decide", "--schema", "t.route", "--state", "state.json"},
                   {{"ORVEX_BACKEND", "local"}, {"ORVEX_LOCAL_URL", "http://127.0.0.1:9/v1/decide"}, {"LD_DEBUG", "files"}});
  EXPECT_EQ(decided.exit_code, 2);  // nothing listens there; the libraries were loaded on the way
  // Libraries linked in the usual way are traced as "needed by", so this wording picks out those
  // opened at run time. The line gives the name that was asked for, whether or not the file is
  // then found.
  static const std::regex opened(R"(file=(\S+) \[0\];\s+dynamically loaded by )");
  std::set<std::string> opened_sonames;
  for (auto it = std::sregex_iterator(decided.err.begin(), decided.err.end(), opened); it != std::sregex_iterator(); ++it) {
    opened_sonames.insert((*it)[1]);
  }
  EXPECT_TRUE(opened_sonames.contains("libcurl.so.4")) << decided.err.substr(0, 2000);
  // ICU's soname ends in its major version, which differs between releases, so only the start is
  // compared.
  EXPECT_TRUE(std::any_of(opened_sonames.begin(), opened_sonames.end(),
                          [](const std::string& soname) { return soname.starts_with("libicuuc.so."); }));
  // The init lines carry the full path and appear only for libraries really loaded. They also
  // cover the dependencies of libcurl and ICU, so the names opened directly are used to filter
  // them.
  static const std::regex init(R"(calling init: (/\S+))");
  for (auto it = std::sregex_iterator(decided.err.begin(), decided.err.end(), init); it != std::sregex_iterator(); ++it) {
    const std::filesystem::path path = std::string((*it)[1]);
    if (opened_sonames.contains(path.filename().string())) libraries.insert(path.string());
  }
  // Guards against a hollow pass: had the patterns above stopped matching the tools' output, the
  // loop below would have little or nothing to check.
  ASSERT_GE(libraries.size(), 8u);

  const std::string depends = control_field("Depends");
  std::set<std::string> declared;
  // A name counts at the start or after "," or "|", so versions in parentheses are passed over:
  // "libc6 (>= 2.38), libcurl4t64 | libcurl4" gives libc6, libcurl4t64 and libcurl4. Either
  // alternative is thus enough to declare a library.
  static const std::regex package_name(R"((?:^|[,|]\s*)([a-z0-9][a-z0-9.+-]+))");
  for (auto it = std::sregex_iterator(depends.begin(), depends.end(), package_name); it != std::sregex_iterator(); ++it) {
    declared.insert((*it)[1]);
  }
  for (const std::string& library : libraries) {
    const std::string package = owning_package(library);
    ASSERT_FALSE(package.empty()) << "no package owns " << library;
    // Not fatal, so one run reports every library whose package is absent from Depends.
    EXPECT_TRUE(declared.contains(package)) << library << " comes from " << package << ", which Depends lacks: " << depends;
  }
}

}  // namespace
}  // namespace orvex::testkit

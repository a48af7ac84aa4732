// --help and --version of the eight programs and tessel_sim, run as processes: both
// answer on standard output with status 0 and touch no port; the help shows the usage
// and the exit statuses, and the status it gives for a wrong command line is the one
// the program really ends with.

#include <gtest/gtest.h>
#include <unistd.h>

#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using test_support::bin_path;
using test_support::exited_with;
using test_support::Process;

constexpr test_support::milliseconds LONG{10000};

const char* const BINARIES[] = {"weather_station", "bus_scan",      "atod_test",
                                "switch_test",     "addr_switch_test", "coupler_test",
                                "humidity_test",   "sha_eeprom_test",  "tessel_sim",
                                "weather_report",  "tessel_check"};

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// The status the help's "Exit status:" section gives for a wrong command line, as
// "  1  wrong number of arguments, ..." or "  2  a wrong command line, ..."; -1 when
// the section has no such line.
int wrong_usage_status(const std::string& help) {
  bool in_section = false;
  for (const std::string& line : lines_of(help)) {
    if (line == "Exit status:") {
      in_section = true;
      continue;
    }
    static const std::regex status_line(R"(^  (\d+)  (.*)$)");
    std::smatch m;
    if (in_section && std::regex_match(line, m, status_line) &&
        m[2].str().find("wrong") != std::string::npos)
      return std::stoi(m[1].str());
  }
  return -1;
}

// Skips the test while a program has not been built into this tree yet.
#define SKIP_UNLESS_BUILT(path)                                  \
  if (access((path).c_str(), X_OK) != 0) GTEST_SKIP() << (path) << " is not built"

class HelpVersion : public testing::TestWithParam<const char*> {};

TEST_P(HelpVersion, HelpShowsUsageAndExitStatusesOnStandardOutput) {
  const std::string name = GetParam();
  const std::string path = bin_path(name);
  SKIP_UNLESS_BUILT(path);

  Process help(path, {"--help"});
  ASSERT_EQ(help.wait_exit(LONG), exited_with(0));
  const std::string out = help.out();
  EXPECT_EQ(out.rfind("Usage: " + name + " ", 0), 0u) << out;
  EXPECT_NE(out.find("\n  --help"), std::string::npos) << out;
  EXPECT_NE(out.find("\n  --version"), std::string::npos) << out;
  EXPECT_NE(out.find("\nExit status:\n  0  "), std::string::npos) << out;
  EXPECT_EQ(help.err(), "");
  // The help never gets as far as the port: no banner, no port line, no error lines.
  EXPECT_EQ(out.find("Port opened"), std::string::npos);
  EXPECT_EQ(out.find("Error "), std::string::npos);
  EXPECT_EQ(out.find("/---"), std::string::npos);
  for (const std::string& line : lines_of(out)) EXPECT_LE(line.size(), 80u) << line;
}

TEST_P(HelpVersion, StatusTheHelpGivesForAWrongCommandLineIsTheRealOne) {
  const std::string name = GetParam();
  const std::string path = bin_path(name);
  SKIP_UNLESS_BUILT(path);

  Process help(path, {"--help"});
  ASSERT_EQ(help.wait_exit(LONG), exited_with(0));
  const int documented = wrong_usage_status(help.out());
  ASSERT_GE(documented, 0) << "no status for a wrong command line in\n" << help.out();

  Process bare(path, {});
  EXPECT_EQ(bare.wait_exit(LONG), exited_with(documented)) << bare.out() << bare.err();

  // A word with a leading '-' is an option the program does not have, never a port it
  // tries to open: the same status, the option named, no port error.
  for (const char* word : {"--bogus", "-x"}) {
    Process wrong(path, {word});
    EXPECT_EQ(wrong.wait_exit(LONG), exited_with(documented)) << word << "\n" << wrong.out()
                                                              << wrong.err();
    EXPECT_NE(wrong.err().find("option"), std::string::npos) << word << ": " << wrong.err();
    EXPECT_EQ(wrong.err().find("no such"), std::string::npos) << word << ": " << wrong.err();
    EXPECT_EQ(wrong.out().find("Open COM Failed"), std::string::npos) << word << ": " << wrong.out();
  }
}

TEST_P(HelpVersion, VersionIsOneLineWithTheToolsVersion) {
  const std::string name = GetParam();
  const std::string path = bin_path(name);
  SKIP_UNLESS_BUILT(path);

  Process version(path, {"--version"});
  ASSERT_EQ(version.wait_exit(LONG), exited_with(0));
  // The eight programs also name their licence on a line of its own; the simulator is a
  // development tool and gives the version alone.
  const std::string licence = name == "tessel_sim" ? "" : "License MIT\n";
  const std::regex form(name + R"( \(Tessel Net tools\) \d+\.\d+\.\d+\n)" + licence);
  EXPECT_TRUE(std::regex_match(version.out(), form)) << version.out();
  EXPECT_EQ(version.err(), "");
}

INSTANTIATE_TEST_SUITE_P(Binaries, HelpVersion, testing::ValuesIn(BINARIES),
                         [](const testing::TestParamInfo<const char*>& info) {
                           return std::string(info.param);
                         });

// The programs and the simulator are one release: a version bumped in one place only
// shows here.
TEST(HelpVersionAll, EveryBinaryReportsTheSameVersion) {
  std::string first_name, first_version;
  for (const char* name : BINARIES) {
    const std::string path = bin_path(name);
    if (access(path.c_str(), X_OK) != 0) continue;
    Process version(path, {"--version"});
    ASSERT_EQ(version.wait_exit(LONG), exited_with(0)) << name;
    const std::string first_line = lines_of(version.out()).at(0);
    const std::string number = first_line.substr(first_line.rfind(' ') + 1);
    if (first_name.empty()) {
      first_name = name;
      first_version = number;
    }
    EXPECT_EQ(number, first_version) << name << " and " << first_name << " differ";
  }
  if (first_name.empty()) GTEST_SKIP() << "no binary is built";
}

}  // namespace

// The argument and port rules that the five device test programs share, each with its
// own banner and exit statuses: a wrong argument count, a port that cannot be opened,
// and an adapter that never answers.

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::exited_with;
using test_support::Process;
using test_support::SimulatorProcess;
using test_support::TempDir;

constexpr const char* USAGE =
    "Tessel Net name required on command line!\n"
    " (example: \"COM1\" (Win32 KT139),\"/dev/cua0\" (Linux KT139),\"1\" (Win32 Zenrac)\n";
// humidity_test prints the same text through the wrapping console output, which breaks
// at the first space after 33 characters and at line feeds.
constexpr const char* USAGE_WRAPPED =
    "Tessel Net name required on command\n"
    "line!\n"
    " (example: \"COM1\" (Win32 KT139),\"/dev/cua0\"\n"
    "(Linux KT139),\"1\" (Win32 Zenrac)\n";

constexpr const char* ATOD_BANNER =
    "\n/---------------------------------------------\n"
    "  Quadrel - V2.00\n  The following is a test to excersize a\n"
    "  KT617 - Tessel Quad A/D Converter \n\n"
    "  Press any CTRL-C to stop this program.\n\n"
    "  Output   [Serial Number(s) ... Channel 'A' Value ... Channel 'B' Value ... \n"
    "                             ... Channel 'C' Value ... Channel 'D' Value] \n\n";
constexpr const char* SWITCH_BANNER =
    "\n/---------------------------------------------\n"
    "  Brantix - V2.00\n  The following is a test to excersize the\n"
    "  different channels on the KT773.\n"
    "  Press any CTRL-C to stop this program.\n\n";

struct Program {
  const char* name;
  const char* banner;         // printed before anything else; "" for none
  const char* usage;          // the usage text as printed
  int usage_status;           // exit status after the usage text
  bool prints_error_stack;    // a failed attach prints "Error %d: %s\r\n" lines
  const char* attach_failed;  // the program's own text for a failed attach, or ""
  int attach_status;          // exit status after a failed attach
};

constexpr Program PROGRAMS[] = {
    {"atod_test", ATOD_BANNER, USAGE, 1, true, "", 1},
    {"switch_test", SWITCH_BANNER, USAGE, 1, true, "", 1},
    {"addr_switch_test", "", USAGE, 1, true, "", 1},
    {"coupler_test", "", USAGE, 1, true, "", 1},
    {"humidity_test", "", USAGE_WRAPPED, 1, false, "Failed to acquire port.\n", 1},
};

std::string run(const Program& p, const std::vector<std::string>& args, int& status_code) {
  TempDir dir;
  Process program(bin_path(p.name), args, {dir.path(), "", false});
  const auto status = program.wait_exit(20s);
  status_code = status && status->exited ? status->code : -1;
  return program.out();
}

TEST(DeviceTestPrograms, WrongArgumentCountPrintsUsageOnly) {
  const std::vector<std::vector<std::string>> arg_lists = {{}, {"COM1", "COM2"}};
  for (const Program& p : PROGRAMS) {
    for (const auto& args : arg_lists) {
      int status = -1;
      const std::string out = run(p, args, status);
      EXPECT_EQ(status, p.usage_status) << p.name << " with " << args.size() << " arguments";
      EXPECT_EQ(out, std::string(p.banner) + p.usage) << p.name;
    }
  }
}

TEST(DeviceTestPrograms, HelpAndVersionComeFirstAndEndWithStatusZero) {
  for (const Program& p : PROGRAMS) {
    int status = -1;
    const std::string help = run(p, {"--help"}, status);
    EXPECT_EQ(status, 0) << p.name;
    EXPECT_EQ(help.rfind("Usage: " + std::string(p.name) + " PORT\n", 0), 0u) << help;
    // The statuses it lists are the program's own.
    const std::string failure_line = "  " + std::to_string(p.usage_status) +
                                     "  wrong number of arguments, or the port cannot be acquired\n";
    EXPECT_NE(help.find("Exit status:\n"), std::string::npos) << help;
    EXPECT_NE(help.find(failure_line), std::string::npos) << help;
    const std::string version = run(p, {"--version"}, status);
    EXPECT_EQ(status, 0) << p.name;
    EXPECT_EQ(version.rfind(std::string(p.name) + " (Tessel Net tools) ", 0), 0u) << version;
  }
}

TEST(DeviceTestPrograms, PortThatCannotBeOpenedEndsWithTheProgramsStatus) {
  for (const Program& p : PROGRAMS) {
    int status = -1;
    const std::string out = run(p, {"/nonexistent/tty-for-" + std::string(p.name)}, status);
    EXPECT_EQ(status, p.attach_status) << p.name;
    const std::string expected =
        std::string(p.banner) + (p.prints_error_stack ? "Error 8: Open COM Failed\r\n" : "") +
        p.attach_failed;
    EXPECT_EQ(out, expected) << p.name;
  }
}

TEST(DeviceTestPrograms, SilentAdapterIsReportedNewestErrorFirst) {
  TempDir dir;
  const std::string scenario =
      dir.write("silent.json", R"({"devices": [], "faults": {"silent": true}})");
  SimulatorProcess sim(scenario);
  ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
  for (const Program& p : PROGRAMS) {
    int status = -1;
    const std::string out = run(p, {sim.pty_path()}, status);
    EXPECT_EQ(status, p.attach_status) << p.name;
    const std::string errors =
        p.prints_error_stack ? "Error 5: KT139B Adapter Not Detected\r\nError 10: Read COM Failed\r\n"
                             : "";
    EXPECT_EQ(out, std::string(p.banner) + errors + p.attach_failed) << p.name;
  }
}

}  // namespace

// bus_scan as a process against tessel_sim: console texts, exit statuses, Ctrl-C.

#include <gtest/gtest.h>

#include <signal.h>

#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/roms.h"

namespace {

using namespace test_support;
using std::chrono::milliseconds;

// Each test starts bus_scan as a child process, waits for it to exit or print a given text, and
// compares its exit status and console output with what is expected. For scans of a simulated bus,
// the expected device lines come from the same scenario JSON that the simulator loads:
// scenario_roms reads and orders the numbers, and texts turns them into printed form. In the other
// direction, parse_scan cuts the captured output back into passes. It accepts nothing besides
// header, passes and closing line, so the Ctrl-C notice has to be taken out first.
const milliseconds LONG{20000};

constexpr const char* USAGE =
    "Tessel Net name required on command line!\n"
    " (example: \"COM1\" (Win32 KT139),\"/dev/cua0\" (Linux KT139),\"1\" (Win32 Zenrac)\n";
constexpr const char* START = "-------------------- Start of search\n";
constexpr const char* END = "-------------------- End of search\n\n";
constexpr const char* ABORT = "<< CTRL-C key abort >>";

std::string header(const std::string& port) {
  return "Port opened: " + port + "\n" + "\n/---------------------------------------------\n" +
         "  Loop to find all Kivet on Tessel Net.\n\n";
}

// An empty list gives START directly followed by END. Because the text runs unbroken from START to
// END, searching for it cannot match a pass with further devices: an extra "(3) ..." line would
// stand before END.
std::string pass_text(const std::vector<std::string>& roms) {
  std::string text = START;
  for (std::size_t i = 0; i < roms.size(); ++i)
    text += "(" + std::to_string(i + 1) + ") " + roms[i] + "\n";
  return text + END;
}

// The numbers of a scenario file's devices, in the order the search finds them.
std::vector<RomNumber> scenario_roms(const std::string& path) {
  std::ifstream file(path);
  const nlohmann::json scenario = nlohmann::json::parse(file);
  // Numbers may be JSON integers or strings. Base 0 lets the prefix decide, so "0x1F" and "31"
  // both give 31, while a leading zero, as in "010", means octal 8.
  const auto number = [](const nlohmann::json& v) -> std::uint64_t {
    return v.is_string() ? std::stoull(v.get<std::string>(), nullptr, 0) : v.get<std::uint64_t>();
  };
  std::vector<RomNumber> roms;
  for (const auto& d : scenario["devices"]) {
    if (d.contains("rom")) {
      const std::string text = d["rom"];
      RomNumber rom{};
      // The text has the highest byte first and the array the lowest: characters 0-1 go to rom[7],
      // characters 14-15 to rom[0].
      for (int i = 0; i < 8; ++i)
        rom[7 - i] = static_cast<std::uint8_t>(std::stoul(text.substr(2 * i, 2), nullptr, 16));
      roms.push_back(rom);
    } else {
      roms.push_back(rom_of(static_cast<std::uint8_t>(number(d["family"])), number(d["serial"])));
    }
  }
  return in_search_order(roms);
}

// Splits bus_scan's output into its passes; nullopt when anything else is in it.
struct Scan {
  std::vector<std::vector<std::string>> passes;  // the device lines of each pass
  bool closed = false;
};
// The text is taken by value because it is consumed from both ends: first the header, then the
// closing line, then one pass at a time from the front.
std::optional<Scan> parse_scan(std::string out, const std::string& port) {
  Scan scan;
  if (out.rfind(header(port), 0) != 0) return std::nullopt;
  out.erase(0, header(port).size());
  const std::string closing = "Closing port " + port + ".\n";
  // The size test comes first because the unsigned subtraction would wrap around on output shorter
  // than the closing line.
  if (out.size() >= closing.size() &&
      out.compare(out.size() - closing.size(), closing.size(), closing) == 0) {
    scan.closed = true;
    out.erase(out.size() - closing.size());
  }
  while (!out.empty()) {
    if (out.rfind(START, 0) != 0) return std::nullopt;
    const std::size_t end = out.find(END);
    // The unfinished rest is dropped, and the complete passes before it are still returned.
    if (end == std::string::npos) break;  // a pass still running
    std::vector<std::string> lines;
    // A pass without devices has an empty body, so the loop below is skipped and an empty list is
    // stored, which equals the expectation for an empty bus.
    std::string body = out.substr(std::string(START).size(), end - std::string(START).size());
    for (std::size_t at = 0, i = 1; at < body.size(); ++i) {
      const std::size_t nl = body.find('\n', at);
      if (nl == std::string::npos) return std::nullopt;
      const std::string line = body.substr(at, nl - at);
      const std::string prefix = "(" + std::to_string(i) + ") ";
      // Numbering must run from 1 without gaps or repeats, and exactly 16 characters must follow
      // it. Line ten, for example, has the prefix "(10) " and is 5 + 16 = 21 characters long.
      if (line.rfind(prefix, 0) != 0 || line.size() != prefix.size() + 16) return std::nullopt;
      lines.push_back(line.substr(prefix.size()));
      at = nl + 1;
    }
    scan.passes.push_back(lines);
    out.erase(0, end + std::string(END).size());
  }
  return scan;
}

std::vector<std::string> texts(const std::vector<RomNumber>& roms) {
  std::vector<std::string> out;
  for (const RomNumber& r : roms) out.push_back(rom_text(r));
  return out;
}

TEST(BusScan, WrongArgumentCountPrintsTheUsageOnly) {
  const std::vector<std::vector<std::string>> argument_lists = {{}, {"COM1", "COM2"}};
  for (const auto& args : argument_lists) {
    SCOPED_TRACE(args.size());
    Process scan(bin_path("bus_scan"), args);
    EXPECT_EQ(scan.wait_exit(LONG), exited_with(1));
    EXPECT_EQ(scan.out(), USAGE);
  }
}

TEST(BusScan, HelpAndVersionAnswerAndExitZero) {
  struct Case {
    const char* option;
    const char* starts_with;
  };
  const Case cases[] = {{"--help", "Usage: bus_scan PORT\n"},
                        {"--version", "bus_scan (Tessel Net tools) "}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    Process scan(bin_path("bus_scan"), {c.option});
    EXPECT_EQ(scan.wait_exit(LONG), exited_with(0));
    // rfind with position 0 is a prefix test, so the rest of the help or version text may change
    // freely.
    EXPECT_EQ(scan.out().rfind(c.starts_with, 0), 0u) << scan.out();
    EXPECT_EQ(scan.out().find("Port opened"), std::string::npos);
  }
}

TEST(BusScan, PortThatCannotBeAcquiredPrintsItsErrorsNewestFirst) {
  // Started before the table because its pty path fills the second row, and kept alive until both
  // cases have run.
  SimulatorProcess silent(test_scenario_path("silent_adapter.json"));
  ASSERT_FALSE(silent.pty_path().empty()) << silent.process().err();
  struct Case {
    const char* name;
    std::string port;
    std::string out;
  };
  const Case cases[] = {
      {"no such COM port", "COM9", "Error 8: Open COM Failed\r\n"},
      {"an adapter that stays silent", silent.pty_path(),
       "Error 5: KT139B Adapter Not Detected\r\nError 10: Read COM Failed\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Process scan(bin_path("bus_scan"), {c.port});
    EXPECT_EQ(scan.wait_exit(LONG), exited_with(1));
    // Comparing the whole output also proves that no "Port opened" header is printed when the port
    // is not acquired.
    EXPECT_EQ(scan.out(), c.out);
  }
}

// Runs bus_scan on a scenario until `passes` passes are complete, stops it with
// SIGINT and checks that the whole output is the header, complete passes of the
// expected devices and the closing line, with status 0.
TEST(BusScan, ListsEveryDeviceInSearchOrderPassAfterPassUntilCtrlC) {
  struct Case {
    const char* name;
    std::string scenario;
  };
  const Case cases[] = {
      {"empty bus", examples_path("empty.json")},
      {"three devices", test_scenario_path("bus_scan_three.json")},
      {"100 devices", examples_path("many.json")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::vector<std::string> expected = texts(scenario_roms(c.scenario));
    SimulatorProcess sim(c.scenario);
    ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
    Process scan(bin_path("bus_scan"), {sim.pty_path()});
    // The second START shows that the first pass has ended and that a further one has begun before
    // the signal is sent.
    ASSERT_TRUE(scan.wait_for_count(START, 2, LONG)) << scan.out();
    scan.send_signal(SIGINT);
    EXPECT_EQ(scan.wait_exit(LONG), exited_with(0));

    std::string out = scan.out();
    const std::string closing = std::string(CTRL_C_LINE) + "Closing port ";
    // This check needs the notice still in place, so it must come before take_ctrl_c_line changes
    // the text.
    EXPECT_NE(out.find(std::string(END) + closing), std::string::npos)
        << "the notice stands on its own line after the last whole pass: " << out;
    ASSERT_TRUE(take_ctrl_c_line(out)) << out;
    EXPECT_EQ(out.find(ABORT), std::string::npos) << "one Ctrl-C, one abort line";

    const std::optional<Scan> parsed = parse_scan(out, sim.pty_path());
    ASSERT_TRUE(parsed) << out;
    EXPECT_TRUE(parsed->closed) << "the pass that was interrupted completes, then the port closes";
    ASSERT_GE(parsed->passes.size(), 2u);
    // Comparing whole lists catches a missing, repeated or misplaced device in any pass.
    for (const auto& pass : parsed->passes) EXPECT_EQ(pass, expected);
  }
}

TEST(BusScan, DeviceThatLeavesDisappearsFromTheNextPasses) {
  const std::string scenario = test_scenario_path("bus_scan_leaving.json");
  const std::vector<std::string> all = texts(scenario_roms(scenario));
  const std::string leaving = rom_text(rom_of(0x10, 2));
  std::vector<std::string> rest;
  for (const std::string& r : all)
    if (r != leaving) rest.push_back(r);
  // Guards the scenario file: if the leaving number matched none of its three devices, rest would
  // be the full list and the test would prove nothing.
  ASSERT_EQ(rest.size(), 2u);

  SimulatorProcess sim(scenario);
  ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
  Process scan(bin_path("bus_scan"), {sim.pty_path()});
  // A pass that lists only the two others, after the event.
  ASSERT_TRUE(scan.wait_for(pass_text(rest), LONG)) << scan.out();
  // Counting from the passes started so far, two more starts enclose at least one whole pass after
  // the match. With 4 seen, it waits for the sixth.
  ASSERT_TRUE(scan.wait_for_count(START, scan.count(START) + 2, LONG));
  scan.send_signal(SIGINT);
  EXPECT_EQ(scan.wait_exit(LONG), exited_with(0));

  std::string out = scan.out();
  take_ctrl_c_line(out);
  const std::optional<Scan> parsed = parse_scan(out, sim.pty_path());
  ASSERT_TRUE(parsed) << out;
  EXPECT_TRUE(parsed->closed);
  // All three, then (after at most one pass that the event cut short) the two others.
  std::size_t i = 0;
  // For passes all, all, partial, rest, rest, the index stops at 2, skips the partial one, and the
  // last loop checks 3 and 4.
  const auto& passes = parsed->passes;
  while (i < passes.size() && passes[i] == all) ++i;
  EXPECT_GE(i, 1u) << "the device was there at first";
  if (i < passes.size() && passes[i] != rest) ++i;  // the pass during the event
  // Without a pass left here, the loop below would check nothing and still succeed.
  ASSERT_LT(i, passes.size());
  for (; i < passes.size(); ++i) EXPECT_EQ(passes[i], rest) << "pass " << i + 1;
}

}  // namespace

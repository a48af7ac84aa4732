// switch_test as a process against tessel_sim, with its input on standard input: the
// menu, picks of the two-channel and the one-channel switch, out-of-range numbers, the
// quit number, the end of input, an empty bus, and a switch that left the bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"
#include "support/roms.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::examples_path;
using test_support::exited_with;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::rom_of;
using test_support::rom_text;
using test_support::SimulatorProcess;
using test_support::TempDir;

constexpr const char* BANNER =
    "\n/---------------------------------------------\n"
    "  Brantix - V2.00\n  The following is a test to excersize the\n"
    "  different channels on the KT773.\n"
    "  Press any CTRL-C to stop this program.\n\n";
constexpr const char* TWO_CHANNEL_HEAD = "Channel A and B\nSupply\n";
constexpr const char* TWO_CHANNEL_TAIL = "Channel B off\nChannel A off\n";
constexpr const char* ONE_CHANNEL_HEAD = "Channel A\nNo Supply\n";
constexpr const char* ONE_CHANNEL_TAIL = "Channel A off\n";
// A failed channel read shows every flag set.
constexpr const char* ALL_FLAGS =
    "Channel A and B\nSupply\nActivity on PIO-B\nActivity on PIO-A\nHi level on PIO B\n"
    "Hi level on PIO A\nChannel B off\nChannel A off\n";

// The example bus, in menu (search) order: the one-channel switch, then the other.
const RomNumber ONE_CHANNEL = rom_of(0x12, 0x773A02);
const RomNumber TWO_CHANNEL = rom_of(0x12, 0x773A01);

std::string menu(const std::vector<RomNumber>& list) {
  std::string text = "\n\n";
  for (std::size_t i = 0; i < list.size(); ++i)
    text += std::to_string(i) + "  " + rom_text(list[i]) + "\n";
  return text + std::to_string(list.size()) + " To quit.\n\nPick a device\n";
}

std::string out_of_range(int value, int high) {
  return "Value (" + std::to_string(value) + ") is outside of the limits (0," +
         std::to_string(high) + ")\nTry again:\n";
}

std::string opened(const std::string& port) {
  return std::string(BANNER) + "Port opened: " + port + "\n";
}

std::string closing(const std::string& port) { return "Closing port " + port + ".\n"; }

struct Session {
  std::string out;
  std::optional<test_support::ExitStatus> status;
  std::string port;
};

Session run_with_input(const std::string& scenario, const std::string& input) {
  SimulatorProcess sim(scenario);
  if (sim.pty_path().empty()) return {"simulator did not start: " + sim.process().err(), {}, ""};
  Process program(bin_path("switch_test"), {sim.pty_path()}, ProcessOptions{"", input, false});
  auto status = program.wait_exit(30s);
  return {program.out(), status, sim.pty_path()};
}

// Takes `prefix` off the front of text; false when text does not start with it.
bool take(std::string& text, const std::string& prefix) {
  if (text.compare(0, prefix.size(), prefix) != 0) return false;
  text.erase(0, prefix.size());
  return true;
}

// Takes one pick's answer off the front of text: its number, then the state text up to
// the next menu. The state text must start and end as given.
void take_pick(std::string& text, const RomNumber& rom, const char* head, const char* tail,
               const std::string& next) {
  ASSERT_TRUE(take(text, "\n\n" + rom_text(rom) + "\n")) << text;
  const auto end = text.find(next);
  ASSERT_NE(end, std::string::npos) << text;
  const std::string state = text.substr(0, end);
  EXPECT_EQ(state.rfind(head, 0), 0u) << state;
  ASSERT_GE(state.size(), std::string(tail).size()) << state;
  EXPECT_EQ(state.substr(state.size() - std::string(tail).size()), tail) << state;
  text.erase(0, end);
}

TEST(SwitchTestProgram, PicksOutOfRangeNumbersAndQuit) {
  const std::vector<RomNumber> list = {ONE_CHANNEL, TWO_CHANNEL};
  ASSERT_EQ(test_support::in_search_order({TWO_CHANNEL, ONE_CHANNEL}), list);
  Session s = run_with_input(examples_path("switch_test.json"), "0\n5\n-1\n1\n2\n");
  ASSERT_EQ(s.status, exited_with(0)) << s.out;
  std::string rest = s.out;
  ASSERT_TRUE(take(rest, opened(s.port) + menu(list))) << s.out;
  take_pick(rest, ONE_CHANNEL, ONE_CHANNEL_HEAD, ONE_CHANNEL_TAIL, menu(list));
  ASSERT_TRUE(take(rest, menu(list) + out_of_range(5, 2) + out_of_range(-1, 2))) << rest;
  take_pick(rest, TWO_CHANNEL, TWO_CHANNEL_HEAD, TWO_CHANNEL_TAIL, menu(list));
  EXPECT_EQ(rest, menu(list) + closing(s.port));
  EXPECT_EQ(s.out.find("Switch not set"), std::string::npos);
}

TEST(SwitchTestProgram, OneChannelStateHasFiveLines) {
  Session s = run_with_input(examples_path("switch_test.json"), "0\n2\n");
  ASSERT_EQ(s.status, exited_with(0)) << s.out;
  const std::string pick = "\n\n" + rom_text(ONE_CHANNEL) + "\n";
  const auto at = s.out.find(pick);
  ASSERT_NE(at, std::string::npos) << s.out;
  const auto end = s.out.find("\n\n0  ", at + pick.size());
  const std::string state = s.out.substr(at + pick.size(), end - at - pick.size());
  EXPECT_EQ(std::count(state.begin(), state.end(), '\n'), 5) << state;
}

TEST(SwitchTestProgram, QuitNumberOrEndOfInputEndsCleanly) {
  const std::vector<RomNumber> list = {ONE_CHANNEL, TWO_CHANNEL};
  struct Case {
    const char* name;
    const char* input;
  };
  // Without an entry the program ends as on the quit number, instead of taking the
  // lowest number (and device 0) again and again.
  const Case cases[] = {{"quit number", "2\n"},
                        {"end of input", ""},
                        {"only blank lines, then the end", "\n  \n\t\n"},
                        {"quit number without a line feed", "2"}};
  for (const Case& c : cases) {
    Session s = run_with_input(examples_path("switch_test.json"), c.input);
    ASSERT_EQ(s.status, exited_with(0)) << c.name << ": " << s.out;
    EXPECT_EQ(s.out, opened(s.port) + menu(list) + closing(s.port)) << c.name;
  }
  // A number out of range, then the end of input while it is asked again.
  {
    Session s = run_with_input(examples_path("switch_test.json"), "7\n");
    ASSERT_EQ(s.status, exited_with(0)) << s.out;
    EXPECT_EQ(s.out, opened(s.port) + menu(list) + out_of_range(7, 2) + closing(s.port));
  }
  // A pick, then the end of input: one answer, the menu again, and the end.
  Session s = run_with_input(examples_path("switch_test.json"), "1\n");
  ASSERT_EQ(s.status, exited_with(0)) << s.out;
  std::string rest = s.out;
  ASSERT_TRUE(take(rest, opened(s.port) + menu(list))) << s.out;
  take_pick(rest, TWO_CHANNEL, TWO_CHANNEL_HEAD, TWO_CHANNEL_TAIL, menu(list));
  EXPECT_EQ(rest, menu(list) + closing(s.port));
}

TEST(SwitchTestProgram, TextEntryIsRefusedAndPicksNothing) {
  const std::vector<RomNumber> list = {ONE_CHANNEL, TWO_CHANNEL};
  const std::string long_entry(40, 'q');
  Session s = run_with_input(examples_path("switch_test.json"),
                             "quit\r\n" + long_entry + "\n  x y\n2\n");
  ASSERT_EQ(s.status, exited_with(0)) << s.out;
  // Shown back (cut to 32 characters), asked again, and no device was switched.
  EXPECT_EQ(s.out, opened(s.port) + menu(list) + "Value (quit) is not a number\nTry again:\n" +
                       "Value (" + long_entry.substr(0, 32) + ") is not a number\nTry again:\n" +
                       "Value (x y) is not a number\nTry again:\n" + closing(s.port));
}

// An empty bus answers no reset, so its start-up search counts as failed and is made
// three times in all; on a bus with other devices it runs to its end at once.
std::string searched_again(const std::string& example) {
  return example == "empty.json"
             ? "Searching the Tessel Network again.\nSearching the Tessel Network again.\n"
             : "";
}

TEST(SwitchTestProgram, EmptyBusOffersOnlyTheQuitNumber) {
  for (const char* input : {"0\n", "3\n0\n"}) {
    Session s = run_with_input(examples_path("empty.json"), input);
    ASSERT_EQ(s.status, exited_with(0)) << s.out;
    const std::string refused = std::string(input) == "0\n" ? "" : out_of_range(3, 0);
    EXPECT_EQ(s.out, opened(s.port) + searched_again("empty.json") + menu({}) + refused +
                         closing(s.port))
        << input;
  }
}

TEST(SwitchTestProgram, SwitchThatLeftIsNotSetAndShowsEveryFlag) {
  TempDir dir;
  const RomNumber leaving = rom_of(0x12, 0x21);
  const RomNumber staying = rom_of(0x12, 0x22);
  const std::vector<RomNumber> list = test_support::in_search_order({leaving, staying});
  const std::string scenario = dir.write("leaves.json", R"({
    "devices": [{"name": "leaving", "family": "0x12", "serial": 33, "supply": true},
                {"name": "staying", "family": "0x12", "serial": 34, "supply": true}],
    "events": [{"at": 0.5, "name": "leaving", "action": "leave"}]})");
  SimulatorProcess sim(scenario);
  ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
  Process program(bin_path("switch_test"), {sim.pty_path()}, ProcessOptions{"", "", true});
  ASSERT_TRUE(program.wait_for("Pick a device\n", 20s)) << program.out();
  // Simulated time runs at least as fast as the real clock: the switch is gone.
  std::this_thread::sleep_for(800ms);
  const std::size_t index = list[0] == leaving ? 0 : 1;
  program.write_stdin(std::to_string(index) + "\n" + std::to_string(1 - index) + "\n2\n");
  program.close_stdin();
  ASSERT_EQ(program.wait_exit(30s), exited_with(0)) << program.out();
  std::string rest = program.out();
  ASSERT_TRUE(take(rest, opened(sim.pty_path()) + menu(list))) << rest;
  // The state text of a failed read is marked as not read: its flags are not the chip's.
  EXPECT_TRUE(take(rest, "\nSwitch not set\nSwitch not read\n\n" + rom_text(leaving) + "\n" +
                             ALL_FLAGS + menu(list)))
      << rest;
  // The other switch still answers.
  take_pick(rest, staying, TWO_CHANNEL_HEAD, TWO_CHANNEL_TAIL, menu(list));
  EXPECT_EQ(rest, menu(list) + closing(sim.pty_path()));
}

}  // namespace

// The addressable switch driver on a pty against the simulated chip: setting each state
// from each state (at most one flip, none when already there), the alarm search that
// follows the state, the sensed output level, an absent device and a silent link.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include "devices/addr_switch.h"
#include "net/search.h"
#include "sim/chips/addr_switch.h"
#include "support/simulated_port.h"

namespace {

using test_support::drain_errors;
using test_support::SimulatedPort;

// One constant feeds the scenario text, the driver calls and the byte pattern sought in the trace,
// so all three name the same chip.
const sim::Rom SWITCH_ROM = sim::make_rom(0x05, 0x00A1B2C3);
// A neighbour that shares the bus, so that resets find a device when the switch is gone.
const sim::Rom OTHER_ROM = sim::make_rom(0x10, 0x42);

// Copies byte for byte in the same order, so the result compares equal to a ROM the driver
// reports. The loop runs over the driver's length, so the simulator's array must be at least as
// long.
RomNumber rom_of(const sim::Rom& r) {
  RomNumber rom{};
  for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = r[i];
  return rom;
}

// Only the switch varies; the neighbour is always on the bus. `line_high` is the level outside the
// chip, which an active switch overrides by pulling the line low.
std::string scenario(bool active, bool line_high, bool present) {
  return std::string(R"({"devices": [{"rom": ")") + sim::rom_text(SWITCH_ROM) +
         R"(", "active": )" + (active ? "true" : "false") + R"(, "line": ")" +
         (line_high ? "high" : "low") + R"(", "present": )" + (present ? "true" : "false") +
         R"(}, {"rom": ")" + sim::rom_text(OTHER_ROM) + R"("}]})";
}

// Asks the simulated chip itself, under the simulator's lock, and so sends nothing over the link:
// it adds no bytes to a trace and still answers when the link is silent.
bool chip_active(SimulatedPort& bus) {
  auto hold = bus.sim().lock();
  return bus.sim().find<sim::AddrSwitch>(SWITCH_ROM)->active();
}

// Whether the library's alarm search finds the switch. (An alarm search that nobody
// answers ends with code 3 on the stack.)
bool in_alarm_search(PortNumber port) {
  for (auto found = search_first(port, 1, 1); found; found = search_next(port, 1, 1)) {
    RomNumber rom{};
    rom_number(port, rom, ROM_GET);
    if (rom == rom_of(SWITCH_ROM)) return true;
  }
  return false;
}

TEST(AddrSwitchDriver, SetReachesTheRequestedStateWithOneFlipAtMost) {
  struct Case {
    const char* name;
    bool active_before;
    std::int16_t on;
    bool active_after;
    // Counted over the whole session, so the alarm search made by the test itself must add none.
    std::size_t matches;  // match ROMs sent
  };
  const Case cases[] = {
      {"off to on", false, 1, true, 1},
      {"on to off", true, 0, false, 1},
      {"on stays on, no match sent", true, 1, true, 0},
      {"off stays off, no match sent", false, 0, false, 0},
      {"any non-zero asks for on", false, 7, true, 1},
  };
  for (const Case& c : cases) {
    // The process id keeps test processes running at the same time off each other's trace file.
    const std::string trace =
        ::testing::TempDir() + "addr_switch_trace_" + std::to_string(getpid()) + ".txt";
    {
      // The port lives only in this block, so it is closed before the trace is read and removed.
      SimulatedPort bus(scenario(c.active_before, true, true), 0, trace);
      ASSERT_TRUE(bus.ready()) << bus.error();
      EXPECT_EQ(addr_switch_set(0, rom_of(SWITCH_ROM), c.on), 1) << c.name;
      // Drained before the alarm search below, which leaves its own code on the stack when the
      // switch is off.
      EXPECT_EQ(drain_errors(), "") << c.name;
      EXPECT_EQ(chip_active(bus), c.active_after) << c.name;
      EXPECT_EQ(in_alarm_search(0), c.active_after) << c.name;
    }
    const auto sent = test_support::trace_host_bytes(trace);
    std::remove(trace.c_str());
    // The pattern is 0x55 followed by the ROM: the fill sets every byte to 0x55, then the copy
    // overwrites all but the first.
    std::vector<std::uint8_t> match(1 + SWITCH_ROM.size(), 0x55);
    std::copy(SWITCH_ROM.begin(), SWITCH_ROM.end(), match.begin() + 1);
    std::size_t matches = 0;
    // After a hit the search resumes one byte past its start, so a hit at index 10 continues from
    // 11 and is not counted twice.
    for (auto at = sent.begin();
         (at = std::search(at, sent.end(), match.begin(), match.end())) != sent.end(); ++at)
      ++matches;
    EXPECT_EQ(matches, c.matches) << c.name;
  }
}

TEST(AddrSwitchDriver, AbsentDeviceIsNotActiveAndCannotBeSwitchedOn) {
  SimulatedPort bus(scenario(false, true, false));
  ASSERT_TRUE(bus.ready()) << bus.error();
  // Not active is what the alarm search sees of a device that is not there.
  EXPECT_EQ(addr_switch_set(0, rom_of(SWITCH_ROM), 0), 1);
  EXPECT_EQ(addr_switch_set(0, rom_of(SWITCH_ROM), 1), 0);
  // 5 is neither level a read can give, so any write to it would show.
  std::int16_t level = 5;
  EXPECT_EQ(addr_switch_read(0, rom_of(SWITCH_ROM), level), 0);
  EXPECT_EQ(level, 5) << "an absent device leaves level as it was";
  EXPECT_FALSE(chip_active(bus));
  RomNumber current{};
  rom_number(0, current, ROM_GET);
  EXPECT_EQ(current, rom_of(SWITCH_ROM)) << "the driver names its device in current_rom";
}

TEST(AddrSwitchDriver, ReadGivesTheStateAndTheSensedLevel) {
  struct Case {
    const char* name;
    bool active;
    bool line_high;
    // 0 is also what a read of an absent device returns; only the level, written here and left
    // alone there, tells the two apart.
    std::int16_t want_result;
    std::int16_t want_level;
  };
  const Case cases[] = {
      {"not active, line pulled up", false, true, 0, 1},
      {"not active, line held low outside", false, false, 0, 0},
      {"active: the transistor holds the line low", true, true, 1, 0},
  };
  for (const Case& c : cases) {
    // With one starting value, a read that never wrote the level could pass by luck: a wanted 1 is
    // already there when the level starts at 1, but not when it starts at 0.
    for (std::int16_t level_before : {0, 1}) {
      SimulatedPort bus(scenario(c.active, c.line_high, true));
      ASSERT_TRUE(bus.ready()) << bus.error();
      std::int16_t level = level_before;
      EXPECT_EQ(addr_switch_read(0, rom_of(SWITCH_ROM), level), c.want_result) << c.name;
      EXPECT_EQ(level, c.want_level) << c.name << ", level before " << level_before;
      EXPECT_EQ(chip_active(bus), c.active) << c.name << ": a read does not flip";
    }
  }
}

TEST(AddrSwitchDriver, FullCycleOnReadOffRead) {
  SimulatedPort bus(scenario(false, true, true));
  ASSERT_TRUE(bus.ready()) << bus.error();
  const RomNumber rom = rom_of(SWITCH_ROM);
  // Starts opposite to the first expected level, and the first read leaves it opposite to the
  // second, so both reads must write it.
  std::int16_t level = 1;
  ASSERT_EQ(addr_switch_set(0, rom, 1), 1);
  EXPECT_EQ(addr_switch_read(0, rom, level), 1);
  EXPECT_EQ(level, 0);
  ASSERT_EQ(addr_switch_set(0, rom, 0), 1);
  EXPECT_EQ(addr_switch_read(0, rom, level), 0);
  EXPECT_EQ(level, 1);
  EXPECT_EQ(drain_errors(), "");
}

TEST(AddrSwitchDriver, SilentLinkReportsNoSuccess) {
  SimulatedPort bus(scenario(false, true, true));
  ASSERT_TRUE(bus.ready()) << bus.error();
  {
    // The link goes silent only after the port has opened, so the failures come from the driver
    // calls. The block releases the lock before those calls start.
    auto hold = bus.sim().lock();
    bus.sim().faults().silent.push_back(sim::Window{});
  }
  std::int16_t level = 5;
  EXPECT_EQ(addr_switch_set(0, rom_of(SWITCH_ROM), 1), 0);
  EXPECT_EQ(addr_switch_read(0, rom_of(SWITCH_ROM), level), 0);
  EXPECT_EQ(level, 5);
  EXPECT_FALSE(chip_active(bus));
  EXPECT_NE(drain_errors(), "") << "the link's failures stay on the error stack";
}

}  // namespace

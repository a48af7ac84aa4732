// The battery monitor driver on a pty against the simulated chip: temperature and
// voltage conversions, the choice of the converter's input (kept in the chip, with its
// other page-0 settings), an absent chip, a silent link and corrupted replies, which
// must never come back as readings.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "devices/battery.h"
#include "net/search.h"
#include "sim/chips/battery_monitor.h"
#include "support/console_capture.h"
#include "support/simulated_port.h"

namespace {

using test_support::drain_errors;
using test_support::SimulatedPort;

// The chip under test. The driver calls below address it by this number, and the simulator looks
// the chip up by the same one.
const sim::Rom MONITOR = sim::make_rom(0x26, 0x00C0FFEE);
const sim::Rom NEIGHBOUR = sim::make_rom(0x3A, 0x11);  // a number-only device

// Copies the number byte for byte in the same order. The loop runs to the driver type's size, so
// the simulator's type must hold at least that many bytes.
RomNumber rom_of(const sim::Rom& r) {
  RomNumber rom{};
  for (std::size_t i = 0; i < rom.size(); ++i) rom[i] = r[i];
  return rom;
}

// chip_fields is spliced in directly after the closing quote of the chip's number, so it must be
// empty or begin with a comma, as in `, "supply_volts": 5.0`. The neighbour stays on the bus even
// when present is false, so an absent chip does not mean an empty bus.
std::string scenario(const std::string& chip_fields, double temperature = 20.0,
                     bool present = true) {
  // std::to_string writes six decimals, enough to carry a multiple of 0.03125 such as -40.03125
  // without rounding.
  return R"({"environment": {"temperature": )" + std::to_string(temperature) +
         R"(}, "devices": [{"rom": ")" + sim::rom_text(MONITOR) + "\"" + chip_fields +
         R"(, "present": )" + (present ? "true" : "false") + R"(}, {"rom": ")" +
         sim::rom_text(NEIGHBOUR) + R"("}]})";
}

// Returns the page by value, so the copy is complete before the lock is released and the caller
// can inspect it while the simulator goes on. MONITOR must be in the scenario, since the result of
// the lookup is dereferenced at once.
sim::BatteryMonitor::Page chip_page0(SimulatedPort& bus) {
  auto hold = bus.sim().lock();
  return bus.sim().find<sim::BatteryMonitor>(MONITOR)->page(0);
}

TEST(BatteryDriver, TemperatureInDegreesCelsius) {
  // Whole counts of 0.03125 degrees read back exactly, negative ones too (the register is
  // signed and shifted with its sign); others to the nearest count.
  const double temperatures[] = {25.0, -0.0625, 0.0, -10.5, 85.0, -40.03125, 21.3};
  for (double t : temperatures) {
    SimulatedPort bus(scenario("", t));
    ASSERT_TRUE(bus.ready()) << bus.error();
    const double got = battery_read_temperature(0, rom_of(MONITOR));
    // Half a count is the largest rounding error allowed: 21.3 lies between counts 681 and 682,
    // and 682 reads as 21.3125, which is 0.0125 off.
    EXPECT_NEAR(got, t, 0.03125 / 2) << t;
    const auto page = chip_page0(bus);
    // The low byte is page[1] and the high byte page[2]. The cast restores the sign: -0.0625 is -2
    // counts, held shifted left by three as 0xFFF0, which becomes -16 and, shifted back, -2.
    // Without the cast it would count as 65520.
    const auto raw = static_cast<std::int16_t>(page[2] << 8 | page[1]);
    // Exact comparison is sound here because 0.03125 is a power of two, so the product has no
    // rounding error.
    EXPECT_EQ(got, (raw >> 3) * 0.03125) << t;
    EXPECT_EQ(drain_errors(), "") << t;
  }
}

TEST(BatteryDriver, VoltageOfTheChosenInput) {
  struct Case {
    const char* name;
    const char* fields;
    // Nonzero asks for the supply, zero for the A/D pin.
    std::int16_t supply;
    float want;
  };
  const Case cases[] = {
      {"supply", R"(, "supply_volts": 5.0, "input_volts": 1.95)", 1, 5.00f},
      {"A/D pin", R"(, "supply_volts": 5.0, "input_volts": 1.95)", 0, 1.95f},
      {"A/D pin already chosen", R"(, "input": "pin", "input_volts": 3.3)", 0, 3.30f},
      {"supply while the pin was chosen", R"(, "input": "pin", "supply_volts": 4.6)", 1, 4.60f},
      {"zero on the pin", R"(, "input_volts": 0.0)", 0, 0.0f},
      {"ten volts, two bytes of counts", R"(, "supply_volts": 10.0)", 1, 10.0f},
  };
  for (const Case& c : cases) {
    // A new simulator for each case, so the input chosen by one case cannot help the next.
    SimulatedPort bus(scenario(c.fields));
    ASSERT_TRUE(bus.ready()) << bus.error();
    EXPECT_NEAR(battery_read_voltage(0, c.supply, rom_of(MONITOR)), c.want, 0.001f) << c.name;
    // Bit 0x08 of the page's first byte is set while the supply is the input. It must still show
    // the requested input after the reading, so a voltage reading does not put the former input
    // back.
    EXPECT_EQ((chip_page0(bus)[0] & 0x08) != 0, c.supply != 0) << c.name << ": input kept";
    EXPECT_EQ(drain_errors(), "") << c.name;
  }
}

TEST(BatteryDriver, AlternatingInputsGiveEachItsOwnVoltage) {
  SimulatedPort bus(scenario(R"(, "supply_volts": 5.2, "input_volts": 2.5)"));
  ASSERT_TRUE(bus.ready()) << bus.error();
  // Each call finds the input left by the one before and has to switch it. A conversion left over
  // from the other input would show as 2.5 in place of 5.2, or the reverse.
  for (int i = 0; i < 3; ++i) {
    EXPECT_NEAR(battery_read_voltage(0, 1, rom_of(MONITOR)), 5.2f, 0.001f) << i;
    EXPECT_NEAR(battery_read_voltage(0, 0, rom_of(MONITOR)), 2.5f, 0.001f) << i;
  }
}

TEST(BatteryDriver, SetInputChangesOnlyTheInputBit) {
  SimulatedPort bus(scenario(""));
  ASSERT_TRUE(bus.ready()) << bus.error();
  {
    auto hold = bus.sim().lock();
    auto* chip = bus.sim().find<sim::BatteryMonitor>(MONITOR);
    // This is a copy, so the change to it reaches the chip only through load_page.
    auto page = chip->page(0);
    page[7] = 0x5A;  // the threshold setting
    chip->load_page(0, page);
    // 0x0B is the input bit 0x08 plus 0x03, which the driver has to carry over each time it
    // rewrites the configuration.
    chip->set_config(0x0B);  // supply input, and two other settings
  }
  struct Step {
    std::int16_t supply;
    std::uint8_t config;  // the chip's writable configuration bits afterwards
  };
  // Each choice is also repeated, to show that asking for the input already in place is harmless.
  // Clearing 0x08 from 0x0B leaves 0x03, and setting it again gives 0x0B.
  const Step steps[] = {{0, 0x03}, {0, 0x03}, {1, 0x0B}, {1, 0x0B}, {0, 0x03}};
  for (const Step& s : steps) {
    EXPECT_EQ(battery_set_input(0, s.supply, rom_of(MONITOR)), 1) << s.supply;
    const auto page = chip_page0(bus);
    // Only the low four bits are compared; the upper ones are not part of what set_config wrote
    // here.
    EXPECT_EQ(page[0] & 0x0F, s.config) << s.supply;
    EXPECT_EQ(page[7], 0x5A) << s.supply << ": the threshold is kept";
  }
  EXPECT_EQ(drain_errors(), "");
}

// Whether the host sent the chip a function command: match ROM, its number, the command.
bool sent_command(const std::vector<std::uint8_t>& sent, std::uint8_t command) {
  // The whole pattern is filled with 0x55, then all but the first byte is overwritten. The bytes
  // must be adjacent in the trace, so a lone byte equal to the command elsewhere does not count.
  std::vector<std::uint8_t> pattern(1 + MONITOR.size() + 1, 0x55);
  std::copy(MONITOR.begin(), MONITOR.end(), pattern.begin() + 1);
  pattern.back() = command;
  return std::search(sent.begin(), sent.end(), pattern.begin(), pattern.end()) != sent.end();
}

TEST(BatteryDriver, SetInputAlreadyInPlaceWritesNothing) {
  constexpr std::uint8_t WRITE = 0x4E, COPY = 0x48, RECALL = 0xB8, READ = 0xBE;
  struct Case {
    const char* input;
    std::int16_t supply;
    bool writes;
  };
  const Case cases[] = {{"pin", 0, false}, {"supply", 1, false}, {"pin", 1, true},
                        {"supply", 0, true}};
  for (const Case& c : cases) {
    // The process number keeps test programs running at the same time from sharing a trace file.
    const std::string trace = ::testing::TempDir() + "battery_trace_" + std::to_string(getpid()) + ".txt";
    {
      // The port lives only in this inner block, so it is destroyed before the trace is read and
      // removed.
      SimulatedPort bus(scenario(std::string(R"(, "input": ")") + c.input + "\""), 0, trace);
      ASSERT_TRUE(bus.ready()) << bus.error();
      EXPECT_EQ(battery_set_input(0, c.supply, rom_of(MONITOR)), 1) << c.input;
    }
    const auto sent = test_support::trace_host_bytes(trace);
    std::remove(trace.c_str());
    // The recall and the read are expected even when nothing changes, because the driver has to
    // learn the chip's present input before it can decide to skip the write.
    EXPECT_TRUE(sent_command(sent, RECALL)) << c.input;
    EXPECT_TRUE(sent_command(sent, READ)) << c.input;
    EXPECT_EQ(sent_command(sent, WRITE), c.writes) << c.input << " to " << c.supply;
    EXPECT_EQ(sent_command(sent, COPY), c.writes) << c.input << " to " << c.supply;
  }
}

TEST(BatteryDriver, AbsentChipGivesTheFailureValues) {
  SimulatedPort bus(scenario("", 20.0, false));
  ASSERT_TRUE(bus.ready()) << bus.error();
  const RomNumber rom = rom_of(MONITOR);
  EXPECT_EQ(battery_set_input(0, 1, rom), 0);
  EXPECT_EQ(battery_read_voltage(0, 1, rom), -1.0f);
  EXPECT_EQ(battery_read_voltage(0, 0, rom), -1.0f);
  EXPECT_EQ(battery_read_temperature(0, rom), -1.0);
  RomNumber current{};
  rom_number(0, current, ROM_GET);
  // The failed calls still leave the absent chip's number as the port's current one.
  EXPECT_EQ(current, rom);
}

TEST(BatteryDriver, SilentLinkEndsEveryOperationWithItsFailureValue) {
  SimulatedPort bus(scenario(R"(, "supply_volts": 5.0)"));
  ASSERT_TRUE(bus.ready()) << bus.error();
  {
    auto hold = bus.sim().lock();
    // Added only after ready() has passed, so the port is opened on a working link and the silence
    // meets just the driver calls.
    bus.sim().faults().silent.push_back(sim::Window{});
  }
  const RomNumber rom = rom_of(MONITOR);
  EXPECT_EQ(battery_set_input(0, 0, rom), 0);
  EXPECT_EQ(battery_read_voltage(0, 0, rom), -1.0f);
  EXPECT_EQ(battery_read_temperature(0, rom), -1.0);
  // Unlike an ordinary reading, which must leave the error list empty, a dead link has to leave
  // something in it.
  EXPECT_NE(drain_errors(), "");
}

TEST(BatteryDriver, CorruptedRepliesNeverComeBackAsReadings) {
  SimulatedPort bus(scenario(R"(, "supply_volts": 4.8, "input_volts": 1.5)", 23.5));
  ASSERT_TRUE(bus.ready()) << bus.error();
  {
    auto hold = bus.sim().lock();
    // Damaged exchanges are made again, so it takes a high rate for some to fail.
    bus.sim().faults().corrupt_rate = 0.08;
  }
  const RomNumber rom = rom_of(MONITOR);
  int good = 0, failed = 0;
  test_support::capture_stdout([&] {  // a corrupted convert echo prints its message
    for (int i = 0; i < 40; ++i) {
      const float supply = battery_read_voltage(0, 1, rom);
      const float pin = battery_read_voltage(0, 0, rom);
      const double t = battery_read_temperature(0, rom);
      // Comparing with -1.0f exactly is right, since it is a fixed failure value and not a
      // measured one.
      for (float v : {supply, pin}) (v == -1.0f ? failed : good)++;
      (t == -1.0 || t == 0.0 ? failed : good)++;
      if (supply != -1.0f) {
        EXPECT_NEAR(supply, 4.8f, 0.001f) << i;
      }
      if (pin != -1.0f) {
        EXPECT_NEAR(pin, 1.5f, 0.001f) << i;
      }
      // Both 0.0 and -1.0 are taken as failures. That is unambiguous only because the simulated
      // temperature is 23.5, which is 752 whole counts and so must match exactly.
      if (t != -1.0 && t != 0.0) {
        EXPECT_EQ(t, 23.5) << i;
      }
    }
  });
  drain_errors();
  // Both counters must move: without good readings the value checks above never ran, and without
  // failed ones the faults never got past the retries.
  EXPECT_GT(good, 0);
  EXPECT_GT(failed, 0) << "the fault rate should make some readings fail";
}

// The fetch forms tell a failure apart from the value, also where the read forms'
// failure values are true temperatures (0.0 and -1.0 degrees), and never hand back a
// reading from a step that failed: with corrupted replies each reading is true or 0.
TEST(BatteryDriver, FetchFormsReportFailureApartFromTheValue) {
  for (double t : {0.0, -1.0}) {
    SimulatedPort bus(scenario(R"(, "supply_volts": 5.0)", t));
    ASSERT_TRUE(bus.ready()) << bus.error();
    // A start value that differs from both temperatures, so a call that reports success without
    // storing anything is caught.
    double degrees = 99.0;
    EXPECT_EQ(battery_fetch_temperature(0, rom_of(MONITOR), degrees), 1) << t;
    EXPECT_EQ(degrees, t);
  }
  {
    SimulatedPort bus(scenario("", 20.0, false));
    ASSERT_TRUE(bus.ready()) << bus.error();
    float volts = 7.0f;
    double degrees = 99.0;
    EXPECT_EQ(battery_fetch_voltage(0, 1, rom_of(MONITOR), volts), 0);
    EXPECT_EQ(battery_fetch_temperature(0, rom_of(MONITOR), degrees), 0);
    EXPECT_EQ(volts, 7.0f) << "untouched";
    EXPECT_EQ(degrees, 99.0) << "untouched";
    drain_errors();
  }
  SimulatedPort bus(scenario(R"(, "supply_volts": 4.8, "input_volts": 1.5)", 23.5));
  ASSERT_TRUE(bus.ready()) << bus.error();
  {
    auto hold = bus.sim().lock();
    // Damaged exchanges are made again, so it takes a high rate for some to fail.
    bus.sim().faults().corrupt_rate = 0.08;
  }
  const RomNumber rom = rom_of(MONITOR);
  int good = 0, failed = 0;
  test_support::capture_stdout([&] {
    for (int i = 0; i < 40; ++i) {
      float supply = 0.0f, pin = 0.0f;
      double t = 0.0;
      // The value is checked only on success; a failure is just counted, so the status alone
      // separates the two.
      if (battery_fetch_voltage(0, 1, rom, supply)) {
        EXPECT_NEAR(supply, 4.8f, 0.001f) << i;
        ++good;
      } else {
        ++failed;
      }
      if (battery_fetch_voltage(0, 0, rom, pin)) {
        EXPECT_NEAR(pin, 1.5f, 0.001f) << i;
        ++good;
      } else {
        ++failed;
      }
      if (battery_fetch_temperature(0, rom, t)) {
        EXPECT_EQ(t, 23.5) << i;
        ++good;
      } else {
        ++failed;
      }
    }
  });
  drain_errors();
  EXPECT_GT(good, 0);
  EXPECT_GT(failed, 0) << "the fault rate should make some readings fail";
}

}  // namespace

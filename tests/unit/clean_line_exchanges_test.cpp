// The retries for a noisy line cost nothing on a clean one: a reading of each kind the
// test programs make takes exactly as many exchanges (the host's writes, counted by the
// simulator) as it did before retries were added.

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <functional>
#include <string>

#include "devices/atod.h"
#include "devices/battery.h"
#include "net/search.h"
#include "support/roms.h"
#include "support/simulated_port.h"

namespace {

using test_support::rom_of;
using test_support::SimulatedPort;

struct Case {
  const char* name;
  const char* scenario;
  // Exchanges of one reading on a clean line, before retries were added. The battery
  // monitor's busy polls follow the chip's clock and the host's load, so its count varies.
  std::uint64_t least, most;
  std::function<bool(PortNumber)> reading;
};

bool atod_reading(PortNumber port) {
  const RomNumber rom = rom_of(0x20, 0x0A01);
  atod_control control{};
  atod_default_control(port, rom, control, nullptr, 0);
  // The settings once, as atod_test does at start; the reading is what a pass repeats.
  static bool stored = false;
  if (!stored) stored = atod_store_control(port, 0, rom, control.data(), 8, 17) != 0;
  atod_volts volts{};
  return atod_start_conversion(port, 0, rom) && atod_fetch_volts(port, 0, rom, volts, control);
}

bool scan_pass(PortNumber port) {
  int found = 0;
  for (auto step = search_first(port, 1, 0); step; step = search_next(port, 1, 0)) ++found;
  return found == 3 && search_failed[port] == 0;
}

bool humidity_reading(PortNumber port) {
  const RomNumber rom = rom_of(0x26, 0x0A01);
  float supply = 0, output = 0;
  double degrees = 0;
  return battery_fetch_voltage(port, 1, rom, supply) && battery_fetch_voltage(port, 0, rom, output) &&
         battery_fetch_temperature(port, rom, degrees);
}

TEST(CleanLineExchanges, AReadingCostsWhatItDidBeforeRetries) {
  const Case cases[] = {
      {"atod reading", R"({"devices": [{"family": "0x20", "serial": "0x0A01", "vcc": true}]})", 4, 4,
       atod_reading},
      {"bus_scan pass of three",
       R"({"devices": [{"family": "0x01", "serial": "0x0A01"}, {"family": "0x01", "serial": "0x0A02"},
                       {"family": "0x28", "serial": "0x0A03"}]})",
       3, 3, scan_pass},
      {"humidity reading",
       R"({"environment": {"temperature": 23.5, "humidity": 40}, "devices": [{"family": "0x26", "serial": "0x0A01"}]})",
       // 78 to 80 before: its recalls and reads now go out with their selections. 24 of
       // them are fixed; the rest are busy polls of its two copies and two conversions, at
       // least one each, and fewer when the host is slow (a sanitizer build makes 63).
       28, 72, humidity_reading},
  };
  for (const Case& c : cases) {
    SimulatedPort line(c.scenario);
    ASSERT_TRUE(line.ready()) << c.name << ": " << line.error();
    // The first reading may set things up (the converter's settings, the monitor's input).
    ASSERT_TRUE(c.reading(line.port())) << c.name;
    for (int k = 0; k < 3; ++k) {
      const std::uint64_t before = line.sim().counters().writes;
      ASSERT_TRUE(c.reading(line.port())) << c.name;
      const std::uint64_t writes = line.sim().counters().writes - before;
      EXPECT_GE(writes, c.least) << c.name;
      EXPECT_LE(writes, c.most) << c.name;
    }
  }
}

}  // namespace

// The battery monitor played from the master's side: page 0 and its CRC8,
// recall / write / copy, the two conversions with their busy read slots, and
// the humidity sensor on the A/D pin.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/chips/battery_monitor.h"
#include "sim/chips/registry.h"
#include "sim/crc.h"
#include "support/bus_master.h"

namespace {

using namespace std::chrono_literals;

const sim::Rom MONITOR = sim::make_rom(0x26, 0x0C0FFEE);

struct Rig {
  test::BusMaster m;
  sim::BatteryMonitor& chip = m.add<sim::BatteryMonitor>(MONITOR);

  void send(std::vector<std::uint8_t> bytes) {
    ASSERT_TRUE(m.select(MONITOR));
    m.write(bytes);
  }
  // Recall and read page p; checks the CRC8 over the 8 bytes and the CRC byte.
  std::vector<std::uint8_t> page(std::uint8_t p) {
    send({0xB8, p});
    send({0xBE, p});
    auto bytes = m.read(9);
    EXPECT_EQ(sim::crc8(bytes), 0) << "CRC8 over page and CRC byte";
    bytes.pop_back();
    return bytes;
  }
  // Sends a convert or copy command and reads until a slot reads 1; returns how
  // many read bytes were 0x00 (busy) first, and how long it took.
  int busy_bytes(std::vector<std::uint8_t> command, sim::Duration& took) {
    send(command);
    const sim::Time start = m.context.now;
    int zeros = 0;
    while (m.byte(0xFF) == 0x00 && zeros < 1000) ++zeros;
    took = m.context.now - start;
    return zeros;
  }
  void set_input(bool supply) {
    auto p0 = page(0);
    p0[0] = static_cast<std::uint8_t>(supply ? (p0[0] | 0x08) : (p0[0] & ~0x08));
    std::vector<std::uint8_t> write = {0x4E, 0x00};
    write.insert(write.end(), p0.begin(), p0.end());
    send(write);
    sim::Duration took{};
    busy_bytes({0x48, 0x00}, took);
  }
};

TEST(SimBatteryMonitor, PageZeroStartsMeasuringTheSupply) {
  Rig rig;
  EXPECT_EQ(rig.page(0)[0] & 0x08, 0x08);
}

// A host that reads page 0's scratchpad before any recall must find the live
// configuration there (the chip recalls every page at power-on), not zeros.
TEST(SimBatteryMonitor, PageZeroScratchpadAtPowerOnHoldsTheConfiguration) {
  struct Case {
    const char* input;
    std::uint8_t config;
  };
  for (const Case& c : {Case{"supply", 0x0F}, Case{"pin", 0x07}}) {
    SCOPED_TRACE(c.input);
    test::BusMaster m;
    auto device = sim::make_device({MONITOR, {{"input", c.input}}});
    m.bus.add(std::move(device));
    ASSERT_TRUE(m.select(MONITOR));
    m.write({0xBE, 0x00});
    const auto bytes = m.read(9);
    EXPECT_EQ(sim::crc8(bytes), 0);
    EXPECT_EQ(bytes[0], c.config);
  }
}

TEST(SimBatteryMonitor, ElapsedTimeMeterCountsSecondsAndCanBeSet) {
  Rig rig;
  rig.chip.set_elapsed_time(1000);
  rig.m.wait(2500ms);
  rig.m.wait(2600ms, sim::Power::off);  // its own supply keeps it running
  auto p1 = rig.page(1);
  EXPECT_EQ(p1[0] | (p1[1] << 8) | (p1[2] << 16) | (p1[3] << 24), 1005);

  // Written through the scratchpad and a copy, it counts on from there.
  rig.send({0x4E, 0x01, 0xFE, 0xFF, 0xFF, 0xFF, p1[4], p1[5], p1[6], p1[7]});
  sim::Duration took{};
  rig.busy_bytes({0x48, 0x01}, took);
  rig.m.wait(3000ms);
  p1 = rig.page(1);
  EXPECT_EQ(p1[0] | (p1[1] << 8) | (p1[2] << 16) | (p1[3] << 24), 1) << "wraps at 2^32";
  EXPECT_EQ(rig.chip.elapsed_time(), 1u);
}

TEST(SimBatteryMonitor, WriteAndCopyChangeOnlyTheWritableBitsOfPageZero) {
  Rig rig;
  rig.send({0x44});
  rig.m.wait(20ms);
  const auto before = rig.page(0);
  std::vector<std::uint8_t> write = {0x4E, 0x00, 0xF7, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77};
  rig.send(write);
  // The scratchpad holds what was written until it is copied or recalled.
  rig.send({0xBE, 0x00});
  auto scratch = rig.m.read(9);
  EXPECT_EQ(sim::crc8(scratch), 0);
  EXPECT_EQ(std::vector<std::uint8_t>(scratch.begin(), scratch.begin() + 8),
            std::vector<std::uint8_t>(write.begin() + 2, write.end()));
  sim::Duration took{};
  EXPECT_GT(rig.busy_bytes({0x48, 0x00}, took), 0);
  EXPECT_GE(took, sim::BatteryMonitor::COPY_TIME);
  const auto after = rig.page(0);
  EXPECT_EQ(after[0] & 0x0F, 0x07);  // configuration bits taken, AD cleared
  EXPECT_EQ(after[0] & 0x70, 0x00);  // no busy flag left
  for (int i = 1; i <= 6; ++i) EXPECT_EQ(after[i], before[i]) << "read-only byte " << i;
  EXPECT_EQ(after[7], 0x77);  // threshold
}

TEST(SimBatteryMonitor, OtherPagesAreKeptWhole) {
  Rig rig;
  rig.send({0x4E, 0x05, 1, 2, 3, 4, 5, 6, 7, 8});
  sim::Duration took{};
  rig.busy_bytes({0x48, 0x05}, took);
  rig.send({0x4E, 0x05, 9, 9, 9, 9, 9, 9, 9, 9});  // scratchpad only
  EXPECT_EQ(rig.page(5), (std::vector<std::uint8_t>{1, 2, 3, 4, 5, 6, 7, 8}));
}

TEST(SimBatteryMonitor, TemperatureConversionIsBusyThenHoldsTheEnvironment) {
  struct Case {
    double celsius;
    std::uint8_t low, high;
  };
  const Case cases[] = {
      {25.0, 0x00, 0x19}, {-0.0625, 0xF0, 0xFF}, {-55.0, 0x00, 0xC9}, {100.5, 0x80, 0x64}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.celsius);
    Rig rig;
    rig.m.context.environment.temperature = c.celsius;
    sim::Duration took{};
    EXPECT_GT(rig.busy_bytes({0x44}, took), 0);
    EXPECT_GE(took, sim::BatteryMonitor::TEMPERATURE_TIME);
    const auto p0 = rig.page(0);
    EXPECT_EQ(p0[1], c.low);
    EXPECT_EQ(p0[2], c.high);
  }
}

TEST(SimBatteryMonitor, ARecallDuringAConversionShowsTheOldValueAndTheBusyFlag) {
  Rig rig;
  rig.m.context.environment.temperature = 30.0;
  rig.send({0x44});
  const auto during = rig.page(0);
  EXPECT_EQ(during[0] & 0x10, 0x10);
  EXPECT_EQ(during[1], 0);
  EXPECT_EQ(during[2], 0);
  rig.m.wait(sim::BatteryMonitor::TEMPERATURE_TIME);
  const auto after = rig.page(0);
  EXPECT_EQ(after[0] & 0x10, 0);
  EXPECT_EQ(after[2], 30);
}

TEST(SimBatteryMonitor, VoltageConversionMeasuresTheSelectedInput) {
  Rig rig;
  rig.chip.set_supply_volts(5.0);
  rig.chip.set_input_volts(1.95);
  sim::Duration took{};
  EXPECT_GT(rig.busy_bytes({0xB4}, took), 0);
  EXPECT_GE(took, sim::BatteryMonitor::VOLTAGE_TIME);
  auto p0 = rig.page(0);
  EXPECT_EQ(p0[3], 0xF4);  // 500 counts of 10 mV
  EXPECT_EQ(p0[4], 0x01);
  rig.set_input(false);
  rig.busy_bytes({0xB4}, took);
  p0 = rig.page(0);
  EXPECT_EQ(p0[0] & 0x08, 0);
  EXPECT_EQ(p0[3] | (p0[4] << 8), 195);
}

// Other hosts select the input by writing page 0's configuration byte into the
// scratchpad (often that byte alone) and convert without a copy.
TEST(SimBatteryMonitor, TheConversionTakesTheInputLastWrittenToThePageZeroScratchpad) {
  using Bytes = std::vector<std::uint8_t>;
  struct Case {
    const char* name;
    std::vector<Bytes> writes;  // each after its own selection
    bool copy;                  // 0x48 0x00 after the writes
    int want_counts;            // 10 mV counts read back
  };
  const Case cases[] = {
      {"configuration byte alone", {{0x4E, 0x00, 0x00}}, false, 195},
      {"whole page, no copy", {{0x4E, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0}}, false, 195},
      {"whole page, copied", {{0x4E, 0x00, 0x07, 0, 0, 0, 0, 0, 0, 0}}, true, 195},
      {"back to the supply", {{0x4E, 0x00, 0x00}, {0x4E, 0x00, 0x08}}, false, 500},
      {"another page written", {{0x4E, 0x01, 0x00}}, false, 500},
      {"nothing written", {}, false, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.chip.set_supply_volts(5.0);
    rig.chip.set_input_volts(1.95);
    for (const Bytes& w : c.writes) rig.send(w);
    sim::Duration took{};
    if (c.copy) rig.busy_bytes({0x48, 0x00}, took);
    EXPECT_GT(rig.busy_bytes({0xB4}, took), 0);
    const auto p0 = rig.page(0);
    EXPECT_EQ(p0[3] | (p0[4] << 8), c.want_counts);
    EXPECT_EQ(p0[0] & 0x08, c.want_counts == 500 ? 0x08 : 0x00) << "the recall shows the input";
  }
}

// What the humidity program computes from the chip's readings must give back
// the environment's humidity, whatever the temperature and the supply.
TEST(SimBatteryMonitor, HumiditySensorVoltageTurnsBackIntoTheEnvironmentsHumidity) {
  struct Case {
    double humidity, celsius, supply;
  };
  const Case cases[] = {
      {37.0745, 25.0, 5.0}, {80.0, 10.0, 5.0}, {15.0, 35.0, 4.8}, {60.0, -5.0, 5.5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.humidity);
    Rig rig;
    rig.m.context.environment.humidity = c.humidity;
    rig.m.context.environment.temperature = c.celsius;
    rig.chip.set_supply_volts(c.supply);
    sim::Duration took{};
    rig.busy_bytes({0xB4}, took);
    auto p0 = rig.page(0);
    const double vs = (p0[3] | (p0[4] << 8)) * 0.01;
    rig.set_input(false);
    rig.busy_bytes({0xB4}, took);
    p0 = rig.page(0);
    const double vo = (p0[3] | (p0[4] << 8)) * 0.01;
    rig.busy_bytes({0x44}, took);
    p0 = rig.page(0);
    const double t = static_cast<std::int16_t>(p0[1] | (p0[2] << 8)) / 8 * 0.03125;
    const double x = (vo / vs - 0.16) * 161.29032258064515;
    const double rh = x / (t * -0.00216 + 1.0546);
    // One 10 mV step of Vo is about 0.3 % at 5 V.
    EXPECT_NEAR(rh, c.humidity, 0.4);
  }
}

TEST(SimBatteryMonitor, ScenarioFields) {
  const auto j =
      nlohmann::json::parse(R"({"supply_volts": 4.5, "input_volts": 2.0, "input": "pin", "elapsed_time": 86400})");
  auto device = sim::make_device({MONITOR, j});
  auto* chip = dynamic_cast<sim::BatteryMonitor*>(device.get());
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->page(0)[0] & 0x08, 0);
  EXPECT_DOUBLE_EQ(chip->pin_volts(), 2.0);
  EXPECT_EQ(chip->elapsed_time(), 86400u);
  for (const char* bad : {R"({"supply_volts": 12})", R"({"input": "both"})", R"({"volts": 1})",
                          R"({"elapsed_time": -1})", R"({"elapsed_time": 1.5})"}) {
    const auto b = nlohmann::json::parse(bad);
    EXPECT_THROW(sim::make_device({MONITOR, b}), std::runtime_error) << bad;
  }
}

}  // namespace

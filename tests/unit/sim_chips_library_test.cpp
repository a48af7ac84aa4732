// The chip models under the real library on the simulator's pty: the flows a
// station host runs (powered conversion, A/D set-up and conversion, counter,
// switch), at real timing where the timing is what matters.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "link/adapter.h"
#include "link/block.h"
#include "link/bus.h"
#include "net/crc.h"
#include "serial/timer.h"
#include "sim/chips/dual_switch.h"
#include "sim/chips/quad_converter.h"
#include "sim/chips/temperature_sensor.h"
#include "sim/simulator.h"
#include "support/attached_adapter.h"

namespace {

using test_support::drain_errors;

// Runs the host library against a simulator started from one station description, with all traffic
// going through an attached port. OnSimulator starts the simulator and attaches the port, and each
// test asserts attached before any bus call. The helpers select a chip, send a command block with
// 0xFF in the places where the chip answers, and check the CRC over what came back. The tests end
// by requiring that the library has queued no errors, and look into a chip model only while
// holding the simulator's lock.
constexpr PortNumber PORT = 5;

const sim::Rom SENSOR = sim::make_rom(0x10, 0x31);
const sim::Rom CONVERTER = sim::make_rom(0x20, 0x32);
const sim::Rom COUNTER = sim::make_rom(0x1D, 0x33);
const sim::Rom SWITCH = sim::make_rom(0x12, 0x34);

// The start count is 2^32 - 16, so at 60 counts a second the counter wraps after about 0.27 s. The
// volts are the values the converter test expects back, channel by channel.
const char* const STATION = R"({
  "devices": [
    {"name": "sensor", "family": "0x10", "serial": "0x31"},
    {"name": "converter", "family": "0x20", "serial": "0x32", "volts": [0.5, 1.0, 2.56, 5.0]},
    {"name": "counter", "family": "0x1D", "serial": "0x33", "start_count": 4294967280},
    {"name": "switch", "family": "0x12", "serial": "0x34",
     "branches": {"B": [{"family": "0x01", "serial": "0x35"}]}}],
  "environment": {"temperature": -7.3, "wind_speed": 30}})";

struct OnSimulator {
  std::unique_ptr<sim::Simulator> sim;
  bool attached = false;

  // A constructor cannot use ASSERT, so a failed start or attach leaves attached false for the
  // test to check. Old errors are drained before the attach, so an error raised by the attach
  // itself still shows in the test's final check.
  explicit OnSimulator(sim::Timing timing) {
    std::string error;
    sim::Options options;
    options.timing = timing;
    sim = sim::Simulator::start(STATION, options, error);
    EXPECT_TRUE(sim) << error;
    if (!sim) return;
    drain_errors();
    attached = port_attach(PORT, sim->slave_path().c_str()) == 1;
  }
  // The port is detached in the destructor body, while the simulator member behind it still
  // exists.
  ~OnSimulator() {
    if (attached) port_detach(PORT);
    drain_errors();
  }
};

// 0x55 is Match ROM, followed by the eight ROM bytes. The blocks that follow pass 0 where this one
// passes 1, so that they continue the selection.
bool select(const sim::Rom& rom) {
  std::uint8_t block[9] = {0x55};
  std::copy(rom.begin(), rom.end(), block + 1);
  return bus_exchange_block(PORT, 1, block, 9) == 1;
}

// Returns the CRC16 accumulator after the command bytes and the reply.
std::uint16_t crc16_over(const std::uint8_t* bytes, int count) {
  // The accumulator belongs to the port, so this seed discards any CRC16 still being built up
  // there.
  crc16_seed(PORT, 0);
  std::uint16_t v = 0;
  for (int i = 0; i < count; ++i) v = crc16_add(PORT, bytes[i]);
  return v;
}

bool read_temperature(double& celsius, bool powered) {
  if (!select(SENSOR)) return false;
  if (powered) {
    if (bus_send_byte_powered(PORT, 0x44) != 1) return false;
  } else if (bus_send_byte(PORT, 0x44) != 1) {
    return false;
  }
  timer_delay(1000);
  // The strong pull-up has to end before the bus can carry the next reset and selection.
  if (bus_set_level(PORT, LEVEL_NORMAL) != LEVEL_NORMAL) return false;
  if (!select(SENSOR)) return false;
  std::uint8_t block[10] = {0xBE, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  if (bus_exchange_block(PORT, 0, block, 10) != 1) return false;
  crc8_seed(PORT, 0);
  std::uint8_t crc = 0;
  // The ninth byte is the CRC8 of the eight before it, so running over all nine must end at 0.
  for (int i = 1; i < 10; ++i) crc = crc8_add(PORT, block[i]);
  if (crc != 0) return false;
  const auto half = static_cast<std::int16_t>(block[1] | (block[2] << 8));
  // The shift rounds down, also below zero. With half = -15, block[7] = 1 and block[8] = 16 it
  // gives -8 - 0.25 + 15/16 = -7.3125.
  celsius = (half >> 1) - 0.25 + static_cast<double>(block[8] - block[7]) / block[8];
  return true;
}

TEST(SimChipsWithLibrary, PoweredTemperatureConversionAtRealTiming) {
  OnSimulator on(sim::Timing::real);
  ASSERT_TRUE(on.attached);
  double celsius = 0;
  ASSERT_TRUE(read_temperature(celsius, true));
  // The tolerance is half of a 1/16 degree step.
  EXPECT_NEAR(celsius, -7.3, 1.0 / 32);
  // Without the strong pull-up the sensor browns out: the power-on 85 °C.
  ASSERT_TRUE(read_temperature(celsius, false));
  EXPECT_DOUBLE_EQ(celsius, 85.0);
  {
    auto hold = on.sim->lock();
    EXPECT_EQ(on.sim->find<sim::TemperatureSensor>(SENSOR)->brown_outs(), 1);
  }
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{});
}

TEST(SimChipsWithLibrary, AtodSetUpConversionAndReadAtRealTiming) {
  OnSimulator on(sim::Timing::real);
  ASSERT_TRUE(on.attached);
  ASSERT_TRUE(select(CONVERTER));
  const std::uint8_t image[10] = {0x08, 0x01, 0x08, 0x01, 0x08, 0x01, 0x08, 0x01, 0x00, 0x00};
  for (int i = 0; i < 10; ++i) {
    const int address = 8 + i;
    std::uint8_t block[7];
    int n = 0;
    // The first CRC16 covers command, address and data. Each later one starts from the byte's
    // address and covers the data byte alone, so i = 3 seeds 11.
    crc16_seed(PORT, i == 0 ? 0 : address);
    if (i == 0)
      for (std::uint8_t b : {std::uint8_t{0x55}, std::uint8_t{0x08}, std::uint8_t{0x00}}) {
        block[n++] = b;
        crc16_add(PORT, b);
      }
    block[n++] = image[i];
    crc16_add(PORT, image[i]);
    // The three read bytes are the CRC16, low byte first, and the stored byte. They sit at 4 to 6
    // in the first block of seven and at 1 to 3 in the later blocks of four.
    for (int k = 0; k < 3; ++k) block[n++] = 0xFF;
    ASSERT_EQ(bus_exchange_block(PORT, 0, block, static_cast<std::int16_t>(n)), 1);
    crc16_add(PORT, block[n - 3]);
    // 0xB001 is what remains when a CRC16 sent inverted is run through the same accumulator.
    EXPECT_EQ(crc16_add(PORT, block[n - 2]), 0xB001) << "address " << address;
    EXPECT_EQ(block[n - 1], image[i]);
  }
  ASSERT_TRUE(select(CONVERTER));
  std::uint8_t convert[5] = {0x3C, 0x0F, 0x00, 0xFF, 0xFF};
  ASSERT_EQ(bus_exchange_block(PORT, 0, convert, 5), 1);
  EXPECT_EQ(crc16_over(convert, 5), 0xB001);
  bus_set_level(PORT, LEVEL_STRONG_PULLUP);
  timer_delay(6);
  bus_set_level(PORT, LEVEL_NORMAL);
  EXPECT_EQ(bus_fetch_byte(PORT), 0xFF) << "finished";
  ASSERT_TRUE(select(CONVERTER));
  std::uint8_t read[13] = {0xAA, 0x00, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(bus_exchange_block(PORT, 0, read, 13), 1);
  EXPECT_EQ(crc16_over(read, 13), 0xB001);
  const double want[4] = {0.5, 1.0, 2.56, 5.0};
  for (int k = 0; k < 4; ++k) {
    // Each channel is two bytes, low first. For channel 2, 0x00 and 0x80 give 32768 / 65535 *
    // 5.12, about 2.56 V.
    const double volts = (read[3 + 2 * k] + 256.0 * read[4 + 2 * k]) * (1.0 / 65535) * 5.12;
    EXPECT_NEAR(volts, want[k], 5.12 / 256) << "channel " << k;
  }
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{});
}

TEST(SimChipsWithLibrary, CounterAndSwitch) {
  OnSimulator on(sim::Timing::fast);
  ASSERT_TRUE(on.attached);
  auto counter = [&](std::uint32_t& count) {
    if (!select(COUNTER)) return false;
    // Address 0x01FF is the last byte of page 15, so the reply is as short as possible: one data
    // byte, four of counter, four more and the CRC16, which fills the 14 bytes.
    std::uint8_t block[14] = {0xA5, 0xFF, 0x01};
    std::fill(block + 3, block + 14, 0xFF);
    if (bus_exchange_block(PORT, 0, block, 14) != 1 || crc16_over(block, 14) != 0xB001) return false;
    count = block[4] | (block[5] << 8) | (block[6] << 16) | (static_cast<std::uint32_t>(block[7]) << 24);
    return true;
  };
  std::uint32_t c1 = 0, c2 = 0;
  ASSERT_TRUE(counter(c1));
  timer_delay(500);
  ASSERT_TRUE(counter(c2));
  // 30 mph: 60 counts a second, wrapping past 2^32 on the way.
  EXPECT_LT(c2, c1) << "wrapped";
  // Unsigned subtraction survives the wrap: 0x16 - 0xFFFFFFF8 is 30, the rise expected in half a
  // second.
  EXPECT_GE(static_cast<std::uint32_t>(c2 - c1), 25u);

  ASSERT_TRUE(select(SWITCH));
  // In 0x3F bit 6 is clear and bit 5 is set, which switches channel B on and leaves A off.
  std::uint8_t status[6] = {0x55, 0x07, 0x00, 0x3F, 0xFF, 0xFF};
  ASSERT_EQ(bus_exchange_block(PORT, 0, status, 6), 1);
  EXPECT_EQ(crc16_over(status, 6), 0xB001);
  {
    auto hold = on.sim->lock();
    EXPECT_TRUE(on.sim->find<sim::DualSwitch>(SWITCH)->channel_on(1));
  }
  ASSERT_TRUE(select(SWITCH));
  std::uint8_t access[7] = {0xF5, 0x55, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
  ASSERT_EQ(bus_exchange_block(PORT, 0, access, 7), 1);
  EXPECT_EQ(crc16_over(access, 7), 0xB001);
  // 0x75 is 0111 0101: bits 1 and 3 clear for B, 0 and 2 set for A, 4 and 5 set for the latches,
  // bit 7 clear for the supply.
  EXPECT_EQ(access[3], 0x75) << "channel B on and low, A off and high, both latched, no supply";
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{});
}

}  // namespace

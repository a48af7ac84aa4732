// The EPROM played from the master's side, as the byte-programming routine
// drives it: command, address and data, the CRC8 or CRC16 reply, the program
// pulse, the read-back byte; then further bytes of the run.

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "sim/adapter.h"
#include "sim/chips/eprom.h"
#include "sim/chips/registry.h"
#include "sim/crc.h"
#include "support/bus_master.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

const sim::Rom CRC8_CHIP = sim::make_rom(0x09, 0x77);
const sim::Rom CRC16_CHIP = sim::make_rom(0x0B, 0x78);

struct Rig {
  test::BusMaster m;
  sim::Eprom& chip;
  explicit Rig(const sim::Rom& rom) : chip(m.add<sim::Eprom>(rom)) {}

  // The reply to one data byte, checked as the master checks it: true when the
  // CRC (seeded as the routine seeds it) comes out right.
  bool send_byte_checked(bool first, std::uint16_t address, std::uint8_t data) {
    if (first) {
      EXPECT_TRUE(m.select(chip.rom()));
      m.write({0x0F, static_cast<std::uint8_t>(address), static_cast<std::uint8_t>(address >> 8)});
    }
    m.byte(data);
    if (!chip.crc16_replies()) {
      std::uint8_t crc = first ? sim::crc8(Bytes{0x0F, static_cast<std::uint8_t>(address),
                                                 static_cast<std::uint8_t>(address >> 8)})
                               : static_cast<std::uint8_t>(address);
      crc = sim::crc8_step(crc, data);
      return sim::crc8_step(crc, m.byte(0xFF)) == 0;
    }
    std::uint16_t crc = first ? sim::crc16(Bytes{0x0F, static_cast<std::uint8_t>(address),
                                                 static_cast<std::uint8_t>(address >> 8)})
                              : address;
    crc = sim::crc16_step(crc, data);
    crc = sim::crc16_step(crc, m.byte(0xFF));
    crc = sim::crc16_step(crc, m.byte(0xFF));
    return crc == 0xB001;
  }
  void pulse(sim::Duration d) { m.wait(d, sim::Power::program); }
};

TEST(SimEprom, ProgramsARunOfBytesWithPulses) {
  for (const sim::Rom& rom : {CRC8_CHIP, CRC16_CHIP}) {
    SCOPED_TRACE(rom[0]);
    Rig rig(rom);
    rig.chip.load(0x12, 0xF7);
    const Bytes data = {0x5A, 0x00, 0x7E};
    for (std::size_t i = 0; i < data.size(); ++i) {
      const auto address = static_cast<std::uint16_t>(0x10 + i);
      ASSERT_TRUE(rig.send_byte_checked(i == 0, address, data[i])) << "byte " << i;
      rig.pulse(512us);
      const std::uint8_t expected = static_cast<std::uint8_t>((i == 2 ? 0xF7 : 0xFF) & data[i]);
      EXPECT_EQ(rig.m.byte(0xFF), expected);  // read back, even where it differs from the data
      EXPECT_EQ(rig.chip.byte_at(address), expected);
    }
    EXPECT_EQ(rig.chip.pulses_seen(), 3);
  }
}

TEST(SimEprom, NothingIsProgrammedWithoutAFullPulse) {
  struct Case {
    const char* name;
    sim::Duration pulse;
    sim::Power power;
  };
  const Case cases[] = {
      {"no pulse, read slots", 0us, sim::Power::normal},
      {"pulse without 12 V", 512us, sim::Power::normal},
      {"strong pull-up is not a program pulse", 512us, sim::Power::strong_pullup},
      {"pulse too short", 100us, sim::Power::program},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(CRC8_CHIP);
    ASSERT_TRUE(rig.send_byte_checked(true, 0x05, 0x00));
    if (c.pulse > 0us) rig.m.wait(c.pulse, c.power);
    EXPECT_EQ(rig.m.byte(0xFF), 0xFF);
    EXPECT_EQ(rig.chip.byte_at(0x05), 0xFF);
    // The run goes on at the next address.
    ASSERT_TRUE(rig.send_byte_checked(false, 0x06, 0x0F));
    rig.pulse(512us);
    EXPECT_EQ(rig.m.byte(0xFF), 0x0F);
  }
}

TEST(SimEprom, ReadMemoryAnswersWithTheCrcOfCommandAndAddress) {
  Rig rig(CRC8_CHIP);
  rig.chip.load(0x7E, 0x12);
  ASSERT_TRUE(rig.m.select(CRC8_CHIP));
  rig.m.write({0xF0, 0x7E, 0x00});
  EXPECT_EQ(rig.m.byte(0xFF), sim::crc8(Bytes{0xF0, 0x7E, 0x00}));
  EXPECT_EQ(rig.m.read(3), (Bytes{0x12, 0xFF, 0xFF}));  // then past the end
}

// The byte-programming routine's traffic through the adapter: the program pulse
// (0x29 0xFD) programs the byte only when the adapter has 12 V.
TEST(SimEprom, ProgramPulseThroughTheAdapterNeedsItsProgramVoltage) {
  for (bool voltage : {true, false}) {
    SCOPED_TRACE(voltage);
    test::BusMaster m;
    auto& chip = m.add<sim::Eprom>(CRC8_CHIP);
    sim::Adapter adapter(m.bus);
    adapter.set_program_voltage(voltage);
    adapter.power_up();
    auto feed = [&](const Bytes& bytes) {
      std::vector<sim::Adapter::Reply> replies;
      for (std::uint8_t b : bytes) adapter.receive(b, 9600, adapter.time(), replies);
      Bytes out;
      for (const auto& r : replies) out.push_back(r.byte);
      return out;
    };
    feed({0xC1});  // the timing byte after power-up
    const Bytes reset = feed({0xC5});
    ASSERT_EQ(reset.size(), 1u);
    EXPECT_EQ(reset[0] & 0x20, voltage ? 0x20 : 0x00);
    Bytes select = {0xE1, 0x55};
    select.insert(select.end(), CRC8_CHIP.begin(), CRC8_CHIP.end());
    feed(select);
    const Bytes head = {0x0F, 0x03, 0x00, 0x3C};
    const Bytes echo = feed({0x0F, 0x03, 0x00, 0x3C, 0xFF});
    EXPECT_EQ(echo.back(), sim::crc8(head));
    const Bytes pulse = feed({0xE3, 0x29, 0xFD});
    ASSERT_EQ(pulse.size(), 2u);
    EXPECT_EQ(pulse[1] & 0xFC, 0xFC);
    const Bytes back = feed({0xE1, 0xFF});
    EXPECT_EQ(back.back(), voltage ? 0x3C : 0xFF);
    EXPECT_EQ(chip.byte_at(3), voltage ? 0x3C : 0xFF);
  }
}

TEST(SimEprom, ScenarioFamilyChoosesSizeAndCrc) {
  auto small = sim::make_device({CRC8_CHIP, nlohmann::json::parse(R"({"memory": "00"})")});
  auto* a = dynamic_cast<sim::Eprom*>(small.get());
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(a->size(), 128u);
  EXPECT_FALSE(a->crc16_replies());
  EXPECT_EQ(a->byte_at(0), 0x00);
  auto large = sim::make_device({CRC16_CHIP, nlohmann::json::object()});
  auto* b = dynamic_cast<sim::Eprom*>(large.get());
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->size(), 2048u);
  EXPECT_TRUE(b->crc16_replies());
}

}  // namespace

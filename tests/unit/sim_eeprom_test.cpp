// The scratchpad EEPROM played from the master's side, in the shapes the memory
// routines use: write scratchpad at a page, read it back with TA and E/S, copy
// with the authorisation bytes.

#include <gtest/gtest.h>

#include <vector>

#include <nlohmann/json.hpp>

#include "sim/chips/eeprom.h"
#include "sim/chips/registry.h"
#include "support/bus_master.h"

namespace {

using Bytes = std::vector<std::uint8_t>;
const sim::Rom CHIP = sim::make_rom(0x23, 0x4242);

struct Rig {
  test::BusMaster m;
  sim::Eeprom& chip = m.add<sim::Eeprom>(CHIP);

  Bytes exchange(const Bytes& bytes) {
    EXPECT_TRUE(m.select(CHIP));
    return m.write(bytes);
  }
  static Bytes data(std::size_t n, std::uint8_t seed) {
    Bytes d;
    for (std::size_t i = 0; i < n; ++i) d.push_back(static_cast<std::uint8_t>(seed + 3 * i));
    return d;
  }
  void write(std::uint8_t ta1, std::uint8_t ta2, const Bytes& d) {
    Bytes block = {0x0F, ta1, ta2};
    block.insert(block.end(), d.begin(), d.end());
    exchange(block);
  }
  // 0xAA then n + 3 read slots.
  Bytes read_scratchpad(std::size_t n) {
    Bytes block(n + 4, 0xFF);
    block[0] = 0xAA;
    Bytes back = exchange(block);
    return Bytes(back.begin() + 1, back.end());
  }
};

TEST(SimEeprom, ScratchpadReadsBackTargetEndingOffsetAndData) {
  struct Case {
    std::uint16_t page;
    std::size_t length;
    std::uint8_t ta1, ta2, es;
  };
  const Case cases[] = {
      {3, 8, 0x60, 0x00, 0x07}, {8, 32, 0x00, 0x01, 0x1F}, {15, 1, 0xE0, 0x01, 0x00}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    Rig rig;
    const Bytes d = Rig::data(c.length, static_cast<std::uint8_t>(c.page));
    rig.write(c.ta1, c.ta2, d);
    const Bytes back = rig.read_scratchpad(c.length);
    EXPECT_EQ(back[0], c.ta1);
    EXPECT_EQ(back[1], c.ta2);
    EXPECT_EQ(back[2], c.es);
    EXPECT_EQ(Bytes(back.begin() + 3, back.end()), d);
  }
}

TEST(SimEeprom, BytesPastThePageEndAreDropped) {
  Rig rig;
  rig.write(0x00, 0x00, Rig::data(37, 1));
  const Bytes back = rig.read_scratchpad(33);
  EXPECT_EQ(back[2], 0x1F);
  EXPECT_EQ(Bytes(back.begin() + 3, back.begin() + 35), Rig::data(32, 1));
  EXPECT_EQ(back[35], 0xFF);
}

TEST(SimEeprom, CopyWithTheAuthorisationProgramsThePage) {
  Rig rig;
  const Bytes d = Rig::data(32, 9);
  rig.write(0x40, 0x00, d);
  // The memory routine's copy block: 0x55, TA1, TA2, E/S, one read slot.
  const Bytes back = rig.exchange({0x55, 0x40, 0x00, 0x1F, 0xFF});
  EXPECT_EQ(back[4] & 0xF0, 0x00);  // busy: the line is held low
  rig.m.wait(sim::Eeprom::COPY_TIME);
  EXPECT_EQ(rig.m.byte(0xFF), 0xAA);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_EQ(rig.chip.byte_at(0x40 + i), d[i]);
  EXPECT_EQ(rig.read_scratchpad(0)[2], 0x80 | 0x1F);  // AA set after the copy
  // Read memory shows it too.
  rig.exchange({0xF0, 0x40, 0x00});
  EXPECT_EQ(rig.m.read(32), d);
}

TEST(SimEeprom, CopyIsRefusedWithoutTheRightAuthorisation) {
  struct Case {
    const char* name;
    Bytes copy;
    bool cut_short;
  };
  const Case cases[] = {
      {"wrong E/S", {0x55, 0x40, 0x00, 0x1E}, false},
      {"wrong TA1", {0x55, 0x60, 0x00, 0x1F}, false},
      {"write cut short inside a byte", {0x55, 0x40, 0x00, 0x1F}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    rig.write(0x40, 0x00, Rig::data(32, 9));
    if (c.cut_short) {
      rig.m.slot(false);  // three bits of a 33rd byte, then a reset
      rig.m.slot(true);
      rig.m.slot(false);
      EXPECT_EQ(rig.read_scratchpad(0)[2], 0x20 | 0x1F);  // PF
    }
    rig.exchange(c.copy);
    EXPECT_EQ(rig.m.byte(0xFF), 0xFF);
    EXPECT_EQ(rig.chip.byte_at(0x40), 0xFF);
  }
}

TEST(SimEeprom, ScenarioMemory) {
  const auto j = nlohmann::json::parse(R"({"memory": "01 02 03"})");
  auto device = sim::make_device({CHIP, j});
  auto* chip = dynamic_cast<sim::Eeprom*>(device.get());
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->byte_at(2), 0x03);
  EXPECT_EQ(chip->byte_at(3), 0xFF);
  const auto too_long = nlohmann::json{{"memory", std::vector<int>(513, 0)}};
  EXPECT_THROW(sim::make_device({CHIP, too_long}), std::runtime_error);
}

}  // namespace

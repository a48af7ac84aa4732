// Serial-number chips, alone and as the switch-method wind vane behind a dual
// switch's channel B, played from the master's side.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sim/chips/dual_switch.h"
#include "sim/chips/registry.h"
#include "sim/chips/serial_number.h"
#include "sim/fields.h"
#include "support/chip_master.h"

namespace {

using namespace std::chrono_literals;
using tessel_test::ChipMaster;
using tessel_test::crc16_good;
using Bytes = std::vector<std::uint8_t>;

const sim::Rom SWITCH = sim::make_rom(0x12, 0x0000000773);

// The serials are 0x7380 to 0x7387, so the last hex digit is the chip's place in the vane, 0 to 7.
sim::Rom vane_rom(int k) { return sim::make_rom(0x01, 0x00000000738 * 16 + static_cast<unsigned>(k)); }

// The host's decoding of the vane chips it finds (one, or two neighbours).
constexpr int VANE_DIRECTION[8] = {0, 14, 12, 10, 8, 6, 4, 2};

// Turns the chips found into a direction from 0 to 15, with 16 for anything unreadable: no chip,
// more than two, or one that is not a vane chip. One chip gives an even direction and two give the
// mean of theirs, so chips 1 and 2 (14 and 12) give 13.
int host_direction(const std::vector<sim::Rom>& found) {
  auto position = [](const sim::Rom& rom) {
    for (int k = 0; k < 8; ++k)
      if (vane_rom(k) == rom) return k;
    return -1;
  };
  if (found.size() == 1) {
    const int k = position(found[0]);
    return k < 0 ? 16 : VANE_DIRECTION[k];
  }
  if (found.size() == 2) {
    const int k1 = position(found[0]), k2 = position(found[1]);
    if (k1 < 0 || k2 < 0) return 16;
    const int d1 = VANE_DIRECTION[k1], d2 = VANE_DIRECTION[k2];
    // Directions 0 and 14 are neighbours across the wrap. Their mean would be 7, almost the
    // opposite side, so 15 is returned directly.
    if ((d1 == 0 || d2 == 0) && (d1 == 14 || d2 == 14)) return 15;
    return (d1 + d2) / 2;
  }
  return 16;
}

struct Station {
  ChipMaster master;
  sim::DualSwitch* sw;

  // The branch is filled while s still owns the switch. After the move s is null, so the pointer
  // is taken from what add returns.
  Station() {
    auto s = std::make_unique<sim::DualSwitch>(SWITCH, 2, false);
    for (int k = 0; k < 8; ++k) {
      auto chip = std::make_unique<sim::SerialNumberChip>(vane_rom(k));
      chip->set_vane_position(k);
      s->find_branch("B")->bus->add(std::move(chip));
    }
    sw = &master.add(std::move(s));
  }

  // A failed ASSERT leaves just this helper, and the calling test goes on.
  void channel_b(bool on) {
    ASSERT_TRUE(master.select(SWITCH));
    // Command, address low, address high and data, kept together because the CRC read back covers
    // all four. The two data values differ in bit 0x40, which is clear to turn channel B on.
    const Bytes covered = {0x55, 0x07, 0x00, static_cast<std::uint8_t>(on ? 0x3F : 0x7F)};
    master.exchange(covered);
    const Bytes crc = master.read(2);
    ASSERT_TRUE(crc16_good(covered, crc[0], crc[1]));
  }

  std::vector<sim::Rom> vane_chips() {
    std::vector<sim::Rom> out;
    // The search also finds the switch itself, so results are kept by family byte.
    for (const auto& rom : master.search())
      if (rom[0] == 0x01) out.push_back(rom);
    return out;
  }
};

TEST(SimSerialNumber, VaneChipsSeenGiveTheEnvironmentsDirection) {
  Station station;
  for (int direction = 0; direction < 16; ++direction) {
    SCOPED_TRACE(direction);
    station.master.environment().wind_direction = direction;
    station.channel_b(true);
    const auto found = station.vane_chips();
    // An odd direction lies between two chips and closes both. Direction 15, for example, shows
    // chips 0 and 1.
    EXPECT_EQ(found.size(), direction % 2 ? 2u : 1u);
    EXPECT_EQ(host_direction(found), direction);
    station.channel_b(false);
    EXPECT_TRUE(station.vane_chips().empty()) << "channel B off cuts the vane off";
  }
}

TEST(SimSerialNumber, VaneFollowsAWindThatTurns) {
  Station station;
  // Half a turn a minute: direction 0 at 0 s to 8 at 30 s.
  station.master.environment().wind_direction = sim::Signal::points({{0.0, 0.0}, {30.0, 8.0}});
  station.channel_b(true);
  EXPECT_EQ(host_direction(station.vane_chips()), 0);
  station.master.wait(15s);
  // Halfway through the 30 s ramp from 0 to 8, the wind is at 4.
  EXPECT_EQ(host_direction(station.vane_chips()), 4);
  station.master.wait(15s);
  EXPECT_EQ(host_direction(station.vane_chips()), 8);
}

TEST(SimSerialNumber, PlainChipIsAlwaysThereAndOnlyHasItsNumber) {
  ChipMaster master;
  const sim::Rom rom = sim::make_rom(0x01, 0x0000ABCDEF01);
  master.add(std::make_unique<sim::SerialNumberChip>(rom));
  // This chip was given no vane position, so the wind must not affect it.
  for (int direction : {0, 5, 11}) {
    master.environment().wind_direction = direction;
    EXPECT_EQ(master.search(), std::vector<sim::Rom>{rom});
  }
  // Read ROM gives the number; a function command gets no answer.
  master.reset();
  // Read ROM carries no address, which works here because the chip is alone on the bus.
  master.byte(0x33);
  const Bytes number = master.read(8);
  EXPECT_TRUE(std::equal(number.begin(), number.end(), rom.begin()));
  // Running the CRC over all eight bytes, its own included, leaves zero when they agree.
  EXPECT_EQ(tessel_test::check_crc8(number), 0);
  ASSERT_TRUE(master.select(rom));
  master.byte(0xAA);
  EXPECT_EQ(master.read(2), (Bytes{0xFF, 0xFF}));
}

TEST(SimSerialNumber, ScenarioFields) {
  const sim::Rom rom = vane_rom(3);
  auto device = sim::make_device({rom, {{"vane_position", 3}}});
  auto* chip = dynamic_cast<sim::SerialNumberChip*>(device.get());
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->vane_position(), 3);
  device = sim::make_device({rom, {{"alarm", true}}});
  EXPECT_TRUE(device->alarming());

  // The values lie just above and just below the range 0 to 7, and between two whole positions.
  for (const nlohmann::json& bad : {nlohmann::json{{"vane_position", 8}},
                                    nlohmann::json{{"vane_position", -1}},
                                    nlohmann::json{{"vane_position", 1.5}}}) {
    try {
      sim::make_device({rom, bad});
      // Reached only when make_device did not throw.
      ADD_FAILURE() << "accepted " << bad.dump();
    } catch (const sim::FieldError& e) {
      EXPECT_EQ(e.field(), "vane_position");
    }
  }
}

}  // namespace

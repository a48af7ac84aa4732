// The addressable switch played from the master's side: matches flip it, the
// alarm search sees it while it is on, and read slots after a search along its
// number return the level on its output.

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "sim/chips/addr_switch.h"
#include "sim/chips/registry.h"
#include "sim/fields.h"
#include "support/bus_master.h"

namespace {

const sim::Rom SWITCH_A = sim::make_rom(0x05, 0x1234);
const sim::Rom SWITCH_B = sim::make_rom(0x05, 0x1235);  // shares all but the lowest serial bit

TEST(SimAddrSwitch, EachMatchFlipsAndTheAlarmSearchFollows) {
  test::BusMaster m;
  auto& sw = m.add<sim::AddrSwitch>(SWITCH_A);
  EXPECT_FALSE(m.search_along(SWITCH_A, true));
  for (bool want : {true, false, true}) {
    ASSERT_TRUE(m.select(SWITCH_A));
    EXPECT_EQ(sw.active(), want);
    EXPECT_EQ(m.search_along(SWITCH_A, true), want);
    // A plain search reaches it either way and does not flip it.
    EXPECT_TRUE(m.search_along(SWITCH_A, false));
    EXPECT_EQ(sw.active(), want);
  }
}

TEST(SimAddrSwitch, OnlyAMatchForItsOwnNumberFlipsIt) {
  test::BusMaster m;
  auto& a = m.add<sim::AddrSwitch>(SWITCH_A);
  auto& b = m.add<sim::AddrSwitch>(SWITCH_B);
  ASSERT_TRUE(m.select(SWITCH_B));
  EXPECT_FALSE(a.active());
  EXPECT_TRUE(b.active());
  // Skip ROM selects every device but is not a match.
  m.reset();
  m.byte(0xCC);
  EXPECT_FALSE(a.active());
  EXPECT_TRUE(b.active());
  // The alarm search separates them although they share 55 bits.
  EXPECT_FALSE(m.search_along(SWITCH_A, true));
  EXPECT_TRUE(m.search_along(SWITCH_B, true));
}

TEST(SimAddrSwitch, ReadSlotsAfterASearchReturnTheSensedLevel) {
  struct Case {
    const char* name;
    bool active;
    bool line_high;
    std::uint8_t level;
  };
  const Case cases[] = {
      {"off, pulled up", false, true, 0xFF},
      {"off, held low outside", false, false, 0x00},
      {"on: the transistor holds it low", true, true, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::BusMaster m;
    auto& sw = m.add<sim::AddrSwitch>(SWITCH_A);
    m.add<sim::AddrSwitch>(SWITCH_B);
    sw.set_active(c.active);
    sw.set_line_high(c.line_high);
    ASSERT_TRUE(m.search_along(SWITCH_A, false));
    EXPECT_EQ(m.byte(0xFF), c.level);
    EXPECT_EQ(m.byte(0xFF), c.level);
    EXPECT_EQ(sw.active(), c.active);
  }
}

TEST(SimAddrSwitch, AMatchFlipsThenReadSlotsReturnTheNewLevel) {
  test::BusMaster m;
  auto& sw = m.add<sim::AddrSwitch>(SWITCH_A);
  for (std::uint8_t level : {0x00, 0xFF, 0x00}) {  // on, off, on again
    ASSERT_TRUE(m.select(SWITCH_A));
    EXPECT_EQ(m.byte(0xFF), level);
    EXPECT_EQ(m.byte(0xFF), level);
  }
  EXPECT_TRUE(sw.active());
}

// Other hosts probe the bus with skip ROM (a coupler probe: CC 66 FF) or read
// ROM; the switch has no function commands and must not disturb them.
TEST(SimAddrSwitch, SilentAfterSkipRomAndReadRom) {
  struct Case {
    const char* name;
    bool active;
    bool line_high;
  };
  const Case cases[] = {
      {"on", true, true}, {"off, held low outside", false, false}, {"off, pulled up", false, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    test::BusMaster m;
    auto& sw = m.add<sim::AddrSwitch>(SWITCH_A);
    sw.set_active(c.active);
    sw.set_line_high(c.line_high);
    ASSERT_NE(m.reset(), sim::Presence::none);
    const std::vector<std::uint8_t> probe = {0xCC, 0x66, 0xFF, 0xFF};
    EXPECT_EQ(m.write(probe), probe);
    // Read ROM: the number, then nothing.
    ASSERT_NE(m.reset(), sim::Presence::none);
    m.byte(0x33);
    const auto number = m.read(8);
    EXPECT_EQ(std::vector<std::uint8_t>(SWITCH_A.begin(), SWITCH_A.end()), number);
    EXPECT_EQ(m.read(2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
    EXPECT_EQ(sw.active(), c.active) << "neither flips it";
    // A search along its number still reads the level afterwards.
    ASSERT_TRUE(m.search_along(SWITCH_A, false));
    EXPECT_EQ(m.byte(0xFF), sw.sensed_level() ? 0xFF : 0x00);
  }
}

TEST(SimAddrSwitch, ScenarioFields) {
  const auto entry_json = nlohmann::json::parse(R"({"family": 5, "active": true, "line": "low"})");
  auto device = sim::make_device({SWITCH_A, entry_json});
  auto* sw = dynamic_cast<sim::AddrSwitch*>(device.get());
  ASSERT_NE(sw, nullptr);
  EXPECT_TRUE(sw->active());
  EXPECT_TRUE(sw->alarming());
  sw->set_active(false);
  EXPECT_FALSE(sw->sensed_level());

  const struct {
    const char* json;
    const char* field;
  } bad[] = {{R"({"line": "floating"})", "line"}, {R"({"active": 1, "colour": "red"})", "colour"}};
  for (const auto& b : bad) {
    const auto j = nlohmann::json::parse(b.json);
    try {
      sim::make_device({SWITCH_A, j});
      ADD_FAILURE() << b.json << " was accepted";
    } catch (const sim::FieldError& e) {
      EXPECT_EQ(e.field(), b.field);
    }
  }
}

}  // namespace

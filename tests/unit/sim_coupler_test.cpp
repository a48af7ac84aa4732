// The branch coupler played from the master's side: the five commands and their
// confirmations, branches that are on the bus only while switched on, empty
// branches, the branch search of the driver, and the status byte.

#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <nlohmann/json.hpp>

#include "sim/chips/coupler.h"
#include "sim/chips/registry.h"
#include "sim/chips/rom_only.h"
#include "support/bus_master.h"

namespace {

const sim::Rom COUPLER = sim::make_rom(0x1F, 0x10);
const sim::Rom TRUNK = sim::make_rom(0x10, 0x01);
const sim::Rom MAIN_1 = sim::make_rom(0x10, 0x21);
const sim::Rom MAIN_2 = sim::make_rom(0x10, 0x22);
const sim::Rom MAIN_3 = sim::make_rom(0x26, 0x23);
const sim::Rom AUX_1 = sim::make_rom(0x12, 0x31);

struct Rig {
  test::BusMaster m;
  sim::Coupler* coupler = nullptr;

  explicit Rig(bool aux_devices = true) {
    m.add<sim::RomOnlyDevice>(TRUNK);
    coupler = &m.add<sim::Coupler>(COUPLER);
    for (const auto& rom : {MAIN_1, MAIN_2, MAIN_3})
      m.add_to<sim::RomOnlyDevice>(coupler->main_bus(), rom);
    if (aux_devices) m.add_to<sim::RomOnlyDevice>(coupler->aux_bus(), AUX_1);
  }

  // Reset, match the coupler, send the command (and control byte), read n bytes.
  std::vector<std::uint8_t> command(std::vector<std::uint8_t> bytes, std::size_t reads) {
    EXPECT_TRUE(m.select(COUPLER));
    m.write(bytes);
    return m.read(reads);
  }
};

TEST(SimCoupler, CommandsAnswerWithTheirConfirmations) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> sent;
    std::size_t reads;
    bool aux_devices;
    std::vector<std::uint8_t> answer;
  };
  const Case cases[] = {
      {"all lines off", {0x66}, 1, true, {0x66}},
      {"all lines off, read on", {0x66}, 3, true, {0x66, 0x66, 0x66}},
      {"direct on main", {0xA5}, 1, true, {0xA5}},
      {"direct on main, read on", {0xA5}, 3, true, {0xA5, 0xA5, 0xA5}},
      {"smart on main: stimulus, presence, confirmation", {0xCC}, 3, true, {0xFF, 0x00, 0xCC}},
      {"smart on aux", {0x33}, 3, true, {0xFF, 0x00, 0x33}},
      {"smart on an empty aux branch", {0x33}, 3, false, {0xFF, 0xFF, 0x33}},
      {"status: both off, repeated", {0x5A, 0x00}, 2, true, {0x05, 0x05}},
      {"status, manual mode with the output on", {0x5A, 0xA0}, 2, true, {0xC5, 0xC5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.aux_devices);
    EXPECT_EQ(rig.command(c.sent, c.reads), c.answer);
  }
}

TEST(SimCoupler, UnknownCommandGetsNoAnswer) {
  Rig rig;
  EXPECT_EQ(rig.command({0x12}, 2), (std::vector<std::uint8_t>{0xFF, 0xFF}));
  EXPECT_FALSE(rig.coupler->main_on());
  EXPECT_FALSE(rig.coupler->aux_on());
}

TEST(SimCoupler, BranchDevicesAreOnTheBusOnlyWhileTheirBranchIsOn) {
  Rig rig;
  EXPECT_FALSE(rig.m.search_along(MAIN_1, false));
  EXPECT_FALSE(rig.m.search_along(AUX_1, false));
  EXPECT_TRUE(rig.m.search_along(TRUNK, false));

  rig.command({0xCC}, 3);
  EXPECT_TRUE(rig.coupler->main_on());
  EXPECT_TRUE(rig.m.search_along(MAIN_2, false));
  EXPECT_TRUE(rig.m.select(MAIN_3));  // ordinary addressing through the branch
  EXPECT_FALSE(rig.m.search_along(AUX_1, false));
  EXPECT_TRUE(rig.m.search_along(TRUNK, false));

  // Only one branch at a time: aux on switches main off.
  rig.command({0x33}, 3);
  EXPECT_FALSE(rig.coupler->main_on());
  EXPECT_TRUE(rig.m.search_along(AUX_1, false));
  EXPECT_FALSE(rig.m.search_along(MAIN_1, false));

  rig.command({0x66}, 1);
  EXPECT_FALSE(rig.m.search_along(AUX_1, false));
  EXPECT_FALSE(rig.m.search_along(MAIN_1, false));
  EXPECT_EQ(rig.m.search_all().size(), 2u);  // the trunk device and the coupler
}

// The driver's branch search: a smart-on before the first pass, direct on main
// (or smart on aux) before each further pass, every pass without a reset.
TEST(SimCoupler, BranchSearchFindsEveryDeviceOfTheBranchOnly) {
  struct Case {
    const char* name;
    std::uint8_t first, further;
    bool aux_devices;
    std::vector<sim::Rom> want;
  };
  const Case cases[] = {
      {"main", 0xCC, 0xA5, true, {MAIN_1, MAIN_2, MAIN_3}},
      {"aux", 0x33, 0x33, true, {AUX_1}},
      {"empty aux", 0x33, 0x33, false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig(c.aux_devices);
    bool first = true;
    bool empty = false;
    auto found = rig.m.search_all(
        [&] {
          const std::uint8_t cmd = first ? c.first : c.further;
          const auto answer = rig.command({cmd}, 3);
          if (answer.back() != cmd) return false;
          if (first && answer[1] == 0xFF) empty = true;
          first = false;
          return !empty;
        },
        false);
    std::vector<sim::Rom> want = c.want;
    std::sort(found.begin(), found.end());
    std::sort(want.begin(), want.end());
    EXPECT_EQ(found, want);
    EXPECT_EQ(empty, c.want.empty());
  }
}

TEST(SimCoupler, StatusByteFollowsBranchesAndEvents) {
  Rig rig;
  EXPECT_EQ(rig.command({0x5A, 0x00}, 1)[0], 0x05);  // both inactive, both low
  rig.command({0xA5}, 1);
  rig.m.reset();  // the master takes the line back: main closes
  EXPECT_TRUE(rig.coupler->main_on());
  EXPECT_EQ(rig.command({0x5A, 0x00}, 1)[0], 0x05 ^ 0x01 ^ 0x02);  // main active and high
  rig.command({0x33}, 3);
  EXPECT_EQ(rig.command({0x5A, 0x00}, 1)[0], 0x01 | 0x08);  // aux active and high, main off

  // A device arriving on the switched-off main branch is an event on main (bit 4).
  auto* arriving = rig.coupler->main_bus().find(MAIN_2);
  arriving->set_present(false);
  rig.m.wait(std::chrono::milliseconds(1));
  arriving->set_present(true);
  rig.m.wait(std::chrono::milliseconds(1));
  EXPECT_EQ(rig.command({0x5A, 0x00}, 1)[0] & 0x30, 0x10);
  // The control byte does not clear it (other hosts write 0x00 or 0x18 and
  // the like); all lines off does.
  EXPECT_EQ(rig.command({0x5A, 0x18}, 1)[0] & 0x30, 0x10);
  rig.coupler->set_event(sim::Coupler::AUX, true);
  EXPECT_EQ(rig.command({0x5A, 0x00}, 2), (std::vector<std::uint8_t>{0x39, 0x39}));
  EXPECT_EQ(rig.command({0x66}, 1)[0], 0x66);
  EXPECT_EQ(rig.command({0x5A, 0x00}, 1)[0], 0x05);
}

// The control byte of 0x5A: bits 0-2 ignored, bits 3-4 both 0 or nothing
// changes, bit 5 mode, bit 6 the association (auto), bit 7 the output (manual).
// Status bits 7-6: manual, then the output on (manual) or associated with aux.
TEST(SimCoupler, StatusControlByteSetsModeAssociationAndOutput) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> controls;  // written in turn, each with its own 0x5A
    std::uint8_t want;                   // status bits 7-6 after the last
  };
  const Case cases[] = {
      {"auto, main", {0x00}, 0x00},
      {"auto, aux", {0x40}, 0x40},
      {"auto: bit 7 is not looked at", {0x80}, 0x00},
      {"manual, output off", {0x20}, 0x80},
      {"manual, output on", {0xA0}, 0xC0},
      {"manual: bit 6 is not shown", {0x60}, 0x80},
      {"bits 0-2 ignored", {0xA7}, 0xC0},
      {"bit 3 set: no change", {0xA0, 0x08}, 0xC0},
      {"bit 4 set: no change", {0x40, 0x30}, 0x40},
      {"bits 3-4 set: no change from power-up", {0xF8}, 0x00},
      {"back to auto keeps the association written", {0x40, 0xA0, 0x40}, 0x40},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    std::uint8_t status = 0;
    for (std::uint8_t control : c.controls) {
      const auto answer = rig.command({0x5A, control}, 2);
      EXPECT_EQ(answer[0], answer[1]) << "the status repeats";
      status = answer[0];
    }
    EXPECT_EQ(status & 0xC0, c.want);
    EXPECT_EQ(status & 0x3F, 0x05) << "both lines inactive and low, no event";
    EXPECT_EQ(rig.coupler->status(), status);
  }
}

TEST(SimCoupler, ScenarioStartsWithTheBranchItNames) {
  const auto j = nlohmann::json::parse(R"({"on": "aux", "control": 128})");
  auto device = sim::make_device({COUPLER, j});
  auto* coupler = dynamic_cast<sim::Coupler*>(device.get());
  ASSERT_NE(coupler, nullptr);
  EXPECT_TRUE(coupler->aux_on());
  EXPECT_FALSE(coupler->main_on());
  EXPECT_EQ(coupler->status(), 0x80 | 0x08 | 0x01);
  const auto bad = nlohmann::json::parse(R"({"on": "both"})");
  EXPECT_THROW(sim::make_device({COUPLER, bad}), std::runtime_error);
}

}  // namespace

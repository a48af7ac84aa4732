// The example scenarios for the addressable switch, coupler, humidity, SHA-1
// EEPROM and memory programs load and hold the chips and states they promise.

#include <gtest/gtest.h>

#include <string>

#include "sim/chips/addr_switch.h"
#include "sim/chips/battery_monitor.h"
#include "sim/chips/coupler.h"
#include "sim/chips/eeprom.h"
#include "sim/chips/eprom.h"
#include "sim/chips/sha_eeprom.h"
#include "sim/scenario.h"

namespace {

// Each test loads example scenarios by file name, collects the chips of one class from the bus and
// compares their number and start-up state with what the programs expect. A failed load is
// reported here but does not stop the test, so tests that index into the collected chips assert
// the count first.
sim::Scenario load(const char* file) {
  sim::Scenario scenario;
  std::string error;
  EXPECT_TRUE(
      sim::load_scenario_file(std::string(TESSEL_EXAMPLES_DIR) + "/" + file, scenario, error))
      << error;
  return scenario;
}

// The result holds plain pointers to the bus's devices, so use it only while the scenario lives.
// The dynamic_cast also accepts classes derived from Chip.
template <class Chip>
std::vector<Chip*> all(const sim::Bus& bus) {
  std::vector<Chip*> out;
  bus.for_each([&](sim::Device& d) {
    if (auto* c = dynamic_cast<Chip*>(&d)) out.push_back(c);
  });
  return out;
}

TEST(SimChipExamples, AddressableSwitches) {
  const auto s = load("addr_switch_test.json");
  const auto switches = all<sim::AddrSwitch>(*s.bus);
  ASSERT_EQ(switches.size(), 2u);
  // The order in which the bus visits its devices matters here: the inactive switch has to come
  // first.
  EXPECT_FALSE(switches[0]->active());
  EXPECT_TRUE(switches[1]->active());
}

TEST(SimChipExamples, Couplers) {
  struct Case {
    const char* file;
    std::size_t main, aux;
  };
  // The second file differs only in expecting nothing on the auxiliary branch. Both must start
  // with the two branches off.
  for (const Case& c : {Case{"coupler_test.json", 2, 1}, Case{"coupler_empty_branch.json", 2, 0}}) {
    SCOPED_TRACE(c.file);
    const auto s = load(c.file);
    const auto couplers = all<sim::Coupler>(*s.bus);
    ASSERT_EQ(couplers.size(), 1u);
    EXPECT_EQ(couplers[0]->main_bus().devices().size(), c.main);
    EXPECT_EQ(couplers[0]->aux_bus().devices().size(), c.aux);
    EXPECT_FALSE(couplers[0]->main_on());
    EXPECT_FALSE(couplers[0]->aux_on());
  }
}

TEST(SimChipExamples, HumiditySensors) {
  const auto s = load("humidity_test.json");
  EXPECT_EQ(all<sim::BatteryMonitor>(*s.bus).size(), 2u);
  // The humidity has to change over time, so a scenario with one constant value fails here.
  EXPECT_NE(s.context->environment.humidity_at(std::chrono::seconds(150)),
            s.context->environment.humidity_at(std::chrono::seconds(0)));
}

TEST(SimChipExamples, ShaEepromStartUpVariants) {
  struct Case {
    const char* file;
    bool secret, pages, page0;
  };
  // No file sets both the pages lock and the page 0 lock.
  const Case cases[] = {
      {"sha_eeprom_test.json", false, false, false},
      {"sha_eeprom_page0_protected.json", false, false, true},
      {"sha_eeprom_secret_protected.json", true, false, false},
      {"sha_eeprom_secret_page0_protected.json", true, false, true},
      {"sha_eeprom_secret_pages_protected.json", true, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const auto s = load(c.file);
    const auto chips = all<sim::ShaEeprom>(*s.bus);
    ASSERT_EQ(chips.size(), 1u);
    const auto& memory = chips[0]->memory();
    EXPECT_EQ(memory.secret_locked(), c.secret);
    EXPECT_EQ(memory.activated(sim::ShaEepromMemory::PAGES_LOCK), c.pages);
    EXPECT_EQ(memory.activated(sim::ShaEepromMemory::PAGE0_LOCK), c.page0);
  }
}

TEST(SimChipExamples, MemoryChips) {
  const auto s = load("memory.json");
  EXPECT_TRUE(s.program_voltage);
  EXPECT_EQ(all<sim::Eeprom>(*s.bus).size(), 1u);
  const auto eproms = all<sim::Eprom>(*s.bus);
  ASSERT_EQ(eproms.size(), 2u);
  // Only a difference is required, so it does not matter which of the two the bus visits first.
  EXPECT_NE(eproms[0]->crc16_replies(), eproms[1]->crc16_replies());
}

}  // namespace

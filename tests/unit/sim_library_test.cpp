// The real library on the simulator's pty, in one process: the two sides are
// written independently (the library from the host's view, the simulator from the
// hardware's), so each exchange here checks both.

#include <gtest/gtest.h>

#include <thread>

#include "link/adapter.h"
#include "link/block.h"
#include "link/bus.h"
#include "sim/chips/rom_only.h"
#include "sim/simulator.h"
#include "support/attached_adapter.h"

namespace {

using namespace std::chrono_literals;
using test_support::drain_errors;

// The tests all attach at this one number, which also indexes the library's per-port arrays such
// as adapter_mode and adapter_level, so one test has to detach before the next attaches.
constexpr PortNumber PORT = 3;

// Ties one simulator to one attached port for the length of a test. When the simulator does not
// start or the attach fails, attached stays false, so a test must assert it before using sim or
// the port.
struct OnSimulator {
  std::unique_ptr<sim::Simulator> sim;
  bool attached = false;

  explicit OnSimulator(const char* json, sim::Timing timing = sim::Timing::fast) {
    std::string error;
    sim::Options options;
    options.timing = timing;
    sim = sim::Simulator::start(json, options, error);
    EXPECT_TRUE(sim) << error;
    // EXPECT_TRUE does not stop the constructor, so this return keeps a null sim from being
    // dereferenced below.
    if (!sim) return;
    // Errors left by earlier work are dropped here, so the exact error lists compared later hold
    // just what this test caused.
    drain_errors();
    attached = port_attach(PORT, sim->slave_path().c_str()) == 1;
  }
  ~OnSimulator() {
    // The destructor body runs before the sim member is destroyed, so the port is detached while
    // the simulator still exists.
    if (attached) port_detach(PORT);
    drain_errors();
  }
};

// Only b is overdrive capable. Its family and serial must stay equal to the make_rom(0x33, 0x20)
// calls in the tests, which address it by number.
const char* const TWO = R"({"devices": [
    {"name": "a", "family": "0x01", "serial": "0x000000000010"},
    {"name": "b", "family": "0x33", "serial": "0x000000000020", "overdrive": true}]})";

TEST(SimWithLibrary, AttachResetAndBlocks) {
  for (sim::Timing timing : {sim::Timing::fast, sim::Timing::real}) {
    SCOPED_TRACE(timing == sim::Timing::fast ? "fast" : "real");
    OnSimulator on(TWO, timing);
    ASSERT_TRUE(on.attached) << "errors: " << ::testing::PrintToString(drain_errors());
    EXPECT_EQ(adapter_mode[PORT], MODE_COMMAND);
    EXPECT_EQ(on.sim->counters().breaks, 1u) << "detection after the break of port_attach";
    EXPECT_EQ(bus_reset(PORT), 1);
    EXPECT_EQ(pulse_capable[PORT], 0);

    const sim::Rom b = sim::make_rom(0x33, 0x20);
    std::uint8_t block[9] = {0x55};
    std::copy(b.begin(), b.end(), block + 1);
    ASSERT_EQ(bus_exchange_block(PORT, 1, block, 9), 1);
    // The block is overwritten with what the bus returned. These bytes are all written, not read
    // slots, so they must come back unchanged.
    EXPECT_EQ(block[0], 0x55);
    EXPECT_TRUE(std::equal(b.begin(), b.end(), block + 1));
    {
      // The lock is held just for this scope, while the devices' state is read, and is released
      // before the next library call, which needs the simulator to answer.
      auto hold = on.sim->lock();
      EXPECT_TRUE(on.sim->find("b")->selected());
      EXPECT_FALSE(on.sim->find("a")->selected());
    }
    // A block with 0xE3 in it is doubled by the library and read back once.
    std::uint8_t data[3] = {0x55, 0xE3, 0xFF};
    ASSERT_EQ(bus_exchange_block(PORT, 0, data, 3), 1);
    EXPECT_EQ(data[1], 0xE3);
    EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{});
  }
}

TEST(SimWithLibrary, EmptyBusResetFails) {
  OnSimulator on(R"({"devices": []})");
  ASSERT_TRUE(on.attached);
  EXPECT_EQ(bus_reset(PORT), 0);
  // Exactly one error is expected, so the re-detection after the failed reset must add none of its
  // own.
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{2});
  // Re-detection put everything back; the next operation works.
  std::uint8_t b = 0xFF;
  EXPECT_EQ(bus_exchange_block(PORT, 0, &b, 1), 1);
  EXPECT_EQ(b, 0xFF);
}

TEST(SimWithLibrary, OverdriveSelection) {
  OnSimulator on(TWO);
  ASSERT_TRUE(on.attached);
  const sim::Rom b = sim::make_rom(0x33, 0x20);
  EXPECT_EQ(bus_reset(PORT), 1);
  // The command byte goes out at normal speed and the eight ROM bytes at overdrive, so the speed
  // change has to sit between the two.
  EXPECT_EQ(bus_send_byte(PORT, 0x69), 1);
  EXPECT_EQ(bus_set_speed(PORT, 1), 1);
  EXPECT_EQ(adapter_baud[PORT], BAUD_115200);
  std::uint8_t rom[8];
  std::copy(b.begin(), b.end(), rom);
  ASSERT_EQ(bus_exchange_block(PORT, 0, rom, 8), 1);
  EXPECT_TRUE(std::equal(b.begin(), b.end(), rom));
  {
    auto hold = on.sim->lock();
    EXPECT_EQ(on.sim->adapter().bit_rate(), 115200);
    EXPECT_EQ(on.sim->adapter().speed(), sim::Speed::overdrive);
    EXPECT_EQ(on.sim->find("b")->speed(), sim::Speed::overdrive);
    EXPECT_TRUE(on.sim->find("b")->selected());
  }
  // At overdrive only the overdrive device answers; back at normal speed, both.
  EXPECT_EQ(bus_reset(PORT), 1);
  // The 0 expected here is the normal speed now in force, not a failure; the call for overdrive
  // gives 1 in the same way.
  EXPECT_EQ(bus_set_speed(PORT, 0), 0);
  // A reset at normal speed is what brings b back from overdrive, so b's speed is checked after
  // it.
  EXPECT_EQ(bus_reset(PORT), 1);
  {
    auto hold = on.sim->lock();
    EXPECT_EQ(on.sim->adapter().bit_rate(), 9600);
    EXPECT_EQ(on.sim->find("b")->speed(), sim::Speed::normal);
  }
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{});
}

TEST(SimWithLibrary, PowerLevelsAndPulses) {
  struct Case {
    const char* name;
    const char* json;
    // Serves both as the expected capability flag and as the expected result of the program pulse.
    std::int16_t pulse;
  };
  const Case cases[] = {
      {"no program voltage", R"({"devices": [{"family": 1, "serial": 1}]})", 0},
      {"program voltage", R"({"adapter": {"program_voltage": true},
                             "devices": [{"family": 1, "serial": 1}]})",
       1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnSimulator on(c.json);
    ASSERT_TRUE(on.attached);
    EXPECT_EQ(bus_reset(PORT), 1);
    EXPECT_EQ(pulse_capable[PORT], c.pulse);
    EXPECT_EQ(bus_pulse_program(PORT), c.pulse);
    EXPECT_EQ(bus_set_level(PORT, LEVEL_PROGRAM), c.pulse ? LEVEL_PROGRAM : 0);
    EXPECT_EQ(bus_set_level(PORT, LEVEL_NORMAL), LEVEL_NORMAL);

    // The strong pull-up is expected to be on when this returns, and it is ended by the explicit
    // level call further down.
    EXPECT_EQ(bus_send_byte_powered(PORT, 0x44), 1);
    {
      auto hold = on.sim->lock();
      EXPECT_EQ(on.sim->adapter().level(), sim::Power::strong_pullup);
    }
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(bus_set_level(PORT, LEVEL_NORMAL), LEVEL_NORMAL);
    {
      auto hold = on.sim->lock();
      EXPECT_EQ(on.sim->adapter().level(), sim::Power::normal);
    }
    EXPECT_EQ(bus_set_level(PORT, LEVEL_STRONG_PULLUP), LEVEL_STRONG_PULLUP);
    // The next byte exchange ends the pull-up itself first.
    EXPECT_EQ(bus_exchange_byte(PORT, 0xFF), 0xFF);
    EXPECT_EQ(adapter_level[PORT], LEVEL_NORMAL);
    EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{});
  }
}

TEST(SimWithLibrary, ASilentSpellIsSurvived) {
  OnSimulator on(TWO);
  ASSERT_TRUE(on.attached);
  {
    auto hold = on.sim->lock();
    // A default-built window is in force at once and lasts until the list is cleared below.
    on.sim->faults().silent.push_back(sim::Window{});
  }
  EXPECT_EQ(bus_reset(PORT), 0);
  const std::vector<ErrorCode> errors = drain_errors();
  // Asserted first because back() on an empty vector is undefined.
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(errors.back(), 10) << "the reset's own code, below the re-detection's";
  {
    auto hold = on.sim->lock();
    on.sim->faults().silent.clear();
  }
  // The adapter never saw the break; the next failure's re-detection finds it.
  ASSERT_EQ(adapter_configure(PORT), 1);
  EXPECT_EQ(bus_reset(PORT), 1);
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{});
}

}  // namespace

// The counter driver against the simulated KT551 on a pty.

#include <gtest/gtest.h>

#include <cstdint>

#include "devices/counter.h"
#include "net/search.h"
#include "serial/timer.h"
#include "sim/chips/counter.h"
#include "support/roms.h"
#include "support/simulated_bus.h"

namespace {

using test_support::Glitching;
using test_support::rom_of;
using test_support::SimulatedBus;

constexpr PortNumber PORT = 0;
// COUNTER is the device under test. OTHER only has to answer a bus reset once COUNTER has been
// taken away.
const RomNumber COUNTER = rom_of(0x1D, 0x0000A1B2C3D4);
const RomNumber OTHER = rom_of(0x10, 0x000000000077);
// Put into the output before a fetch. It equals none of the counts set in these tests, so finding
// it afterwards proves that nothing was stored.
constexpr std::uint32_t UNTOUCHED = 0xDEADBEEF;

class CounterDriver : public ::testing::Test {
protected:
    CounterDriver() : bus(make_scenario(), PORT) {}

    // Runs while bus is being constructed and stores a pointer to the chip it adds. The tests use
    // that pointer after the scenario has been handed to the bus, so the chip has to stay at the
    // same address.
    sim::Scenario make_scenario() {
        sim::Scenario scenario;
        chip = &test_support::add_chip<Glitching<sim::Counter>>(scenario, COUNTER);
        // With the anemometer on, the count would move with the wind and the exact comparisons
        // below could not hold.
        chip->set_anemometer(false);
        test_support::add_chip<sim::Counter>(scenario, OTHER);
        return scenario;
    }

    // All four pages change under one hold of the simulator's lock, so no reading falls between
    // two of them.
    void set_counts(std::uint32_t p12, std::uint32_t p13, std::uint32_t p14, std::uint32_t p15) {
        auto hold = bus.sim().lock();
        chip->set_count(12, p12);
        chip->set_count(13, p13);
        chip->set_count(14, p14);
        chip->set_count(15, p15);
    }

    // Must stay declared before bus: members are initialised in this order, and building bus
    // assigns chip. Declared after it, the nullptr here would overwrite that pointer.
    Glitching<sim::Counter>* chip = nullptr;
    SimulatedBus bus;
};

TEST_F(CounterDriver, ReadsTheCounterOfTheRequestedPage) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    struct Case {
        const char* name;
        std::uint16_t page;
        std::uint32_t want;
    };
    // Each page holds a different count, so a wrong address shows as a wrong value.
    set_counts(0x01020304, 0x0000FFFF, 0x80000000, 16);
    // The count travels low byte first, so 16 arrives as 10 00 00 00. Page 12 has four different
    // bytes, which exposes a swapped order.
    const Case cases[] = {{"page 15 (10 00 00 00)", 15, 16},
                          {"page 12", 12, 0x01020304},
                          {"page 13", 13, 0x0000FFFF},
                          {"page 14, top bit", 14, 0x80000000}};
    for (const auto& c : cases) {
        std::uint32_t count = UNTOUCHED;
        EXPECT_EQ(counter_fetch(PORT, COUNTER, c.page, count), 1) << c.name;
        EXPECT_EQ(count, c.want) << c.name;
    }
    // All 32 bits set must come back as 4294967295, neither cut short nor taken as an error value.
    set_counts(0, 0, 0, 0xFFFFFFFF);
    std::uint32_t count = 0;
    EXPECT_EQ(counter_fetch(PORT, COUNTER, 15, count), 1);
    EXPECT_EQ(count, 4294967295u);
    RomNumber current{};
    rom_number(PORT, current, ROM_GET);
    EXPECT_EQ(current, COUNTER);
    EXPECT_TRUE(test_support::take_errors().empty());
}

TEST_F(CounterDriver, FollowsTheAnemometer) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    {
        auto hold = bus.sim().lock();
        bus.sim().context().environment.wind_speed = sim::Signal(20.0);
        chip->set_anemometer(true);
    }
    std::uint32_t first = 0;
    std::uint32_t second = 0;
    ASSERT_EQ(counter_fetch(PORT, COUNTER, 15, first), 1);
    timer_delay(250);
    ASSERT_EQ(counter_fetch(PORT, COUNTER, 15, second), 1);
    // 20 mph is 40 counts a second: about 10 in a quarter second.
    EXPECT_GE(second - first, 8u);
    // The difference is unsigned, so a count running backwards would become huge and fail here. At
    // 40 a second, 13 counts allow about 325 ms between the readings.
    EXPECT_LE(second - first, 13u);
}

TEST_F(CounterDriver, DamagedReplyFailsTheCrcAndLeavesTheCountUnchanged) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    set_counts(0, 0, 0, 0xFFFFFFFF);
    // After the selection: command and address (slots 0-23), the memory byte (24-31),
    // the counter (32-63), four zero bytes (64-95), the CRC16 (96-111).
    struct Case {
        const char* name;
        int slot;
    };
    // Bits go out lowest first, so the 32 counter bits fill slots 32 to 63 and these two cases
    // damage its first and last bit.
    const Case cases[] = {{"lowest counter bit", 32}, {"highest counter bit", 63}};
    for (const auto& c : cases) {
        {
            auto hold = bus.sim().lock();
            chip->clear_glitches();
            chip->glitch(1, c.slot);
        }
        std::uint32_t count = UNTOUCHED;
        EXPECT_EQ(counter_fetch(PORT, COUNTER, 15, count), 0) << c.name;
        EXPECT_EQ(count, UNTOUCHED) << c.name;
        {
            auto hold = bus.sim().lock();
            chip->clear_glitches();
        }
        // The next reading is good again.
        EXPECT_EQ(counter_fetch(PORT, COUNTER, 15, count), 1) << c.name;
        EXPECT_EQ(count, 0xFFFFFFFFu) << c.name;
    }
    auto hold = bus.sim().lock();
    // One flip per case. The total has to survive clear_glitches(), and it proves that both
    // failures came from real damage.
    EXPECT_EQ(chip->glitches(), 2);
}

TEST_F(CounterDriver, AbsentCounterFailsWithTheSelectionError) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    // Both devices have to go: with OTHER still present, something would answer the reset.
    bus.set_present(COUNTER, false);
    bus.set_present(OTHER, false);
    std::uint32_t count = UNTOUCHED;
    EXPECT_EQ(counter_fetch(PORT, COUNTER, 15, count), 0);
    EXPECT_EQ(count, UNTOUCHED);
    const auto errors = test_support::take_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), 1);  // no device found, from the selection
}

TEST_F(CounterDriver, OtherDeviceAnsweringDoesNotCount) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    // The counter left; another device still answers the reset.
    bus.set_present(COUNTER, false);
    std::uint32_t count = UNTOUCHED;
    // OTHER answers the reset, so a presence pulse alone must not pass for the counter having been
    // selected.
    EXPECT_EQ(counter_fetch(PORT, COUNTER, 15, count), 0);
    EXPECT_EQ(count, UNTOUCHED);
}

}  // namespace

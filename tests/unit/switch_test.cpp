// The dual switch driver against the simulated KT773 on a pty: status bytes, channel
// state, its description, glitches and absence.

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>

#include "devices/switch.h"
#include "net/search.h"
#include "sim/chips/dual_switch.h"
#include "support/roms.h"
#include "support/simulated_bus.h"

namespace {

using test_support::Glitching;
using test_support::rom_of;
using test_support::SimulatedBus;

// Runs the switch driver's apply, query and describe calls and compares what they return with the
// state of simulated chips on one bus. The fixture puts a two-channel and a one-channel switch on
// the port and keeps pointers to both, so a test can act through the driver and then look inside
// the chip under the simulation lock. Apply is given the number of its switch, but query takes
// only a port and works on the port's current number, so tests set that number first. The describe
// tests need no bus: they turn info bytes into text.
constexpr PortNumber PORT = 0;
const RomNumber TWO_CHANNELS = rom_of(0x12, 0x000000000773);
const RomNumber ONE_CHANNEL = rom_of(0x12, 0x000000000774);

using Switch = Glitching<sim::DualSwitch>;

class SwitchDriver : public ::testing::Test {
protected:
    SwitchDriver() : bus(make_scenario(), PORT) {}

    // Runs while bus is being constructed and fills both chip pointers as a side effect. The
    // pointers are used long after the scenario has been handed to the bus, so the chips must keep
    // their addresses through that move.
    sim::Scenario make_scenario() {
        sim::Scenario scenario;
        two = &test_support::add_chip<Switch>(scenario, TWO_CHANNELS, 2, true);
        one = &test_support::add_chip<Switch>(scenario, ONE_CHANNEL, 1, false);
        return scenario;
    }

    // Works on a copy because rom_number takes a variable that it can also fill, as the ROM_GET
    // calls do, while the numbers here are constants.
    void make_current(const RomNumber& rom) {
        RomNumber copy = rom;
        rom_number(PORT, copy, ROM_SET);
    }

    // Replaces all earlier glitches by one per slot from `from` to `to`, both included, in the
    // first selection that follows. Slots count bits from the start of that exchange, eight to a
    // byte, so byte 4 is slots 32-39.
    void glitch_slots(Switch* chip, int from, int to) {
        auto hold = bus.sim().lock();
        chip->clear_glitches();
        for (int slot = from; slot <= to; ++slot) chip->glitch(1, slot);
    }

    Switch* two = nullptr;
    Switch* one = nullptr;
    // Must stay declared after the two pointers. Members are initialized in order of declaration,
    // so with bus first their nullptr initializers would run after make_scenario() and wipe the
    // addresses it stored.
    SimulatedBus bus;
};

// Channel B comes first, as in the expected tables. Both parameters are bool, so swapped arguments
// would compile unnoticed.
switch_settings settings(bool b_on, bool a_on) {
    switch_settings s;
    s.channel_b_on = b_on ? 1 : 0;
    s.channel_a_on = a_on ? 1 : 0;
    return s;
}

TEST_F(SwitchDriver, ApplyWritesTheStatusByteOfTheSettings) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    struct Case {
        bool b_on, a_on;
        std::uint8_t status;
    };
    // A set bit means off: bit 6 for channel B, bit 5 for channel A, with bits 0-4 set throughout.
    // B on and A off gives 0x1F + 0x20 = 0x3F.
    const Case cases[] = {{true, false, 0x3F}, {false, false, 0x7F}, {true, true, 0x1F},
                          {false, true, 0x5F}};
    for (const auto& c : cases) {
        EXPECT_EQ(switch_apply(PORT, TWO_CHANNELS, settings(c.b_on, c.a_on)), 1);
        // The lock lasts to the end of this pass of the loop, so it is not held while the next
        // apply talks to the bus.
        auto hold = bus.sim().lock();
        // Bit 7 of the chip's status is its supply (read only).
        EXPECT_EQ(two->status() & 0x7F, c.status);
        EXPECT_EQ(two->channel_on(0), c.a_on);
        EXPECT_EQ(two->channel_on(1), c.b_on);
    }
    // Nonzero flags of any value count as on; the other bytes are not read.
    switch_settings odd;
    odd.reserved = 0xFF;
    // Nonzero with bit 0 clear, so a test of the lowest bit alone would take it for off.
    odd.channel_b_on = 0x80;
    odd.spare[0] = odd.spare[1] = odd.spare[2] = 0xFF;
    EXPECT_EQ(switch_apply(PORT, TWO_CHANNELS, odd), 1);
    {
        auto hold = bus.sim().lock();
        EXPECT_EQ(two->status() & 0x7F, 0x3F);
    }
    // Apply leaves its switch selected as the port's current number.
    RomNumber current{};
    rom_number(PORT, current, ROM_GET);
    EXPECT_EQ(current, TWO_CHANNELS);
}

TEST_F(SwitchDriver, QueryReturnsTheChannelInfo) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    for (const RomNumber* rom : {&TWO_CHANNELS, &ONE_CHANNEL}) {
        Switch* chip = rom == &TWO_CHANNELS ? two : one;
        for (const bool a_on : {false, true}) {
            for (const std::int16_t flag : {0, 1}) {
                ASSERT_EQ(switch_apply(PORT, *rom, settings(false, a_on)), 1);
                std::uint8_t want = 0;
                {
                    auto hold = bus.sim().lock();
                    // Read before the query, because a query with flag 1 clears the activity
                    // latches and a later look at the chip could differ from what was reported.
                    want = chip->channel_info();
                }
                make_current(*rom);
                // The info byte comes back as 0-255 in a 16-bit result, which keeps 0xFF apart
                // from the -1 of a failure.
                EXPECT_EQ(switch_query(PORT, flag), want)
                    << (rom == &TWO_CHANNELS ? "two" : "one") << " channel(s), A on " << a_on
                    << ", flag " << flag;
                // Channel A's state shows in bit 0 (0: on); bit 6 tells the build.
                EXPECT_EQ((want & 0x01) == 0, a_on);
                EXPECT_EQ((want & 0x40) != 0, rom == &TWO_CHANNELS);
            }
        }
    }
    // The flag's control byte 0xD5 clears the activity latches after reporting them.
    ASSERT_EQ(switch_apply(PORT, TWO_CHANNELS, settings(true, true)), 1);
    make_current(TWO_CHANNELS);
    switch_query(PORT, 1);
    const std::int16_t after = switch_query(PORT, 0);
    // A failed query must stop the test here: -1 has bits 4 and 5 set and would look like latched
    // activity below.
    ASSERT_GE(after, 0);
    EXPECT_EQ(after & 0x30, 0);
}

TEST_F(SwitchDriver, GlitchesFailApplyAndQuery) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    ASSERT_EQ(switch_apply(PORT, TWO_CHANNELS, settings(false, false)), 1);
    // Write status 0x55 07 00 (slots 0-23), the status byte (24-31), CRC16 (32-47).
    glitch_slots(two, 32, 47);
    // The settings equal those already in force, so both channels stay off for the queries below
    // whether or not the chip took the write. The 0 reports the failed check, not the switch's
    // state.
    EXPECT_EQ(switch_apply(PORT, TWO_CHANNELS, settings(false, false)), 0);
    // Channel access 0xF5 55 FF (0-23), channel_info (24-31), a data byte (32-39),
    // CRC16 (40-55). With both channels off channel_info has bits 0 and 1 set.
    const struct {
        const char* name;
        int from, to;
    } cases[] = {{"channel_info damaged", 24, 31}, {"CRC16 damaged", 40, 55}};
    for (const auto& c : cases) {
        glitch_slots(two, c.from, c.to);
        make_current(TWO_CHANNELS);
        EXPECT_EQ(switch_query(PORT, 0), -1) << c.name;
    }
    // Slot -1 lies before the first slot, so this call in effect only removes the glitches, and
    // the query must work again.
    glitch_slots(two, -1, -1);
    make_current(TWO_CHANNELS);
    EXPECT_GE(switch_query(PORT, 0), 0);
}

TEST_F(SwitchDriver, AbsentSwitchFails) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    bus.set_present(TWO_CHANNELS, false);
    EXPECT_EQ(switch_apply(PORT, TWO_CHANNELS, settings(true, false)), 0);
    make_current(TWO_CHANNELS);
    EXPECT_EQ(switch_query(PORT, 0), -1);
    // The other switch still answers the reset: the number is not matched, no code.
    EXPECT_TRUE(test_support::take_errors().empty());
    // An empty bus: the selection records "no devices".
    bus.set_present(ONE_CHANNEL, false);
    EXPECT_EQ(switch_apply(PORT, TWO_CHANNELS, settings(true, false)), 0);
    const auto errors = test_support::take_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), 1);
}

TEST(SwitchDescribe, TextsOfBothForms) {
    struct Case {
        std::int16_t info;
        const char* text;
    };
    // From bit 7 down: supply, two channels, activity B and A, high level B and A, off B and A. So
    // 0x15 (bits 4, 2, 0) is one channel with activity, high level and off.
    const Case cases[] = {
        {0x7F,
         "Channel A and B\nNo Supply\nActivity on PIO-B\nActivity on PIO-A\nHi level on PIO B\n"
         "Hi level on PIO A\nChannel B off\nChannel A off\n"},
        {0xC0,
         "Channel A and B\nSupply\nNo activity on PIO-B\nNo activity on PIO-A\nLo level on PIO B\n"
         "Lo level on PIO A\nChannel B on\nChannel A on\n"},
        {0x80, "Channel A\nSupply\nNo activity on PIO-A\nLo level on PIO A\nChannel A on\n"},
        // Bits 1, 3 and 5 do not matter with one channel.
        {0x2A, "Channel A\nNo Supply\nNo activity on PIO-A\nLo level on PIO A\nChannel A on\n"},
        {0x15, "Channel A\nNo Supply\nActivity on PIO-A\nHi level on PIO A\nChannel A off\n"},
    };
    for (const auto& c : cases) {
        char text[SWITCH_DESCRIBE_SIZE];
        EXPECT_EQ(switch_describe(c.info, text, sizeof text),
                  static_cast<std::int16_t>(std::strlen(c.text)))
            << c.info;
        EXPECT_STREQ(text, c.text) << c.info;
    }
}

TEST(SwitchDescribe, EveryByteFitsAndSmallBuffersAreCutNotOverrun) {
    std::size_t longest = 0;
    for (int info = 0; info < 256; ++info) {
        char text[SWITCH_DESCRIBE_SIZE];
        const auto length = switch_describe(static_cast<std::int16_t>(info), text, sizeof text);
        EXPECT_EQ(static_cast<std::size_t>(length), std::strlen(text)) << info;
        longest = std::max(longest, static_cast<std::size_t>(length));
    }
    // Reached with two channels, no supply, no activity and both off, for example 0x43: 16 + 10 +
    // 42 + 36 + 28 characters. The buffer size must leave room for the terminator as well.
    EXPECT_EQ(longest, 132u);

    char small[20];
    std::memset(small, '#', sizeof small);
    // Size 10 leaves nine characters and the terminator at index 9; index 10 must keep its filler.
    // The cut text of a two-channel switch then reads like a one-channel heading.
    EXPECT_EQ(switch_describe(0x7F, small, 10), 9);
    EXPECT_STREQ(small, "Channel A");
    EXPECT_EQ(small[10], '#');
    // A failed query (-1) reads as every bit set.
    char text[SWITCH_DESCRIBE_SIZE];
    switch_describe(-1, text, sizeof text);
    // rfind with position 0 tests only the start of the text. The result looks like a real state,
    // so callers must check for -1 before describing.
    EXPECT_EQ(std::string(text).rfind("Channel A and B\nSupply\n", 0), 0u);
}

}  // namespace

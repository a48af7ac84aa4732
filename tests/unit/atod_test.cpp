// The quad A/D converter driver against the simulated KT617 on a pty: control image,
// verified writes, powered conversions, volts, overdrive selection, glitches, absence.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <string>

#include "devices/atod.h"
#include "link/adapter.h"
#include "link/bus.h"
#include "net/search.h"
#include "sim/chips/quad_converter.h"
#include "support/roms.h"
#include "support/simulated_bus.h"

namespace {

using test_support::Glitching;
using test_support::rom_of;
using test_support::SimulatedBus;

constexpr PortNumber PORT = 0;
const RomNumber CONVERTER = rom_of(0x20, 0x00000000617A);
constexpr float UNTOUCHED = -7.0f;
constexpr std::uint16_t FIRST = 8;
constexpr std::uint16_t LAST = 17;

using Converter = Glitching<sim::QuadConverter>;

class AtodDriver : public ::testing::Test {
protected:
    AtodDriver() : bus(make_scenario(), PORT) { atod_overdrive_on = 0; }

    sim::Scenario make_scenario() {
        sim::Scenario scenario;
        chip = &test_support::add_chip<Converter>(scenario, CONVERTER);
        return scenario;
    }

    std::array<std::uint8_t, 32> memory() {
        auto hold = bus.sim().lock();
        return chip->memory();
    }

    void configure() {
        char message[ATOD_MESSAGE_SIZE];
        atod_default_control(PORT, CONVERTER, control, message, sizeof message);
        ASSERT_EQ(atod_store_control(PORT, 0, CONVERTER, control.data(), FIRST, LAST), 1);
    }

    // The chip's control bytes as the image has them, power-on flags clear.
    void hold_settings(const atod_control& image) {
        auto hold = bus.sim().lock();
        for (std::size_t i = 0; i < 8; ++i) chip->poke(FIRST + i, image[i]);
    }

    void glitch_slots(int selection, int from, int to) {
        glitch_tries(selection, selection, from, to);
    }
    // The same slots glitched in selections first..last.
    void glitch_tries(int first, int last, int from, int to) {
        auto hold = bus.sim().lock();
        chip->clear_glitches();
        for (int selection = first; selection <= last; ++selection)
            for (int slot = from; slot <= to; ++slot) chip->glitch(selection, slot);
    }

    Converter* chip = nullptr;
    SimulatedBus bus;
    atod_control control{};
};

TEST_F(AtodDriver, DefaultControlFillsTheImageAndSendsNothing) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    control.fill(0xAA);
    char message[ATOD_MESSAGE_SIZE];
    std::memset(message, 'x', sizeof message);
    const auto before = bus.sim().counters().received;
    EXPECT_EQ(atod_default_control(PORT, CONVERTER, control, message, sizeof message), 1);
    const atod_control want = {0x08, 0x01, 0x08, 0x01, 0x08, 0x01, 0x08, 0x01,
                               0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00};
    EXPECT_EQ(control, want);
    EXPECT_STREQ(message, "All channels set to 5.12V range at 8 bits");
    EXPECT_EQ(bus.sim().counters().received, before);
    RomNumber current{};
    rom_number(PORT, current, ROM_GET);
    EXPECT_EQ(current, CONVERTER);

    // A short message buffer is cut, never overrun.
    char small[8];
    std::memset(small, 'x', sizeof small);
    atod_default_control(PORT, CONVERTER, control, small, 5);
    EXPECT_STREQ(small, "All ");
    EXPECT_EQ(small[5], 'x');
}

TEST_F(AtodDriver, StoreControlWritesAddresses8To17) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    configure();
    const auto mem = memory();
    // The chip checks each byte's CRC16 seed (the command for the first, the byte's own
    // address for the others); a wrong seed would fail the write.
    const std::uint8_t want[] = {0x08, 0x01, 0x08, 0x01, 0x08, 0x01, 0x08, 0x01, 0x00, 0x00};
    for (std::size_t i = 0; i < sizeof want; ++i) {
        EXPECT_EQ(mem[FIRST + i], want[i]) << "address " << FIRST + i;
    }
    EXPECT_EQ(mem[0x12], 0x00);  // the alarm limits after the ten bytes are left alone
    EXPECT_EQ(mem[0x13], 0xFF);
    EXPECT_TRUE(test_support::take_errors().empty());
}

TEST_F(AtodDriver, StoreControlEdgeCases) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    struct Case {
        const char* name;
        std::uint16_t start, end;
        std::vector<std::uint8_t> data;
        std::int16_t result;
        // Memory after the call at the listed addresses.
        std::vector<std::pair<std::uint16_t, std::uint8_t>> after;
    };
    const Case cases[] = {
        {"end below start: nothing written", 0x10, 0x0F, {0x33, 0x44}, 1, {{0x10, 0x00}, {0x0F, 0x80 | 0x0C}}},
        {"one alarm byte", 0x10, 0x10, {0x5A}, 1, {{0x10, 0x5A}, {0x11, 0xFF}}},
        // 0xFF in a second control byte reads back with its unused bits clear.
        {"changed read-back stops at that byte", 0x08, 0x0A, {0x08, 0xFF, 0x05}, 0,
         {{0x08, 0x08}, {0x0A, 0x08}}},
        {"results are read only", 0x00, 0x01, {0x12, 0x34}, 0, {{0x00, 0x00}, {0x01, 0x00}}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(atod_store_control(PORT, 0, CONVERTER, c.data.data(), c.start, c.end), c.result)
            << c.name;
        const auto mem = memory();
        for (const auto& [address, value] : c.after) {
            EXPECT_EQ(mem[address], value) << c.name << ": address " << address;
        }
        auto hold = bus.sim().lock();
        EXPECT_TRUE(chip->selected()) << c.name;
    }
}

TEST_F(AtodDriver, ConversionUnderStrongPullupGivesTheInputsWithinOneStep) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    const double inputs[] = {0.0, 1.0, 2.56, 4.9};
    {
        auto hold = bus.sim().lock();
        for (int k = 0; k < 4; ++k) chip->set_input_volts(k, inputs[k]);
    }
    configure();
    atod_volts volts{};
    ASSERT_EQ(atod_start_conversion(PORT, 0, CONVERTER), 1);
    ASSERT_EQ(atod_fetch_volts(PORT, 0, CONVERTER, volts, control), 1);
    for (int k = 0; k < 4; ++k) {
        EXPECT_NEAR(volts[static_cast<std::size_t>(k)], inputs[k], 5.12 / 256) << "channel " << k;
    }
    auto hold = bus.sim().lock();
    EXPECT_EQ(chip->starved_conversions(), 0);
}

TEST_F(AtodDriver, ResultsTurnIntoVoltsByTheImagesRanges) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    struct Case {
        const char* name;
        std::uint8_t low, high;
        std::uint8_t range;  // control image byte 2k + 1
        float want;
    };
    const Case cases[] = {{"0xFFFF on 5.12 V", 0xFF, 0xFF, 0x01, 5.12f},
                          {"0xFFFF on 2.56 V", 0xFF, 0xFF, 0x00, 2.56f},
                          {"0x8000 on 5.12 V", 0x00, 0x80, 0x01, 2.5600390f},
                          {"0x0000", 0x00, 0x00, 0x01, 0.0f}};
    for (const auto& c : cases) {
        atod_control image{};
        {
            auto hold = bus.sim().lock();
            for (int k = 0; k < 4; ++k) {
                chip->poke(static_cast<std::size_t>(2 * k), c.low);
                chip->poke(static_cast<std::size_t>(2 * k + 1), c.high);
                image[static_cast<std::size_t>(2 * k + 1)] = c.range;
            }
        }
        hold_settings(image);
        atod_volts volts{UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
        ASSERT_EQ(atod_fetch_volts(PORT, 0, CONVERTER, volts, image), 1) << c.name;
        for (float v : volts) EXPECT_FLOAT_EQ(v, c.want) << c.name;
    }
    // Each channel takes its own two bytes and its own range bit.
    {
        auto hold = bus.sim().lock();
        const std::uint8_t words[8] = {0xFF, 0xFF, 0x00, 0x80, 0x00, 0x00, 0xFF, 0xFF};
        for (std::size_t i = 0; i < 8; ++i) chip->poke(i, words[i]);
    }
    atod_control image{};
    image[1] = 0x01;
    image[3] = 0x01;
    image[5] = 0x01;
    image[7] = 0x00;
    hold_settings(image);
    atod_volts volts{};
    ASSERT_EQ(atod_fetch_volts(PORT, 0, CONVERTER, volts, image), 1);
    EXPECT_FLOAT_EQ(volts[0], 5.12f);
    EXPECT_FLOAT_EQ(volts[1], 2.5600390f);
    EXPECT_FLOAT_EQ(volts[2], 0.0f);
    EXPECT_FLOAT_EQ(volts[3], 2.56f);
}

TEST_F(AtodDriver, GlitchesFailTheOperationThatSawThem) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    configure();
    {
        auto hold = bus.sim().lock();
        chip->poke(0, 0xFF);
        chip->poke(1, 0xFF);
    }
    // Slots after the selection: read 0xAA 00 00 (0-23), results (24-87), their CRC16
    // (88-103), the control bytes (104-167) and their own CRC16 (168-183). A glitch
    // pulls a 1 bit low: bit 3 of the first control byte, bit 0 of the last.
    // Glitched in every try, the read fails (and says nothing of the settings); glitched
    // in the first try only, the second one reads the true values.
    const auto ranges = {std::pair{24, 24}, {88, 103}, {107, 107}, {160, 160}, {168, 183}};
    for (const auto& [from, to] : ranges) {
        atod_volts volts{UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
        glitch_tries(1, ATOD_TRIES, from, to);
        EXPECT_EQ(atod_fetch_volts(PORT, 0, CONVERTER, volts, control), 0) << "slot " << from;
        EXPECT_EQ(atod_settings_lost[PORT], 0) << "slot " << from;
        for (float v : volts) EXPECT_EQ(v, UNTOUCHED);
        glitch_slots(1, from, to);
        ASSERT_EQ(atod_fetch_volts(PORT, 0, CONVERTER, volts, control), 1) << "slot " << from;
        EXPECT_FLOAT_EQ(volts[0], 5.12f) << "slot " << from;
        EXPECT_FLOAT_EQ(volts[1], 0.0f) << "slot " << from;
    }

    // Convert 0x3C 0F 00 (0-23), its CRC16 (24-39), then the one read byte (40-47).
    // A conversion that still reads busy (a 0 bit in the final byte) is not finished.
    // Each is converted again; glitched in every try, it fails.
    for (const auto& [from, to] : {std::pair{24, 39}, {40, 40}}) {
        glitch_tries(1, ATOD_TRIES, from, to);
        EXPECT_EQ(atod_start_conversion(PORT, 0, CONVERTER), 0) << "slot " << from;
        glitch_slots(1, from, to);
        EXPECT_EQ(atod_start_conversion(PORT, 0, CONVERTER), 1) << "slot " << from;
    }
    atod_volts volts{UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};

    // Write 0x55 08 00 (0-23), the data byte (24-31), CRC16 (32-47), read-back (48-55).
    glitch_slots(1, 32, 47);
    EXPECT_EQ(atod_store_control(PORT, 0, CONVERTER, control.data(), FIRST, LAST), 0);
    glitch_slots(1, 51, 51);  // bit 3 of the read-back 0x08
    EXPECT_EQ(atod_store_control(PORT, 0, CONVERTER, control.data(), FIRST, LAST), 0);

    glitch_slots(0, 0, 0);  // no glitch any more
    EXPECT_EQ(atod_store_control(PORT, 0, CONVERTER, control.data(), FIRST, LAST), 1);
    EXPECT_EQ(atod_start_conversion(PORT, 0, CONVERTER), 1);
    EXPECT_EQ(atod_fetch_volts(PORT, 0, CONVERTER, volts, control), 1);
}

// The read goes on through the control page, each page with its own CRC16, in one
// block: 0xAA 00 00 and twenty read bytes.
TEST_F(AtodDriver, FetchReadsResultsAndControlBytesInOneBlock) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    configure();
    const auto before = bus.sim().counters().received;
    atod_volts volts{};
    ASSERT_EQ(atod_fetch_volts(PORT, 0, CONVERTER, volts, control), 1);
    // The reset (0xE3 0xC5), 0xE1 and the match ROM, then the read block (and no more).
    EXPECT_EQ(bus.sim().counters().received - before, 2 + 1 + 9 + 23u);
}

// A converter that lost power holds its power-on settings (2.56 V range, the power-on
// flag set): its results would be scaled wrongly, so the reading is refused until the
// settings are written again. So is one whose settings are not the caller's.
TEST_F(AtodDriver, FetchRefusesResultsMadeWithoutTheCallersSettings) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    {
        auto hold = bus.sim().lock();
        for (int k = 0; k < 4; ++k) chip->set_input_volts(k, 2.5);
    }
    configure();
    atod_volts volts{UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};

    bus.set_present(CONVERTER, false);
    bus.set_present(CONVERTER, true);
    ASSERT_EQ(atod_start_conversion(PORT, 0, CONVERTER), 1);
    EXPECT_EQ(atod_fetch_volts(PORT, 0, CONVERTER, volts, control), 0) << "power-on flag";
    for (float v : volts) EXPECT_EQ(v, UNTOUCHED);
    ASSERT_EQ(atod_store_control(PORT, 0, CONVERTER, control.data(), FIRST, LAST), 1);
    ASSERT_EQ(atod_start_conversion(PORT, 0, CONVERTER), 1);
    ASSERT_EQ(atod_fetch_volts(PORT, 0, CONVERTER, volts, control), 1);
    for (float v : volts) EXPECT_NEAR(v, 2.5, 5.12 / 256);

    struct Case {
        const char* name;
        std::size_t address;  // a control byte of the chip, changed behind the driver
        std::uint8_t value;
        std::int16_t result;
    };
    const Case cases[] = {
        {"power-on flag alone", 0x0F, 0x81, 0},
        {"range bit", 0x09, 0x00, 0},
        {"resolution", 0x0A, 0x0C, 0},
        {"output enable", 0x0C, 0x88, 0},
        {"alarm enable", 0x0D, 0x05, 0},
        {"alarm flags are the chip's", 0x0B, 0x31, 1},
    };
    for (const Case& c : cases) {
        hold_settings(control);
        {
            auto hold = bus.sim().lock();
            chip->poke(c.address, c.value);
        }
        EXPECT_EQ(atod_fetch_volts(PORT, 0, CONVERTER, volts, control), c.result) << c.name;
    }
}

TEST_F(AtodDriver, AbsentConverterFailsEveryOperation) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    configure();
    bus.set_present(CONVERTER, false);
    atod_volts volts{UNTOUCHED, UNTOUCHED, UNTOUCHED, UNTOUCHED};
    EXPECT_EQ(atod_store_control(PORT, 0, CONVERTER, control.data(), FIRST, LAST), 0);
    EXPECT_EQ(atod_start_conversion(PORT, 0, CONVERTER), 0);
    EXPECT_EQ(atod_fetch_volts(PORT, 0, CONVERTER, volts, control), 0);
    for (float v : volts) EXPECT_EQ(v, UNTOUCHED);
    const auto errors = test_support::take_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), 1);
}

TEST_F(AtodDriver, OverdriveSelection) {
    ASSERT_TRUE(bus.attached()) << bus.error();
    struct Case {
        const char* name;
        bool capable;
        std::int16_t flag;
        std::uint8_t global_before;
        std::int16_t result;
        std::uint8_t global_after;
        std::int16_t speed_after;
    };
    // The overdrive match echoes whether or not a chip follows it, so a chip without
    // overdrive is missed only by the selection at overdrive speed that comes after.
    // Its reset finds no presence; the adapter answered that, so it is not detected
    // again and the port stays at overdrive speed (the next overdrive selection starts
    // at normal speed).
    const Case cases[] = {
        {"overdrive chip", true, 1, 0, 1, 1, SPEED_OVERDRIVE},
        {"flag 0 leaves the global alone", true, 0, 1, 1, 1, SPEED_NORMAL},
        {"chip without overdrive", false, 1, 0, 0, 1, SPEED_OVERDRIVE},
    };
    for (const auto& c : cases) {
        {
            auto hold = bus.sim().lock();
            chip->set_overdrive_capable(c.capable);
        }
        RomNumber rom = CONVERTER;
        rom_number(PORT, rom, ROM_SET);
        atod_overdrive_on = c.global_before;
        EXPECT_EQ(atod_select(PORT, c.flag), c.result) << c.name;
        EXPECT_EQ(atod_overdrive_on, c.global_after) << c.name;
        EXPECT_EQ(adapter_speed[PORT], c.speed_after) << c.name;
        {
            auto hold = bus.sim().lock();
            EXPECT_EQ(chip->selected(), c.result == 1) << c.name;
            EXPECT_EQ(chip->speed() == sim::Speed::overdrive, c.capable && c.speed_after == SPEED_OVERDRIVE)
                << c.name;
        }
        // Back to normal speed for the next case: a reset at normal speed for the chip.
        bus_set_speed(PORT, 0);
        bus_reset(PORT);
        test_support::take_errors();
    }
    atod_overdrive_on = 0;
}

}  // namespace

// The temperature sensor driver against the simulated KT315 on a pty: readings of the
// simulated air, the two tries and their rules on chosen scratchpads, bus glitches,
// the strong pull-up and an absent sensor.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "devices/temperature.h"
#include "net/search.h"
#include "sim/chips/temperature_sensor.h"
#include "support/roms.h"
#include "support/simulated_bus.h"

namespace {

using test_support::Glitching;
using test_support::rom_of;
using test_support::SimulatedBus;

constexpr PortNumber PORT = 0;
const RomNumber SENSOR = rom_of(0x10, 0x0000004B1D20);
constexpr float UNTOUCHED = -999.0f;

using Pad = std::array<std::uint8_t, 9>;

// Scratchpad bytes 0-7 as given, with their CRC8 unless bad_crc.
Pad pad(std::uint8_t low, std::uint8_t sign, std::uint8_t remain, std::uint8_t per_degree,
        bool bad_crc = false) {
    Pad p{low, sign, 0x7F, 0x80, 0xFF, 0xFF, remain, per_degree, 0};
    p[8] = test_support::crc8_bitwise(p.data(), 8);
    if (bad_crc) p[8] ^= 0x01;
    return p;
}

// The real sensor model with a say over each function command it gets: command()
// returns true when it has dealt with the byte itself.
class CommandHookSensor : public sim::TemperatureSensor {
public:
    using TemperatureSensor::TemperatureSensor;

protected:
    virtual bool command(std::uint8_t byte) = 0;
    void function_begin() override {
        TemperatureSensor::function_begin();
        first_byte_ = true;
    }
    void function_byte(std::uint8_t byte) override {
        const bool first = first_byte_;
        first_byte_ = false;
        if (first && command(byte)) return;
        TemperatureSensor::function_byte(byte);
    }

private:
    bool first_byte_ = false;
};

// A sensor that converts as the real one (power checks included) but answers each read
// of its scratchpad with the next of the given scratchpads (the last one repeats).
class ScratchpadSensor : public CommandHookSensor {
public:
    using CommandHookSensor::CommandHookSensor;
    void answer_with(std::vector<Pad> pads) {
        pads_ = std::move(pads);
        reads_ = 0;
    }

protected:
    bool command(std::uint8_t byte) override {
        if (byte != 0xBE || pads_.empty()) return false;
        const Pad& p = pads_[std::min(reads_, pads_.size() - 1)];
        ++reads_;
        send(p);
        return true;
    }

private:
    std::vector<Pad> pads_;
    std::size_t reads_ = 0;
};

sim::Scenario one_sensor(ScratchpadSensor*& chip) {
    sim::Scenario scenario;
    chip = &test_support::add_chip<ScratchpadSensor>(scenario, SENSOR);
    return scenario;
}

sim::Scenario glitching_sensor(Glitching<sim::TemperatureSensor>*& chip) {
    sim::Scenario scenario;
    chip = &test_support::add_chip<Glitching<sim::TemperatureSensor>>(scenario, SENSOR);
    return scenario;
}

struct TryCase {
    const char* name;
    std::vector<Pad> pads;  // try 0, try 1
    std::int16_t result;
    float want;  // UNTOUCHED: not written
};

const TryCase TRY_CASES[] = {
    {"plus_25_0", {pad(0x32, 0x00, 12, 16)}, 1, 25.0f},
    {"plus_25_5", {pad(0x32, 0x00, 4, 16)}, 1, 25.5f},
    {"minus_1_0", {pad(0xFF, 0xFF, 12, 16)}, 1, -1.0f},
    {"minus_55_0", {pad(0x92, 0xFF, 12, 16)}, 1, -55.0f},
    {"try_1_replaces_try_0", {pad(0x32, 0x00, 12, 16), pad(0x28, 0x00, 12, 16)}, 1, 20.0f},
    {"try_0_stands_when_try_1_fails_its_crc",
     {pad(0x32, 0x00, 12, 16), pad(0x28, 0x00, 12, 16, true)}, 1, 25.0f},
    {"difference_1_in_both_tries_stores_try_1", {pad(0x32, 0x00, 15, 16)}, 1, 24.8125f},
    {"difference_1_in_try_0_and_crc_error_in_try_1",
     {pad(0x32, 0x00, 15, 16), pad(0x32, 0x00, 12, 16, true)}, 0, UNTOUCHED},
    {"crc_error_in_both_tries", {pad(0x32, 0x00, 12, 16, true)}, 0, UNTOUCHED},
    {"count_per_degree_0", {pad(0x32, 0x00, 0, 0)}, 0, UNTOUCHED},
    {"count_per_degree_0_after_a_stored_value",
     {pad(0x32, 0x00, 12, 16), pad(0x32, 0x00, 0, 0)}, 0, 25.0f},
    // The power-on scratchpad (85 degrees) in every read, its alarm bytes never the
    // marker written before try 1: a chip that resets in every conversion.
    {"power_on_value_in_both_tries", {pad(0xAA, 0x00, 0x0C, 0x10)}, 0, UNTOUCHED},
    {"power_on_value_in_try_1_only", {pad(0x32, 0x00, 12, 16, true), pad(0xAA, 0x00, 0x0C, 0x10)}, 0,
     UNTOUCHED},
    {"power_on_value_in_try_0_then_a_reading", {pad(0xAA, 0x00, 0x0C, 0x10), pad(0x32, 0x00, 12, 16)}, 1,
     25.0f},
    {"power_on_value_in_try_0_then_a_crc_error",
     {pad(0xAA, 0x00, 0x0C, 0x10), pad(0x32, 0x00, 12, 16, true)}, 0, UNTOUCHED},
    {"reading_then_power_on_value", {pad(0x32, 0x00, 12, 16), pad(0xAA, 0x00, 0x0C, 0x10)}, 1, 25.0f},
    {"other_85_degree_bytes_are_a_reading", {pad(0xAA, 0x00, 0x0B, 0x10), pad(0x32, 0x00, 12, 16, true)}, 1,
     85.0625f},
};

// Shown by name in test listings.
void PrintTo(const TryCase& c, std::ostream* os) { *os << c.name; }

class TemperatureTries : public ::testing::TestWithParam<TryCase> {};

TEST_P(TemperatureTries, GiveTheResultOfTheirRules) {
    const TryCase& c = GetParam();
    ScratchpadSensor* chip = nullptr;
    SimulatedBus bus(one_sensor(chip), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    {
        auto hold = bus.sim().lock();
        chip->answer_with(c.pads);
    }
    float celsius = UNTOUCHED;
    EXPECT_EQ(temperature_measure(PORT, SENSOR, celsius), c.result);
    EXPECT_EQ(celsius, c.want);
    RomNumber current{};
    rom_number(PORT, current, ROM_GET);
    EXPECT_EQ(current, SENSOR);
}

INSTANTIATE_TEST_SUITE_P(Scratchpads, TemperatureTries, ::testing::ValuesIn(TRY_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(TemperatureDriver, ReadsTheSimulatedAirUnderStrongPullup) {
    Glitching<sim::TemperatureSensor>* chip = nullptr;
    SimulatedBus bus(glitching_sensor(chip), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    for (const double air : {21.3, -10.7}) {
        {
            auto hold = bus.sim().lock();
            bus.sim().context().environment.temperature = sim::Signal(air);
        }
        float celsius = UNTOUCHED;
        const auto exchanges = bus.sim().counters().writes;
        ASSERT_EQ(temperature_measure(PORT, SENSOR, celsius), 1) << air;
        // The sensor resolves 1/16 degree; the power-on value would be 85.
        EXPECT_NEAR(celsius, air, 1.0 / 16) << air;
        // Per try: selection with the convert command, then the end of the pull-up with
        // the selection and the scratchpad read: one exchange each.
        EXPECT_EQ(bus.sim().counters().writes - exchanges, 2u * 2u) << air;
    }
    auto hold = bus.sim().lock();
    EXPECT_EQ(chip->brown_outs(), 0);
    EXPECT_TRUE(test_support::take_errors().empty());
}

TEST(TemperatureDriver, GlitchedScratchpadIsRefusedByItsCrc) {
    // Selections per try: the convert command, then the scratchpad read; the read's
    // scratchpad follows its command byte (slots 8 onward).
    Glitching<sim::TemperatureSensor>* chip = nullptr;
    SimulatedBus bus(glitching_sensor(chip), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    Pad expected{};
    {
        auto hold = bus.sim().lock();
        bus.sim().context().environment.temperature = sim::Signal(23.0);
    }
    float celsius = UNTOUCHED;
    ASSERT_EQ(temperature_measure(PORT, SENSOR, celsius), 1);
    {
        auto hold = bus.sim().lock();
        expected = chip->scratchpad();
    }
    // The slot of the first bit that is 1 in the scratchpad: pulled low, it damages it.
    int one = -1;
    for (int bit = 0; bit < 64 && one < 0; ++bit) {
        if ((expected[static_cast<std::size_t>(bit / 8)] >> (bit % 8)) & 1) one = 8 + bit;
    }
    ASSERT_GE(one, 0);

    struct Case {
        const char* name;
        std::vector<int> selections;
        std::int16_t result;
        std::uint64_t exchanges;
    };
    // A damaged read is read again, without a new conversion, up to three reads per try:
    // selections 1 and 5 are the conversions when every read of try 0 fails.
    const Case cases[] = {{"every read of both tries damaged", {2, 3, 4, 6, 7, 8}, 0, 8},
                          {"every read of try 0 damaged", {2, 3, 4}, 1, 6},
                          {"one read of try 1 damaged", {4}, 1, 5}};
    for (const auto& c : cases) {
        {
            auto hold = bus.sim().lock();
            chip->clear_glitches();
            for (int s : c.selections) chip->glitch(s, one);
        }
        celsius = UNTOUCHED;
        const auto exchanges = bus.sim().counters().writes;
        EXPECT_EQ(temperature_measure(PORT, SENSOR, celsius), c.result) << c.name;
        EXPECT_EQ(bus.sim().counters().writes - exchanges, c.exchanges) << c.name;
        if (c.result == 1) {
            EXPECT_NEAR(celsius, 23.0, 1.0 / 16) << c.name;
        } else {
            EXPECT_EQ(celsius, UNTOUCHED) << c.name;
        }
    }
    auto hold = bus.sim().lock();
    EXPECT_EQ(chip->glitches(), 6 + 3 + 1);
}

TEST(TemperatureDriver, SensorPluggedInDuringAConversionIsNotReadAsItsPowerOnValue) {
    // Another device answers the resets, so the selections succeed while the sensor is
    // away; it comes back during try 1's conversion wait, which it never heard.
    sim::Scenario scenario;
    auto* chip = &test_support::add_chip<Glitching<sim::TemperatureSensor>>(scenario, SENSOR);
    test_support::add_chip<sim::TemperatureSensor>(scenario, rom_of(0x10, 0x99));
    chip->set_present(false);
    SimulatedBus bus(std::move(scenario), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    {
        auto hold = bus.sim().lock();
        bus.sim().context().environment.temperature = sim::Signal(12.0);
    }
    std::thread plug([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        bus.set_present(SENSOR, true);
    });
    float celsius = UNTOUCHED;
    const std::int16_t result = temperature_measure(PORT, SENSOR, celsius);
    plug.join();
    EXPECT_EQ(result, 0);
    EXPECT_EQ(celsius, UNTOUCHED);
    // The next measurement converts for real.
    EXPECT_EQ(temperature_measure(PORT, SENSOR, celsius), 1);
    EXPECT_NEAR(celsius, 12.0, 1.0 / 16);
}

TEST(TemperatureDriver, AbsentSensorFailsWithoutConversionWait) {
    Glitching<sim::TemperatureSensor>* chip = nullptr;
    SimulatedBus bus(glitching_sensor(chip), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    bus.set_present(SENSOR, false);
    const auto start = std::chrono::steady_clock::now();
    float celsius = UNTOUCHED;
    EXPECT_EQ(temperature_measure(PORT, SENSOR, celsius), 0);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(celsius, UNTOUCHED);
    // Both selections failed before any 1000 ms conversion wait.
    EXPECT_LT(took, std::chrono::milliseconds(900));
    const auto errors = test_support::take_errors();
    ASSERT_FALSE(errors.empty());
    EXPECT_EQ(errors.front(), 1);
}

// A sensor whose contact opens for a moment right after the convert command of the
// chosen conversions (counted from 0): it powers up again with its power-on
// scratchpad, its alarm bytes reloaded from EEPROM.
class LooseContactSensor : public CommandHookSensor {
public:
    using CommandHookSensor::CommandHookSensor;
    void open_in(std::vector<int> conversions) {
        opens_ = std::move(conversions);
        conversions_ = 0;
    }

protected:
    bool command(std::uint8_t byte) override {
        if (byte != 0x44) return false;
        TemperatureSensor::function_byte(byte);
        if (std::find(opens_.begin(), opens_.end(), conversions_++) != opens_.end()) {
            set_present(false);
            set_present(true);
        }
        return true;
    }

private:
    std::vector<int> opens_;
    int conversions_ = 0;
};

struct ContactCase {
    const char* name;
    double air;
    std::vector<int> opens;
    std::int16_t result;
    float want;  // UNTOUCHED: not written
    std::uint64_t exchanges;
    std::int8_t high = 100;  // the alarm limits in EEPROM
    std::int8_t low = -20;
};

// Per try two exchanges; the power-on value costs a marker and the recall of the alarm
// bytes (a selection and a block each). Limits of 126 and -127 are the marker's own.
const ContactCase CONTACT_CASES[] = {
    {"true_85_degrees", 85.0, {}, 1, 85.0f, 8},
    {"true_85_degrees_after_a_reset", 85.0, {0}, 1, 85.0f, 8},
    {"true_85_degrees_with_the_markers_limits", 85.0, {}, 1, 85.0f, 8, 126, -127},
    {"reset_in_every_conversion", 21.0, {0, 1}, 0, UNTOUCHED, 8},
    {"reset_in_every_conversion_at_85_degrees", 85.0, {0, 1}, 0, UNTOUCHED, 8},
    {"reset_in_every_conversion_with_the_markers_limits", 21.0, {0, 1}, 0, UNTOUCHED, 8, 126, -127},
    {"reset_in_the_marked_conversion", 85.0, {1}, 0, UNTOUCHED, 8},
    {"reset_in_try_0_then_a_reading", 21.0, {0}, 1, 21.0f, 8},
    {"reset_in_try_1_after_a_reading", 21.0, {1}, 1, 21.0f, 4},
};

void PrintTo(const ContactCase& c, std::ostream* os) { *os << c.name; }

class TemperatureContact : public ::testing::TestWithParam<ContactCase> {};

TEST_P(TemperatureContact, PowerOnValueCountsOnlyFromAConversionThatKeptPower) {
    const ContactCase& c = GetParam();
    sim::Scenario scenario;
    auto* chip = &test_support::add_chip<LooseContactSensor>(scenario, SENSOR);
    chip->set_alarm_limits(c.high, c.low);
    SimulatedBus bus(std::move(scenario), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    {
        auto hold = bus.sim().lock();
        bus.sim().context().environment.temperature = sim::Signal(c.air);
        chip->open_in(c.opens);
    }
    float celsius = UNTOUCHED;
    const auto exchanges = bus.sim().counters().writes;
    EXPECT_EQ(temperature_measure(PORT, SENSOR, celsius), c.result);
    EXPECT_EQ(celsius, c.want);
    EXPECT_EQ(bus.sim().counters().writes - exchanges, c.exchanges);
    // The alarm bytes are the user's again, in the scratchpad and in EEPROM.
    auto hold = bus.sim().lock();
    const auto p = chip->scratchpad();
    EXPECT_EQ(static_cast<std::int8_t>(p[2]), c.high);
    EXPECT_EQ(static_cast<std::int8_t>(p[3]), c.low);
    EXPECT_EQ(chip->eeprom_high(), c.high);
    EXPECT_EQ(chip->eeprom_low(), c.low);
    // Within the limits, and the marker's limits raise no alarm at 85 degrees either.
    EXPECT_FALSE(chip->alarming());
    EXPECT_TRUE(test_support::take_errors().empty());
}

INSTANTIATE_TEST_SUITE_P(LooseContact, TemperatureContact, ::testing::ValuesIn(CONTACT_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

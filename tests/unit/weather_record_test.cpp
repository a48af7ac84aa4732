// The record the station's outputs share, and the MQTT message made of it: the ROM
// number and time texts, °C from the printed °F, and JSON that stays whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <vector>

#include <nlohmann/json.hpp>

#include "apps/weather/mqtt.h"
#include "apps/weather/record.h"

namespace {

// The checks run the weather record and its two MQTT messages against fixed inputs. Text helpers
// and record_make are checked directly, and each message is built as text and parsed back with a
// JSON library, so a field is judged as a subscriber would read it. The settings test checks only
// whether mqtt_configure accepts or refuses a combination. Each test builds its own records,
// settings or summary, so no order between tests matters.
TEST(WeatherRecord, TextsAndCelsius) {
    const RomNumber rom = {0x1D, 0x01, 0xA0, 0x05, 0x00, 0x00, 0x00, 0x46};
    // The text runs from the last byte to the first: rom[7] = 0x46 leads and rom[0] = 0x1D ends
    // it.
    EXPECT_STREQ(record_rom_text(rom).data(), "4600000005A0011D");
    EXPECT_STREQ(record_utc_text(1798209505).data(), "2026-12-25T14:38:25Z");
    EXPECT_STREQ(record_utc_text(0).data(), "1970-01-01T00:00:00Z");
    // Sensor steps of 1/16 °C come back exactly from the float °F.
    for (const double celsius : {18.1875, -10.0625, 0.0, 85.0, -55.0}) {
        // A float cannot hold 64.7375 (18.1875 °C) exactly, so plain arithmetic back would miss by
        // more than EXPECT_DOUBLE_EQ allows; the result has to be brought back to the sensor's
        // step.
        const auto r = record_make(0, static_cast<float>(celsius * 1.8 + 32.0), 3, 1.0);
        EXPECT_DOUBLE_EQ(r.celsius, celsius) << celsius;
    }
}

TEST(WeatherRecord, MqttMessageIsWholeJson) {
    struct Case {
        const char* name;
        WeatherRecord record;
        const char* direction;  // as JSON
    };
    // The records are filled by position: time, °F, °C, direction, mph. Reordering the fields of
    // WeatherRecord would silently change these cases.
    const Case cases[] = {
        {"ordinary", {1798209505, 64.7375, 18.1875, 0, 4.191}, "0"},
        {"no direction", {1798209505, 50.0, 10.0, NO_DIRECTION, 0.0}, "null"},
        {"widest values", {1798209505, -1e300, -1e300, 15, 1e300}, "15"},
    };
    for (const Case& c : cases) {
        // With exceptions off, malformed text gives a discarded value, which the is_object check
        // below turns into a failure naming the case.
        const auto j = nlohmann::json::parse(mqtt_payload("4600000005A0011D", c.record), nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.name;
        EXPECT_EQ(j["station"], "4600000005A0011D") << c.name;
        EXPECT_EQ(j["time"], "2026-12-25T14:38:25Z") << c.name;
        EXPECT_EQ(j["unix_time"], 1798209505) << c.name;
        // Comparing the dumped text keeps direction 0, a real direction, apart from null.
        EXPECT_EQ(j["direction"].dump(), c.direction) << c.name;
        // The tolerance is absolute up to a magnitude of 1 and relative above it, so -1e300 may
        // differ by 1e296.
        EXPECT_NEAR(j["temperature_c"].get<double>(), c.record.celsius, 1e-4 * std::max(1.0, std::abs(c.record.celsius)));
        EXPECT_NEAR(j["wind_mph"].get<double>(), c.record.mph, 1e-3 * std::max(1.0, c.record.mph)) << c.name;
    }
}

TEST(WeatherRecord, MqttSettings) {
    struct Case {
        // A null pointer stands for a setting not given, which is accepted; an empty prefix is
        // refused.
        const char* server;
        const char* prefix;
        const char* interval;
        bool valid;
    };
    // A prefix with quotes and backslashes is fine: every message is built as JSON.
    const Case cases[] = {{"localhost", nullptr, nullptr, true},  {"10.0.0.2:1884", "home/weather", "300", true},
                          {"host:", nullptr, nullptr, false},     {"host:65536", nullptr, nullptr, false},
                          {":1883", nullptr, nullptr, false},     {"host", "a/+/b", nullptr, false},
                          {"host", "", nullptr, false},           {nullptr, "x\\y\"z", nullptr, true},
                          {nullptr, "x\ty", nullptr, false},     {"host", nullptr, "0", false},
                          {"host", nullptr, "86401", false},      {"host", nullptr, "1", true},
                          {"host", nullptr, "60s", false}};
    for (const Case& c : cases) {
        // A fresh object for each case keeps one configuration from affecting the next.
        WeatherMqtt mqtt;
        MqttSettings s;
        s.server = c.server;
        s.prefix = c.prefix;
        s.interval = c.interval;
        EXPECT_EQ(mqtt_configure(mqtt, s), c.valid)
            << (c.server ? c.server : "-") << " " << (c.prefix ? c.prefix : "-") << " "
            << (c.interval ? c.interval : "-");
    }
}

// The interval's state: means, the gust, the vector mean of the directions (across
// north it is north, not south) or null without one, and the count.
TEST(WeatherRecord, MqttStateIsTheIntervalSummary) {
    struct Case {
        const char* name;
        // Directions are sixteenths of a turn, 22.5° each: 4 and 6 are 90° and 135°, so their mean
        // is 112.5°.
        std::vector<std::int16_t> directions;
        const char* direction_deg;  // as JSON
    };
    const Case cases[] = {
        {"NNW and NNE: north", {15, 1, 15, 1}, "0.0"},
        {"E and SE", {4, 6, 4, 6}, "112.5"},
        {"none had one", {NO_DIRECTION, NO_DIRECTION, NO_DIRECTION, NO_DIRECTION}, "null"},
    };
    for (const Case& c : cases) {
        ReadingSummary summary;
        // The sums are 76 and 20 over four readings, giving means of 19.0 °C and 5.0 mph; the gust
        // is the largest speed, 7.5. Both arrays must be at least as long as a case's directions.
        const double celsius[] = {18.0, 18.5, 19.0, 20.5};
        const double mph[] = {4.0, 7.5, 2.5, 6.0};
        for (std::size_t k = 0; k < c.directions.size(); ++k) {
            WeatherRecord r;
            r.time = 1798209480 + static_cast<std::time_t>(k) * 2;
            r.celsius = celsius[k];
            // The conversion is linear, so the mean °F equals the converted mean: 19.0 * 1.8 + 32
            // = 66.2.
            r.fahrenheit = celsius[k] * 1.8 + 32;
            r.direction = c.directions[k];
            r.mph = mph[k];
            summary_add(summary, r);
        }
        const auto j = nlohmann::json::parse(mqtt_state_payload("4600000005A0011D", 1798209480, 60, summary),
                                             nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.name;
        EXPECT_EQ(j["interval_start"], "2026-12-25T14:38:00Z") << c.name;
        EXPECT_EQ(j["interval_end"], "2026-12-25T14:39:00Z") << c.name;
        EXPECT_EQ(j["readings"], 4) << c.name;
        EXPECT_DOUBLE_EQ(j["temperature_c"].get<double>(), 19.0) << c.name;
        EXPECT_DOUBLE_EQ(j["temperature_f"].get<double>(), 66.2) << c.name;
        EXPECT_DOUBLE_EQ(j["wind_mph"].get<double>(), 5.0) << c.name;
        EXPECT_DOUBLE_EQ(j["gust_mph"].get<double>(), 7.5) << c.name;
        // In the first case direction 1 carries 13.5 mph in total and direction 15 only 6.5, yet
        // north is expected: directions count equally, not by wind speed.
        EXPECT_EQ(j["direction_deg"].dump(), c.direction_deg) << c.name;
    }
}

}  // namespace

// The record the station's outputs share, and the MQTT message made of it: the ROM
// number and time texts, °C from the printed °F, and JSON that stays whole.

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

#include "apps/weather/mqtt.h"
#include "apps/weather/record.h"

namespace {

TEST(WeatherRecord, TextsAndCelsius) {
    const RomNumber rom = {0x1D, 0x01, 0xA0, 0x05, 0x00, 0x00, 0x00, 0x46};
    EXPECT_STREQ(record_rom_text(rom).data(), "4600000005A0011D");
    EXPECT_STREQ(record_utc_text(1798209505).data(), "2026-12-25T14:38:25Z");
    EXPECT_STREQ(record_utc_text(0).data(), "1970-01-01T00:00:00Z");
    // Sensor steps of 1/16 °C come back exactly from the float °F.
    for (const double celsius : {18.1875, -10.0625, 0.0, 85.0, -55.0}) {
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
    const Case cases[] = {
        {"ordinary", {1798209505, 64.7375, 18.1875, 0, 4.191}, "0"},
        {"no direction", {1798209505, 50.0, 10.0, NO_DIRECTION, 0.0}, "null"},
        {"widest values", {1798209505, -1e300, -1e300, 15, 1e300}, "15"},
    };
    for (const Case& c : cases) {
        const auto j = nlohmann::json::parse(mqtt_payload("4600000005A0011D", c.record), nullptr, false);
        ASSERT_TRUE(j.is_object()) << c.name;
        EXPECT_EQ(j["station"], "4600000005A0011D") << c.name;
        EXPECT_EQ(j["time"], "2026-12-25T14:38:25Z") << c.name;
        EXPECT_EQ(j["unix_time"], 1798209505) << c.name;
        EXPECT_EQ(j["direction"].dump(), c.direction) << c.name;
        EXPECT_NEAR(j["temperature_c"].get<double>(), c.record.celsius, 1e-4 * std::max(1.0, std::abs(c.record.celsius)));
        EXPECT_NEAR(j["wind_mph"].get<double>(), c.record.mph, 1e-3 * std::max(1.0, c.record.mph)) << c.name;
    }
}

TEST(WeatherRecord, MqttSettings) {
    struct Case {
        const char* server;
        const char* prefix;
        bool valid;
    };
    const Case cases[] = {{"localhost", nullptr, true},     {"10.0.0.2:1884", "home/weather", true},
                          {"host:", nullptr, false},        {"host:65536", nullptr, false},
                          {":1883", nullptr, false},        {"host", "a/+/b", false},
                          {"host", "", false},              {nullptr, "x\\\\y", false}};
    for (const Case& c : cases) {
        EXPECT_EQ(mqtt_settings_valid(c.server, c.prefix), c.valid)
            << (c.server ? c.server : "-") << " " << (c.prefix ? c.prefix : "-");
    }
}

}  // namespace

// The record of one reading and the text forms its outputs share.

#include "apps/weather/record.h"

#include <cmath>
#include <cstdio>

namespace {

constexpr double FAHRENHEIT_ZERO = 32.0;
constexpr double FAHRENHEIT_PER_CELSIUS = 1.8;
// The sensor resolves 1/16 °C at best: four decimals keep every step it gives and drop
// the float noise of the way back from °F.
constexpr double CELSIUS_DECIMALS = 1e4;

}  // namespace

WeatherRecord record_make(std::time_t time, float fahrenheit, std::int16_t direction, double mph) {
    WeatherRecord record;
    record.time = time;
    record.fahrenheit = static_cast<double>(fahrenheit);
    const double celsius = (record.fahrenheit - FAHRENHEIT_ZERO) / FAHRENHEIT_PER_CELSIUS;
    record.celsius = std::round(celsius * CELSIUS_DECIMALS) / CELSIUS_DECIMALS;
    record.direction = direction;
    record.mph = mph;
    return record;
}

RomText record_rom_text(const RomNumber& rom) {
    RomText text{};
    for (std::size_t i = 0; i < rom.size(); ++i) {
        std::snprintf(&text[2 * i], 3, "%02X", rom[rom.size() - 1 - i]);
    }
    return text;
}

TimeText record_utc_text(std::time_t time) {
    TimeText text{};
    std::tm utc{};
    if (gmtime_r(&time, &utc) == nullptr ||
        std::strftime(text.data(), text.size(), "%Y-%m-%dT%H:%M:%SZ", &utc) == 0) {
        text[0] = '\0';  // a year past 9999: no time text rather than a cut one
    }
    return text;
}

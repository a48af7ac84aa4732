#pragma once
// One weather record as the station's outputs beyond the console keep it: the values
// the console line shows, with the time as a point in time rather than a local clock.

#include <array>
#include <cstdint>
#include <ctime>

#include "util/types.h"

struct WeatherRecord {
    std::time_t time = 0;        // when the reading ended, as printed
    double fahrenheit = 0.0;     // as printed
    double celsius = 0.0;
    std::int16_t direction = 0;  // corrected, 0..15, or NO_DIRECTION
    double mph = 0.0;
};

// The record of one reading, with the values station_read gave.
WeatherRecord record_make(std::time_t time, float fahrenheit, std::int16_t direction, double mph);

// 16 upper-case hex digits, byte 7 first, as the console prints a RomNumber.
using RomText = std::array<char, 17>;
RomText record_rom_text(const RomNumber& rom);

// ISO 8601 in UTC, as "2026-12-25T14:38:25Z".
using TimeText = std::array<char, 21>;
TimeText record_utc_text(std::time_t time);

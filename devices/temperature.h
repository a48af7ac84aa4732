#pragma once
// KT315 temperature sensor (family 0x10): one powered conversion, read back with CRC8
// and refined with the count registers.

#include <cstdint>

#include "util/types.h"

inline constexpr std::uint8_t TEMPERATURE_FAMILY = 0x10;

// Measures the sensor rom (which becomes the port's current_rom) in degrees Celsius.
// Two conversion cycles; 1 when a value was stored into celsius, else 0 (celsius then
// untouched). Takes about two seconds. A damaged scratchpad read is read again; the
// power-on value (85 degrees) counts only from a conversion the chip is shown to have
// kept its power through (its alarm bytes are marked for it, then recalled from EEPROM).
std::int16_t temperature_measure(PortNumber port, const RomNumber& rom, float& celsius);

#pragma once
// Battery monitor (family 0x26), the front end of the humidity sensor: it converts its
// own supply voltage or the voltage on its A/D input pin, and measures its temperature.
// The fetch forms report failure apart from the value; the read forms return failures in
// band: -1.0 V (never a reading), -1.0 or 0.0 degrees Celsius (which are also readings).
// In the fetch forms and battery_set_input a step the line damaged (a selection, a check
// code, a recall or conversion the chip did not take) is made again, a few times at most;
// the input's write is checked by reading the page before it is repeated.

#include <cstdint>

#include "util/types.h"

inline constexpr std::uint8_t BATTERY_FAMILY = 0x26;

// Makes the converter measure the supply voltage (supply 1) or the A/D input pin
// (supply 0), storing the choice in the chip. 1 when the chip's configuration selects
// that input, already or after the write; 0 on failure.
std::int16_t battery_set_input(PortNumber port, std::int16_t supply, const RomNumber& rom);
// Converts and reads the chosen voltage in volts; -1.0 when no reading of that input
// was obtained. Prints "DIDN'T WRITE CORRECTLY" when the convert command is not echoed.
float battery_read_voltage(PortNumber port, std::int16_t supply, const RomNumber& rom);
// The same: 1 with the reading in volts, 0 (volts untouched) when none was obtained.
std::int16_t battery_fetch_voltage(PortNumber port, std::int16_t supply, const RomNumber& rom,
                                   float& volts);
// Converts and reads the chip's temperature in degrees Celsius; 0.0 when the recall of
// the result failed, -1.0 when reading it failed.
double battery_read_temperature(PortNumber port, const RomNumber& rom);
// Converts and reads the temperature: 1 with degrees Celsius, 0 (degrees untouched)
// when the conversion, the recall or the read failed or the conversion had not ended.
std::int16_t battery_fetch_temperature(PortNumber port, const RomNumber& rom, double& degrees);

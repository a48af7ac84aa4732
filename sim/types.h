#pragma once
// Words shared by every part of the simulator: registration numbers, bus speeds,
// bus power states, presence answers and simulated time.

#include <array>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace sim {

// A registration number as the chip holds it: byte 0 the family code, bytes 1-6 the
// serial number, byte 7 the CRC8 of bytes 0-6. Bit i is bit (i % 8) of byte (i / 8),
// the order in which the chip sends it on the bus.
using Rom = std::array<std::uint8_t, 8>;

inline bool rom_bit(const Rom& rom, int i) { return (rom[i / 8] >> (i % 8)) & 1; }

// The printed form: 16 upper-case hex digits, byte 7 (the CRC) first, family code last.
std::string rom_text(const Rom& rom);
// Parses the printed form (upper or lower case). False if it is not 16 hex digits.
bool parse_rom_text(std::string_view text, Rom& rom);
// family + 48-bit serial number (bytes 1-6, least significant first) + computed CRC.
Rom make_rom(std::uint8_t family, std::uint64_t serial);

// Simulated time since the simulator started. It runs with the real clock and jumps
// ahead over slots, pulses and conversions in fast timing, so a chip always sees the
// durations the hardware would.
using Time = std::chrono::nanoseconds;
using Duration = std::chrono::nanoseconds;

inline double seconds(Time t) { return std::chrono::duration<double>(t).count(); }

enum class Speed { normal, overdrive };

// What holds the data line up between slots.
enum class Power {
  off,            // the device is not connected to the master (left, or behind an open switch)
  normal,         // the weak pull-up resistor
  strong_pullup,  // the adapter's strong pull-up (5 V, low impedance)
  program,        // the 12 V program pulse
};

// A device's answer to a reset pulse.
enum class Presence { none, present, alarming };

}  // namespace sim

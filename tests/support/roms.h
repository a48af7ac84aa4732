#pragma once
// Registration numbers for tests: built with their CRC byte, printed as the programs
// print them, and ordered as the bus search finds them.

#include <cstdint>
#include <string>
#include <vector>

#include "util/types.h"

namespace test_support {

// family, serial bytes 1-6 (least significant first) and the CRC8 in byte 7, computed
// bit by bit here (independent of the library's table).
RomNumber rom_of(std::uint8_t family, std::uint64_t serial);
std::uint8_t crc8_bitwise(const std::uint8_t* bytes, std::size_t count);
// 16 upper-case hex digits, byte 7 first.
std::string rom_text(const RomNumber& rom);
// Bit i of the number (bit i % 8 of byte i / 8).
bool rom_bit(const RomNumber& rom, int i);
// The search takes the 0 branch first, from bit 0 upward: this sorts numbers in the
// order it finds them.
bool search_order_less(const RomNumber& a, const RomNumber& b);
std::vector<RomNumber> in_search_order(std::vector<RomNumber> roms);

// A scenario for the simulator: plain devices (only a number) on the adapter's line.
struct PlainDevice {
  RomNumber rom;
  bool alarm = false;      // takes part in alarm searches
  bool overdrive = false;  // can go to overdrive speed
};
std::string plain_bus_json(const std::vector<PlainDevice>& devices);
std::string plain_bus_json(const std::vector<RomNumber>& roms);

// 100 numbers in a few families whose serial numbers share long prefixes, so that the
// search meets discrepancies deep in the tree as well as near its root.
std::vector<RomNumber> crowded_bus();

}  // namespace test_support

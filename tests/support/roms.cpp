#include "support/roms.h"

#include <algorithm>
#include <cstdio>

namespace test_support {

std::uint8_t crc8_bitwise(const std::uint8_t* bytes, std::size_t count) {
  unsigned r = 0;
  for (std::size_t k = 0; k < count; ++k) {
    r ^= bytes[k];
    for (int i = 0; i < 8; ++i) r = (r & 1U) ? (r >> 1) ^ 0x8CU : r >> 1;
  }
  return static_cast<std::uint8_t>(r);
}

RomNumber rom_of(std::uint8_t family, std::uint64_t serial) {
  RomNumber rom{};
  rom[0] = family;
  for (int i = 1; i <= 6; ++i) rom[i] = static_cast<std::uint8_t>(serial >> (8 * (i - 1)));
  rom[7] = crc8_bitwise(rom.data(), 7);
  return rom;
}

std::string rom_text(const RomNumber& rom) {
  std::string text;
  char digits[3];
  for (int i = 7; i >= 0; --i) {
    std::snprintf(digits, sizeof digits, "%02X", rom[i]);
    text += digits;
  }
  return text;
}

bool rom_bit(const RomNumber& rom, int i) { return (rom[i / 8] >> (i % 8)) & 1; }

bool search_order_less(const RomNumber& a, const RomNumber& b) {
  for (int i = 0; i < 64; ++i)
    if (rom_bit(a, i) != rom_bit(b, i)) return !rom_bit(a, i);
  return false;
}

std::vector<RomNumber> in_search_order(std::vector<RomNumber> roms) {
  std::sort(roms.begin(), roms.end(), search_order_less);
  return roms;
}

}  // namespace test_support

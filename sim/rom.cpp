/*
 * Converts ROM numbers to and from 16 hex digits and builds them from family and serial; the text
 * runs from rom[7], the CRC, down to rom[0], the family.
 */
#include <cstdio>

#include "sim/crc.h"
#include "sim/types.h"

namespace sim {

std::string rom_text(const Rom& rom) {
  char text[17];
  for (int i = 0; i < 8; ++i) std::snprintf(text + 2 * i, 3, "%02X", rom[7 - i]);
  return std::string(text, 16);
}

static int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

bool parse_rom_text(std::string_view text, Rom& rom) {
  if (text.size() != 16) return false;
  // Filled apart, so a bad digit leaves the caller's `rom` unchanged.
  Rom parsed{};
  for (int i = 0; i < 8; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return false;
    parsed[7 - i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  rom = parsed;
  return true;
}

Rom make_rom(std::uint8_t family, std::uint64_t serial) {
  Rom rom{};
  rom[0] = family;
  // Low byte first; bits above the 48th are dropped.
  for (int i = 0; i < 6; ++i) rom[1 + i] = static_cast<std::uint8_t>(serial >> (8 * i));
  rom[7] = crc8(std::span<const std::uint8_t>(rom.data(), 7));
  return rom;
}

}  // namespace sim

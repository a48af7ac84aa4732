/*
 * Builds 8-byte registration numbers with a computed CRC, prints and sorts them, and turns lists
 * of them into the simulator's JSON. The sort compares through rom_bit, and crowded_bus makes its
 * numbers with rom_of, so they carry a matching last byte.
 */
#include "support/roms.h"

#include <algorithm>
#include <cstdio>

namespace test_support {

std::uint8_t crc8_bitwise(const std::uint8_t* bytes, std::size_t count) {
  unsigned r = 0;
  for (std::size_t k = 0; k < count; ++k) {
    r ^= bytes[k];
    // Works from the least significant bit: a 1 shifted out folds in 0x8C. Seven bytes followed by
    // their own CRC give 0.
    for (int i = 0; i < 8; ++i) r = (r & 1U) ? (r >> 1) ^ 0x8CU : r >> 1;
  }
  return static_cast<std::uint8_t>(r);
}

RomNumber rom_of(std::uint8_t family, std::uint64_t serial) {
  RomNumber rom{};
  rom[0] = family;
  // Bits of serial above bit 47 are dropped: 0x010203040506 gives rom[1] = 0x06 and rom[6] = 0x01.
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
  // The lowest differing bit decides: family 0x50 sorts before 0x01 because bit 0 is 0 in 0x50.
  // Equal numbers give false, as std::sort requires.
  for (int i = 0; i < 64; ++i)
    if (rom_bit(a, i) != rom_bit(b, i)) return !rom_bit(a, i);
  return false;
}

std::vector<RomNumber> in_search_order(std::vector<RomNumber> roms) {
  std::sort(roms.begin(), roms.end(), search_order_less);
  return roms;
}

std::string plain_bus_json(const std::vector<PlainDevice>& devices) {
  std::string json = "{\"devices\": [";
  for (std::size_t i = 0; i < devices.size(); ++i) {
    const PlainDevice& d = devices[i];
    json += i ? ",\n" : "\n";
    json += "{\"rom\": \"" + rom_text(d.rom) + "\"";
    if (d.alarm) json += ", \"alarm\": true";
    if (d.overdrive) json += ", \"overdrive\": true";
    json += "}";
  }
  return json + "]}";
}

std::string plain_bus_json(const std::vector<RomNumber>& roms) {
  std::vector<PlainDevice> devices;
  for (const RomNumber& rom : roms) devices.push_back({rom});
  return plain_bus_json(devices);
}

std::vector<RomNumber> crowded_bus() {
  std::vector<RomNumber> roms;
  // Families differing in low and in high bits; serials that differ only in their last
  // bits, only in their first bits, and in between.
  const std::uint8_t families[] = {0x01, 0x81, 0x50, 0x28};
  for (int k = 0; k < 100; ++k) {
    const std::uint8_t family = families[k % 4];
    const std::uint64_t n = static_cast<std::uint64_t>(k / 4);
    std::uint64_t serial;
    // k = 5 gives family 0x81, n = 1 and serial 0x5A0001005A00. n is at most 24, so it fits the
    // zero bits each pattern leaves for it, and no two k give the same number.
    switch (k % 3) {
      case 0: serial = 0x5A5A5A5A0000ULL | n; break;          // shared high bits
      case 1: serial = (n << 40) | 0x00005A5A5A5AULL; break;  // shared low bits
      default: serial = 0x5A0000005A00ULL | (n << 24); break; // shared both ends
    }
    roms.push_back(rom_of(family, serial));
  }
  return roms;
}

}  // namespace test_support

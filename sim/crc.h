#pragma once
// The two check codes the chips compute: CRC8 (x^8 + x^5 + x^4 + 1) and CRC16
// (x^16 + x^15 + x^2 + 1), both shifted least significant bit first.

#include <cstdint>
#include <span>

namespace sim {

std::uint8_t crc8_step(std::uint8_t crc, std::uint8_t byte);
std::uint8_t crc8(std::span<const std::uint8_t> bytes, std::uint8_t seed = 0);

std::uint16_t crc16_step(std::uint16_t crc, std::uint8_t byte);
std::uint16_t crc16(std::span<const std::uint8_t> bytes, std::uint16_t seed = 0);

}  // namespace sim

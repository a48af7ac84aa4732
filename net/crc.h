#pragma once
// CRC8 (x^8 + x^5 + x^4 + 1) and CRC16 (x^16 + x^15 + x^2 + 1), both least significant
// bit first, with one running accumulator of each per port.

#include <cstddef>
#include <cstdint>

#include "util/types.h"

// A CRC16 exchange fed with the device's inverted CRC bytes ends here when intact.
inline constexpr std::uint16_t CRC16_GOOD = 0xB001;

void crc8_seed(PortNumber port, std::uint16_t value);
std::uint8_t crc8_add(PortNumber port, std::uint8_t byte);
void crc16_seed(PortNumber port, std::uint16_t value);
std::uint16_t crc16_add(PortNumber port, std::uint8_t byte);
// crc16_add over count bytes in order; returns the accumulator after the last one (as it
// stands when count is 0).
std::uint16_t crc16_add_block(PortNumber port, const std::uint8_t* bytes, std::size_t count);

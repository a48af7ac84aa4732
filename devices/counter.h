#pragma once
// KT551 counter (family 0x1D): the 32-bit event counter of a memory page.

#include <cstdint>

#include "util/types.h"

inline constexpr std::uint8_t COUNTER_FAMILY = 0x1D;

// Reads the counter of page (rom becomes the port's current_rom). 1 with a good CRC16;
// count is written only then.
std::int16_t counter_fetch(PortNumber port, const RomNumber& rom, std::uint16_t page,
                           std::uint32_t& count);

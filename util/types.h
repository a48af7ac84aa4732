#pragma once
// Types shared by every layer of buslib.

#include <array>
#include <cstdint>

// Index of one of the per-port slots; every per-port table has PORT_SLOTS entries.
using PortNumber = std::uint16_t;
inline constexpr PortNumber PORT_SLOTS = 16;

// Byte 0 is the family code, bytes 1-6 the serial number, byte 7 the CRC8 of bytes 0-6.
using RomNumber = std::array<std::uint8_t, 8>;

// Index into the message table; 0 means no error.
using ErrorCode = std::int16_t;

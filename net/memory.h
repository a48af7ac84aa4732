#pragma once
// Generic memory routines for EPROM and scratchpad devices, addressing the device named
// by the port's current_rom. Each returns on its first failure with a code recorded.

#include <cstdint>

#include "util/types.h"

// Memory command bytes (copy scratchpad has the value of match ROM, sent after the number).
inline constexpr std::uint8_t MEMORY_WRITE_SCRATCHPAD = 0x0F;
inline constexpr std::uint8_t MEMORY_READ_SCRATCHPAD = 0xAA;
inline constexpr std::uint8_t MEMORY_COPY_SCRATCHPAD = 0x55;

// A scratchpad page is 32 bytes; one transfer carries at most this many data bytes.
inline constexpr std::uint16_t SCRATCHPAD_PAGE_SIZE = 32;
inline constexpr std::uint16_t SCRATCHPAD_DATA_MAX = 37;

// Programs one EPROM byte. first 1 starts a run (select, command, address); later calls
// of the run pass first 0 and the next address and send only the data byte. crc16 0: the
// device answers with a CRC-8 byte, 1: with two inverted CRC-16 bytes. Returns the byte
// read back after the program pulse (the caller compares it), or -1 on a failure
// (codes 4, 15, 22 or 13).
std::int16_t eprom_burn_byte(PortNumber port, std::uint8_t data, std::uint16_t address,
                             std::uint8_t command, std::int16_t crc16, std::int16_t first);
// Writes length bytes (at most SCRATCHPAD_DATA_MAX) to the scratchpad for page and reads
// them back. 1 when address, ending offset and data read back match. 0 on a failed block
// (12), a wrong address or ending offset (18) or different data (17); a longer length is
// refused with code 11 and nothing is sent.
std::int16_t scratchpad_write_verify(PortNumber port, const std::uint8_t* data,
                                     std::uint16_t page, std::uint16_t length);
// Copies the scratchpad into memory with the authorization bytes of page and length.
// 1 when the device accepted the copy (it is not waited for); 0 on a failed block (12) or
// wrong authorization read back (18).
std::int16_t scratchpad_copy(PortNumber port, std::uint16_t page, std::uint16_t length);

#pragma once
// Block transfer: up to BLOCK_MAX bytes onto the bus and back in one exchange.

#include <cstdint>

#include "util/types.h"

inline constexpr std::int16_t BLOCK_MAX = 64;

// Sends length bytes of buffer (after a bus reset when do_reset is not 0) and stores,
// in place, the byte read back for each. 1 on success; 0 with code 11 (length outside
// 0..BLOCK_MAX, nothing sent), 1 (reset failed), 9 or 10 (adapter re-detected).
// The reset goes out in the same exchange as the block; when it fails, buffer is left
// as it was.
std::int16_t bus_exchange_block(PortNumber port, std::int16_t do_reset, std::uint8_t* buffer,
                                std::int16_t length);

// Appends length bytes to an exchange being built in send at count, as bus data: the
// switch to data mode when needed, every 0xE3 doubled. Returns the new count; send
// needs room for 1 + 2 * length more bytes.
std::int16_t block_put_data(PortNumber port, std::uint8_t* send, std::int16_t count,
                            const std::uint8_t* bytes, std::int16_t length);

#pragma once
// The bus master's side of the KT956's message authentication code: the SHA-1
// compression of one 64-byte block, the three block layouts the device commands use,
// and the byte order in which a MAC travels on the bus. No bus traffic, no state.

#include <array>
#include <cstdint>

#include "util/types.h"

inline constexpr std::int16_t MAC_BLOCK_SIZE = 64;
inline constexpr std::int16_t MAC_BYTES_SIZE = 20;
inline constexpr std::int16_t SHA_SECRET_SIZE = 8;
inline constexpr std::int16_t SHA_PAGE_SIZE = 32;
inline constexpr std::int16_t SHA_SCRATCHPAD_SIZE = 8;

// One slot per block byte; only the low 8 bits of a slot take part.
using MacBlock = std::array<std::uint16_t, MAC_BLOCK_SIZE>;
// A MAC as the device sends and receives it: e, d, c, b, a, each least significant
// byte first.
using MacBytes = std::array<std::uint8_t, MAC_BYTES_SIZE>;

// SHA-1 compression of one block from the SHA-1 initial values, without the final
// addition of those values: a..e are the working variables after step 79.
void sha1_mac(const MacBlock& block, std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
              std::uint32_t& d, std::uint32_t& e);

// The 20-byte bus form of a result.
void sha1_mac_bytes(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                    std::uint32_t e, MacBytes& out);

// The next device secret taken from a result: e then d, least significant byte first
// (the first eight of its mac_bytes).
void sha1_next_secret(std::uint32_t d, std::uint32_t e, std::uint8_t* secret);

// Block layouts. secret: 8 bytes; page: 32 bytes (the copy uses bytes 0-27 only);
// scratchpad: the 8 data bytes of a Read Scratchpad; rom: bytes 0-6 are used.

// Authorisation of a copy scratchpad; address gives the page number (address >> 5) & 7.
void mac_block_copy(MacBlock& block, const std::uint8_t* secret, const std::uint8_t* page,
                    const std::uint8_t* scratchpad, std::uint16_t address, const RomNumber& rom);
// Compute next secret over a page and the scratchpad.
void mac_block_next_secret(MacBlock& block, const std::uint8_t* secret, const std::uint8_t* page,
                           const std::uint8_t* scratchpad);
// Read authenticated page; target is the address read back from the scratchpad.
void mac_block_auth_page(MacBlock& block, const std::uint8_t* secret, const std::uint8_t* page,
                         std::uint16_t target, const RomNumber& rom,
                         const std::uint8_t* scratchpad);

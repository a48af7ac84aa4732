#pragma once
// The KT956's message authentication code, as the chip computes it.
//
// The chip hashes one 64-byte block with the SHA-1 compression function and
// stops before the final addition of the start values. Every block it builds
// ends in the standard SHA-1 padding of a 55-byte message, so the result is
// the SHA-1 digest of the block's first 55 bytes minus the start values; that
// is how it is computed here, with libcrypto.

#include <array>
#include <cstdint>

namespace sim {

using MacBlock = std::array<std::uint8_t, 64>;
// Bus order: words e, d, c, b, a, each least significant byte first.
using Mac = std::array<std::uint8_t, 20>;
using Secret = std::array<std::uint8_t, 8>;
using PageImage = std::array<std::uint8_t, 32>;
using ScratchData = std::array<std::uint8_t, 8>;
using RomBytes = std::array<std::uint8_t, 8>;

// MAC of a block whose bytes 55-63 are the 55-byte padding tail.
Mac sha_mac(const MacBlock& block);

// The three blocks the chip hashes.
MacBlock mac_block_copy(const Secret& secret, const PageImage& page, const ScratchData& scratch,
                        std::uint16_t target_address, const RomBytes& rom);
MacBlock mac_block_next_secret(const Secret& secret, const PageImage& page,
                               const ScratchData& scratch);
MacBlock mac_block_auth_page(const Secret& secret, const PageImage& page,
                             const ScratchData& scratch, std::uint16_t target_address,
                             const RomBytes& rom);

// The next secret is the first eight bytes of the MAC (words e and d).
Secret next_secret_from(const Mac& mac);

}  // namespace sim

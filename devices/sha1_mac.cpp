/*
 * Builds the 64-byte input blocks of three device commands, runs one SHA-1 compression over them
 * and turns the result words into bus bytes or a new secret. A caller fills a block with one of
 * the mac_block functions, passes it to sha1_mac, and hands the words on to sha1_mac_bytes or
 * sha1_next_secret. Each layout writes all 64 entries, so a block can be used again without
 * clearing it.
 */
#include "devices/sha1_mac.h"

namespace {

// SHA-1 initial hash values (FIPS 180-1).
constexpr std::uint32_t H0 = 0x67452301;
constexpr std::uint32_t H1 = 0xEFCDAB89;
constexpr std::uint32_t H2 = 0x98BADCFE;
constexpr std::uint32_t H3 = 0x10325476;
constexpr std::uint32_t H4 = 0xC3D2E1F0;

// bits must be 1 to 31: with 0 the right shift would be by 32, which is undefined for a 32-bit
// value.
constexpr std::uint32_t rotate_left(std::uint32_t value, int bits)
{
    return (value << bits) | (value >> (32 - bits));
}

// count bytes into the block from entry first on.
void put_bytes(MacBlock& block, int first, const std::uint8_t* bytes, int count)
{
    for (int i = 0; i < count; ++i) {
        block[first + i] = bytes[i];
    }
}

// Entries first to last, both included, set to value.
void fill_entries(MacBlock& block, int first, int last, std::uint8_t value)
{
    for (int i = first; i <= last; ++i) {
        block[i] = value;
    }
}

// Entries 55-63 of every layout: SHA-1 padding of a 55-byte message (440 bits).
void fill_tail(MacBlock& block)
{
    block[55] = 0x80;
    fill_entries(block, 56, 61, 0x00);
    block[62] = 0x01;
    block[63] = 0xB8;
}

// The secret is split: bytes 0-3 open the block, and bytes 4-7 go to entries 48-51, behind the
// page and scratchpad data.
void fill_secret(MacBlock& block, const std::uint8_t* secret)
{
    put_bytes(block, 0, secret, 4);
    put_bytes(block, 48, secret + 4, 4);
}

// Least significant byte first: 0x11223344 goes out as 44 33 22 11.
void put_word(std::uint32_t word, std::uint8_t* out)
{
    for (int i = 0; i < 4; ++i) {
        out[i] = static_cast<std::uint8_t>(word >> (8 * i));
    }
}

}  // namespace

void sha1_mac(const MacBlock& block, std::uint32_t& a, std::uint32_t& b, std::uint32_t& c,
              std::uint32_t& d, std::uint32_t& e)
{
    std::array<std::uint32_t, 80> w{};
    for (int t = 0; t < 16; ++t) {
        // Message words are read most significant byte first, the reverse of put_word. The mask
        // keeps the upper half of a 16-bit slot out of the neighbouring bytes.
        w[t] = (static_cast<std::uint32_t>(block[4 * t] & 0xFF) << 24) |
               (static_cast<std::uint32_t>(block[4 * t + 1] & 0xFF) << 16) |
               (static_cast<std::uint32_t>(block[4 * t + 2] & 0xFF) << 8) |
               static_cast<std::uint32_t>(block[4 * t + 3] & 0xFF);
    }
    for (int t = 16; t < 80; ++t) {
        w[t] = rotate_left(w[t - 3] ^ w[t - 8] ^ w[t - 14] ^ w[t - 16], 1);
    }

    a = H0;
    b = H1;
    c = H2;
    d = H3;
    e = H4;
    for (int t = 0; t < 80; ++t) {
        std::uint32_t f = 0;
        std::uint32_t k = 0;
        if (t < 20) {
            f = (b & c) | (~b & d);
            k = 0x5A827999;
        } else if (t < 40) {
            f = b ^ c ^ d;
            k = 0x6ED9EBA1;
        } else if (t < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8F1BBCDC;
        } else {
            f = b ^ c ^ d;
            k = 0xCA62C1D6;
        }
        const std::uint32_t temp = rotate_left(a, 5) + f + e + w[t] + k;
        e = d;
        d = c;
        c = rotate_left(b, 30);
        b = a;
        a = temp;
    }
    // No final addition of the initial values: the device compares these words.
}

void sha1_mac_bytes(std::uint32_t a, std::uint32_t b, std::uint32_t c, std::uint32_t d,
                    std::uint32_t e, MacBytes& out)
{
    put_word(e, &out[0]);
    put_word(d, &out[4]);
    put_word(c, &out[8]);
    put_word(b, &out[12]);
    put_word(a, &out[16]);
}

void sha1_next_secret(std::uint32_t d, std::uint32_t e, std::uint8_t* secret)
{
    put_word(e, &secret[0]);
    put_word(d, &secret[4]);
}

void mac_block_copy(MacBlock& block, const std::uint8_t* secret, const std::uint8_t* page,
                    const std::uint8_t* scratchpad, std::uint16_t address, const RomNumber& rom)
{
    fill_secret(block, secret);
    put_bytes(block, 4, page, 28);
    put_bytes(block, 32, scratchpad, 8);
    // Address 0x0047 gives page 2; the address's high byte has no influence.
    block[40] = static_cast<std::uint16_t>(((address & 0xFF) >> 5) & 0x07);
    put_bytes(block, 41, rom.data(), 7);
    fill_entries(block, 52, 54, 0xFF);
    fill_tail(block);
}

void mac_block_next_secret(MacBlock& block, const std::uint8_t* secret, const std::uint8_t* page,
                           const std::uint8_t* scratchpad)
{
    fill_secret(block, secret);
    put_bytes(block, 4, page, 32);
    fill_entries(block, 36, 39, 0xFF);
    // Only the low six bits of the first scratchpad byte enter the block: 0xC5 becomes 0x05.
    block[40] = scratchpad[0] & 0x3F;
    put_bytes(block, 41, scratchpad + 1, 7);
    fill_entries(block, 52, 54, 0xFF);
    fill_tail(block);
}

void mac_block_auth_page(MacBlock& block, const std::uint8_t* secret, const std::uint8_t* page,
                         std::uint16_t target, const RomNumber& rom,
                         const std::uint8_t* scratchpad)
{
    fill_secret(block, secret);
    put_bytes(block, 4, page, 32);
    fill_entries(block, 36, 39, 0xFF);
    // Bit 6 is always set, bit 0 of target moves to bit 3, and the page number fills bits 0-2:
    // target 0x0060 gives 0x43, 0x0061 gives 0x4B.
    block[40] = static_cast<std::uint16_t>(0x40 | ((target & 0x01) << 3) | ((target >> 5) & 0x07));
    put_bytes(block, 41, rom.data(), 7);
    // Of the scratchpad only bytes 4-6 take part in this MAC.
    put_bytes(block, 52, scratchpad + 4, 3);
    fill_tail(block);
}

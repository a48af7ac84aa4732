// The MAC computation against the published "abc" result and libcrypto's SHA-1, the
// bus byte order of a MAC and the placement of every input in the three block layouts.

#include <gtest/gtest.h>
#include <openssl/sha.h>

#include <array>
#include <cstdint>
#include <random>

#include "devices/sha1_mac.h"

namespace {

struct Words {
    std::uint32_t a, b, c, d, e;
    bool operator==(const Words&) const = default;
};

Words mac_of(const MacBlock& block)
{
    Words w{};
    sha1_mac(block, w.a, w.b, w.c, w.d, w.e);
    return w;
}

constexpr std::array<std::uint32_t, 5> INITIAL = {0x67452301, 0xEFCDAB89, 0x98BADCFE,
                                                  0x10325476, 0xC3D2E1F0};

std::uint32_t big_endian_word(const unsigned char* p)
{
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) |
           std::uint32_t{p[3]};
}

MacBlock abc_block()
{
    MacBlock block{};
    block[0] = 0x61;
    block[1] = 0x62;
    block[2] = 0x63;
    block[3] = 0x80;
    block[63] = 0x18;
    return block;
}

}  // namespace

TEST(Sha1Mac, AbcGivesTheWorkingVariablesAndTheDigest)
{
    const Words w = mac_of(abc_block());
    EXPECT_EQ(w, (Words{0x42541B35, 0x5738D5E1, 0x21834873, 0x681E6DF6, 0xD8FDF6AD}));
    // Adding the start values gives the published digest a9993e36 4706816a ba3e2571 ...
    EXPECT_EQ(w.a + INITIAL[0], 0xA9993E36u);
    EXPECT_EQ(w.b + INITIAL[1], 0x4706816Au);
    EXPECT_EQ(w.c + INITIAL[2], 0xBA3E2571u);
    EXPECT_EQ(w.d + INITIAL[3], 0x7850C26Cu);
    EXPECT_EQ(w.e + INITIAL[4], 0x9CD0D89Du);
}

TEST(Sha1Mac, BusOrderIsEDCBAEachLeastSignificantByteFirst)
{
    const Words w = mac_of(abc_block());
    MacBytes bytes{};
    sha1_mac_bytes(w.a, w.b, w.c, w.d, w.e, bytes);
    const MacBytes want = {0xAD, 0xF6, 0xFD, 0xD8, 0xF6, 0x6D, 0x1E, 0x68, 0x73, 0x48,
                           0x83, 0x21, 0xE1, 0xD5, 0x38, 0x57, 0x35, 0x1B, 0x54, 0x42};
    EXPECT_EQ(bytes, want);

    std::array<std::uint8_t, 8> secret{};
    sha1_next_secret(w.d, w.e, secret.data());
    EXPECT_TRUE(std::equal(secret.begin(), secret.end(), bytes.begin()));
}

// Every layout is the SHA-1 padding of a 55-byte message, so for any 55 bytes the MAC
// is libcrypto's digest minus the initial values; slots above 255 count by their low byte.
TEST(Sha1Mac, AgreesWithLibcryptoForRandomBlocks)
{
    std::mt19937 random(20261222);
    std::uniform_int_distribution<int> byte(0, 255);
    std::uniform_int_distribution<int> high(0, 255);
    for (int round = 0; round < 200; ++round) {
        std::array<unsigned char, 55> message{};
        MacBlock block{};
        for (int i = 0; i < 55; ++i) {
            message[i] = static_cast<unsigned char>(byte(random));
            block[i] = static_cast<std::uint16_t>(message[i] | (high(random) << 8));
        }
        block[55] = 0x80;
        block[62] = 0x01;
        block[63] = 0xB8;

        unsigned char digest[SHA_DIGEST_LENGTH];
        SHA1(message.data(), message.size(), digest);
        const Words w = mac_of(block);
        const std::array<std::uint32_t, 5> got = {w.a, w.b, w.c, w.d, w.e};
        for (int i = 0; i < 5; ++i) {
            EXPECT_EQ(got[i], big_endian_word(digest + 4 * i) - INITIAL[i])
                << "round " << round << " word " << i;
        }

        MacBytes bytes{};
        sha1_mac_bytes(w.a, w.b, w.c, w.d, w.e, bytes);
        for (int i = 0; i < 20; ++i) {
            // byte i is byte (i % 4) of word 4 - i / 4, counted from the low end
            const std::uint32_t word = got[4 - i / 4];
            EXPECT_EQ(bytes[i], static_cast<std::uint8_t>(word >> (8 * (i % 4)))) << i;
        }
    }
}

TEST(Sha1Mac, EveryEntryCounts)
{
    std::mt19937 random(7);
    std::uniform_int_distribution<int> byte(0, 255);
    MacBlock block{};
    for (auto& slot : block) {
        slot = static_cast<std::uint16_t>(byte(random));
    }
    const Words base = mac_of(block);
    for (int i = 0; i < MAC_BLOCK_SIZE; ++i) {
        for (std::uint16_t flip : {0x01, 0x80}) {
            MacBlock changed = block;
            changed[i] ^= flip;
            EXPECT_NE(mac_of(changed), base) << "entry " << i << " flip " << flip;
        }
        // Only the low byte of a slot takes part.
        MacBlock high = block;
        high[i] |= 0x5A00;
        EXPECT_EQ(mac_of(high), base) << "entry " << i;
    }
}

// Inputs with distinct values, so each entry names where it came from.
namespace {

constexpr std::uint8_t SECRET[8] = {0x51, 0x52, 0x53, 0x54, 0x55, 0x56, 0x57, 0x58};
constexpr std::uint8_t SCRATCH[8] = {0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7, 0xC8};
constexpr RomNumber ROM = {0x33, 0x71, 0x72, 0x73, 0x74, 0x75, 0x76, 0x99};

std::array<std::uint8_t, 32> page_bytes()
{
    std::array<std::uint8_t, 32> page{};
    for (int i = 0; i < 32; ++i) {
        page[i] = static_cast<std::uint8_t>(0x80 + i);
    }
    return page;
}

// The expected value of every entry, spelled out per layout.
using Layout = std::array<int, MAC_BLOCK_SIZE>;

void tail(Layout& l)
{
    l[55] = 0x80;
    for (int i = 56; i <= 61; ++i) l[i] = 0x00;
    l[62] = 0x01;
    l[63] = 0xB8;
}

void secret_at(Layout& l)
{
    for (int i = 0; i < 4; ++i) {
        l[i] = SECRET[i];
        l[48 + i] = SECRET[4 + i];
    }
}

void check(const MacBlock& block, const Layout& want, const char* name)
{
    for (int i = 0; i < MAC_BLOCK_SIZE; ++i) {
        EXPECT_EQ(block[i], want[i]) << name << " entry " << i;
    }
}

constexpr std::uint16_t UNSET = 0xDEAD;

}  // namespace

TEST(Sha1Mac, CopyLayout)
{
    const auto page = page_bytes();
    // The page number comes from the low byte of the address: 0x1E5 is page 7.
    struct Case { std::uint16_t address; int page_number; };
    constexpr Case cases[] = {{0x0000, 0}, {0x0045, 2}, {0x007F, 3}, {0x0088, 4}, {0x01E5, 7}};
    for (const auto& c : cases) {
        MacBlock block;
        block.fill(UNSET);
        mac_block_copy(block, SECRET, page.data(), SCRATCH, c.address, ROM);
        Layout want{};
        secret_at(want);
        for (int i = 0; i < 28; ++i) want[4 + i] = page[i];
        for (int i = 0; i < 8; ++i) want[32 + i] = SCRATCH[i];
        want[40] = c.page_number;
        for (int i = 0; i < 7; ++i) want[41 + i] = ROM[i];
        want[52] = want[53] = want[54] = 0xFF;
        tail(want);
        check(block, want, "copy");
    }
}

TEST(Sha1Mac, NextSecretLayout)
{
    const auto page = page_bytes();
    MacBlock block;
    block.fill(UNSET);
    mac_block_next_secret(block, SECRET, page.data(), SCRATCH);
    Layout want{};
    secret_at(want);
    for (int i = 0; i < 32; ++i) want[4 + i] = page[i];
    for (int i = 36; i <= 39; ++i) want[i] = 0xFF;
    want[40] = SCRATCH[0] & 0x3F;
    for (int i = 1; i < 8; ++i) want[40 + i] = SCRATCH[i];
    want[52] = want[53] = want[54] = 0xFF;
    tail(want);
    check(block, want, "next secret");
}

TEST(Sha1Mac, AuthPageLayout)
{
    const auto page = page_bytes();
    // Entry 40 carries bit 0 of TA1 in bit 3 and the page number in bits 0-2.
    struct Case { std::uint16_t target; int entry40; };
    constexpr Case cases[] = {{0x0000, 0x40}, {0x0045, 0x4A}, {0x0060, 0x43}, {0x0021, 0x49}};
    for (const auto& c : cases) {
        MacBlock block;
        block.fill(UNSET);
        mac_block_auth_page(block, SECRET, page.data(), c.target, ROM, SCRATCH);
        Layout want{};
        secret_at(want);
        for (int i = 0; i < 32; ++i) want[4 + i] = page[i];
        for (int i = 36; i <= 39; ++i) want[i] = 0xFF;
        want[40] = c.entry40;
        for (int i = 0; i < 7; ++i) want[41 + i] = ROM[i];
        for (int i = 0; i < 3; ++i) want[52 + i] = SCRATCH[4 + i];
        tail(want);
        check(block, want, "auth page");
    }
}

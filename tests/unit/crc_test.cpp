/*
 * Checks the running CRC-8 and CRC-16 that the library keeps for each port. A port is seeded,
 * bytes are added, and the accumulator stays in the port, so a test can go on adding after a
 * helper has returned. Since that state outlives a test, each test seeds a port before relying on
 * it. Expected values are fixed check values or come from bitwise loops that don't call the
 * library.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "net/crc.h"

namespace {

// Wipes what the port had accumulated and leaves the new CRC there for further crc8_add() calls.
// No bytes give 0.
std::uint8_t crc8_of(PortNumber port, const std::vector<std::uint8_t>& bytes)
{
    crc8_seed(port, 0);
    std::uint8_t value = 0;
    for (std::uint8_t b : bytes) {
        value = crc8_add(port, b);
    }
    return value;
}

std::uint16_t crc16_of(PortNumber port, const std::vector<std::uint8_t>& bytes)
{
    crc16_seed(port, 0);
    std::uint16_t value = 0;
    for (std::uint8_t b : bytes) {
        value = crc16_add(port, b);
    }
    return value;
}

std::vector<std::uint8_t> ascii(const char* text)
{
    std::vector<std::uint8_t> bytes;
    for (; *text != '\0'; ++text) {
        // The cast keeps characters above 0x7F from turning negative where char is signed.
        bytes.push_back(static_cast<std::uint8_t>(*text));
    }
    return bytes;
}

// Bit by bit, for comparison with the table and parity methods.
std::uint8_t crc8_bitwise(const std::vector<std::uint8_t>& bytes)
{
    // Works lowest bit first, so the polynomial is in reflected form. For 0x80, seven shifts bring
    // the bit down to 1 and the eighth step yields 0x8C, as in the table test.
    unsigned r = 0;
    for (std::uint8_t b : bytes) {
        r ^= b;
        for (int i = 0; i < 8; ++i) {
            r = (r & 1U) != 0 ? (r >> 1) ^ 0x8CU : r >> 1;
        }
    }
    return static_cast<std::uint8_t>(r);
}

std::uint16_t crc16_bitwise(const std::vector<std::uint8_t>& bytes)
{
    // Same method with a 16-bit register: each byte enters at the low end.
    unsigned r = 0;
    for (std::uint8_t b : bytes) {
        r ^= b;
        for (int i = 0; i < 8; ++i) {
            r = (r & 1U) != 0 ? (r >> 1) ^ 0xA001U : r >> 1;
        }
    }
    return static_cast<std::uint16_t>(r);
}

TEST(Crc8, SingleBytesMatchTheTableRule)
{
    struct Case {
        std::uint8_t byte;
        std::uint8_t crc;
    };
    const Case cases[] = {{0x00, 0x00}, {0x01, 0x5E}, {0x02, 0xBC},
                          {0x03, 0xE2}, {0x80, 0x8C}, {0xFF, 0x35}};
    for (const Case& c : cases) {
        EXPECT_EQ(crc8_of(0, {c.byte}), c.crc) << int(c.byte);
    }
    // From a seed of 0 the byte itself selects the table entry, so this loop reaches all 256.
    for (unsigned i = 0; i < 256; ++i) {
        const std::vector<std::uint8_t> one{static_cast<std::uint8_t>(i)};
        EXPECT_EQ(crc8_of(0, one), crc8_bitwise(one)) << i;
    }
}

TEST(Crc8, CheckValuesAndRomNumbers)
{
    EXPECT_EQ(crc8_of(0, ascii("123456789")), 0xA1);
    const std::vector<std::uint8_t> rom{0x02, 0x1C, 0xB8, 0x01, 0x00, 0x00, 0x00};
    EXPECT_EQ(crc8_of(3, rom), 0xA2);
    // A block followed by its own CRC ends at 0.
    EXPECT_EQ(crc8_add(3, 0xA2), 0);
}

TEST(Crc8, SeedKeepsTheLowByte)
{
    // Only 0xA5 may remain of 0x1A5. Adding 0x00 to it then equals adding 0xA5 to a zero
    // accumulator.
    crc8_seed(0, 0x1A5);
    EXPECT_EQ(crc8_add(0, 0x00), crc8_of(1, {0xA5}));
}

TEST(Crc16, CheckValues)
{
    EXPECT_EQ(crc16_of(0, ascii("123456789")), 0xBB3D);
    EXPECT_EQ(crc16_of(0, ascii("abc")), 0x9738);
}

TEST(Crc16, ParityMethodMatchesBitwiseDivision)
{
    std::vector<std::uint8_t> block;
    for (unsigned i = 0; i < 300; ++i) {
        // Each pass checks a block one byte longer, from 1 to 300. As 37 is odd, the first 256
        // bytes take every value once.
        block.push_back(static_cast<std::uint8_t>(i * 37 + 11));
        EXPECT_EQ(crc16_of(2, block), crc16_bitwise(block)) << i;
    }
}

TEST(Crc16, InvertedCrcBytesEndAtTheGoodValue)
{
    const std::vector<std::vector<std::uint8_t>> blocks = {
        {0xA5, 0x00, 0x00},
        {0xF0, 0x20, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x55},
        ascii("the devices send their CRC inverted, low byte first"),
    };
    for (const auto& block : blocks) {
        // Port 5 still holds v afterwards, so the two calls below extend the same run. The low
        // byte must go first, or the result would not be the constant.
        const std::uint16_t v = crc16_of(5, block);
        const std::uint16_t inverted = static_cast<std::uint16_t>(~v);
        crc16_add(5, static_cast<std::uint8_t>(inverted & 0xFF));
        EXPECT_EQ(crc16_add(5, static_cast<std::uint8_t>(inverted >> 8)), CRC16_GOOD);
    }
}

TEST(Crc16, BlockContinuesTheRunningAccumulator)
{
    const std::vector<std::uint8_t> head = ascii("1234"), tail = ascii("56789");
    crc16_seed(3, 0);
    crc16_add_block(3, head.data(), head.size());
    // Four bytes and then five must give the CRC of "123456789" in one piece.
    EXPECT_EQ(crc16_add_block(3, tail.data(), tail.size()), 0xBB3D);
    // An empty block changes nothing and returns the accumulator as it stands.
    EXPECT_EQ(crc16_add_block(3, tail.data(), 0), 0xBB3D);
}

TEST(Crc, PortsHaveSeparateAccumulators)
{
    crc8_seed(0, 0);
    crc16_seed(0, 0);
    // Leaves port 0 in the middle of a run while other ports, including the highest one, are
    // seeded and used.
    crc8_add(0, 0x33);
    crc16_add(0, 0x33);
    crc8_of(1, ascii("other port"));
    crc16_of(1, ascii("other port"));
    crc8_seed(PORT_SLOTS - 1, 0x77);
    crc16_seed(PORT_SLOTS - 1, 0x7777);
    // Continuing port 0 gives the same as an uninterrupted run.
    EXPECT_EQ(crc8_add(0, 0x44), crc8_of(2, {0x33, 0x44}));
    EXPECT_EQ(crc16_add(0, 0x44), crc16_of(2, {0x33, 0x44}));
}

}  // namespace

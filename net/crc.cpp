// Check codes with one accumulator of each kind per port.

#include "net/crc.h"

#include <array>

namespace {

// Entry i is the CRC8 of the single byte i from 0; the reflected polynomial is 0x8C.
constexpr std::array<std::uint8_t, 256> make_crc8_table()
{
    std::array<std::uint8_t, 256> table{};
    for (unsigned i = 0; i < 256; ++i) {
        unsigned r = 0;
        unsigned b = i;
        for (int bit = 0; bit < 8; ++bit) {
            r = ((r ^ b) & 1U) != 0 ? (r >> 1) ^ 0x8CU : r >> 1;
            b >>= 1;
        }
        table[i] = static_cast<std::uint8_t>(r);
    }
    return table;
}

constexpr std::array<std::uint8_t, 256> crc8_table = make_crc8_table();

// 1 when the four-bit value has an odd number of one bits.
constexpr std::array<std::uint8_t, 16> odd_parity = {0, 1, 1, 0, 1, 0, 0, 1,
                                                     1, 0, 0, 1, 0, 1, 1, 0};

std::array<std::uint8_t, PORT_SLOTS> crc8_acc{};
std::array<std::uint16_t, PORT_SLOTS> crc16_acc{};

}  // namespace

void crc8_seed(PortNumber port, std::uint16_t value)
{
    crc8_acc[port] = static_cast<std::uint8_t>(value & 0xFFU);
}

std::uint8_t crc8_add(PortNumber port, std::uint8_t byte)
{
    crc8_acc[port] = crc8_table[crc8_acc[port] ^ byte];
    return crc8_acc[port];
}

void crc16_seed(PortNumber port, std::uint16_t value)
{
    crc16_acc[port] = value;
}

// A byte at a time without a 256-entry table: the parity of x decides the 0xC001 term,
// the two shifts of x give the rest of the reflected 0xA001 division.
std::uint16_t crc16_add(PortNumber port, std::uint8_t byte)
{
    const unsigned x = (byte ^ crc16_acc[port]) & 0xFFU;
    unsigned acc = crc16_acc[port] >> 8;
    if (odd_parity[x & 0x0FU] != odd_parity[x >> 4]) {
        acc ^= 0xC001U;
    }
    acc ^= (x << 6) ^ (x << 7);
    crc16_acc[port] = static_cast<std::uint16_t>(acc & 0xFFFFU);
    return crc16_acc[port];
}

std::uint16_t crc16_add_block(PortNumber port, const std::uint8_t* bytes, std::size_t count)
{
    for (std::size_t i = 0; i < count; ++i) {
        crc16_add(port, bytes[i]);
    }
    return crc16_acc[port];
}

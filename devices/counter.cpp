/*
 * Reads a memory page's 32-bit event counter by addressing the page's last byte, so that one data
 * byte comes back ahead of the counter. Command and read slots go out as one block together with
 * the device selection, and a CRC16 over both decides whether the caller's count is written.
 */
#include "devices/counter.h"

#include <array>

#include "link/block.h"
#include "net/crc.h"
#include "net/search.h"
#include "net/select.h"

namespace {

constexpr std::uint8_t CMD_READ_WITH_COUNTER = 0xA5;
constexpr std::uint16_t PAGE_SIZE = 32;

}  // namespace

std::int16_t counter_fetch(PortNumber port, const RomNumber& rom, std::uint16_t page,
                           std::uint32_t& count) {
    crc16_seed(port, 0);
    RomNumber current = rom;
    rom_number(port, current, 0);
    // The last byte of the page: the counter follows it.
    const auto address = static_cast<std::uint16_t>(page * PAGE_SIZE + (PAGE_SIZE - 1));
    // Byte 3 is the page's last byte, 4-7 the counter, 12-13 the CRC16.
    std::array<std::uint8_t, 14> block{};
    block.fill(0xFF);
    block[0] = CMD_READ_WITH_COUNTER;
    block[1] = static_cast<std::uint8_t>(address & 0xFF);
    block[2] = static_cast<std::uint8_t>(address >> 8);
    crc16_add_block(port, block.data(), 3);
    // A read: it may go out with the selection, in one exchange.
    if (device_select_block(port, block.data(), static_cast<std::int16_t>(block.size())) == 0) {
        return 0;
    }
    if (crc16_add_block(port, &block[3], block.size() - 3) != CRC16_GOOD) {
        return 0;
    }
    std::uint32_t value = 0;
    // The counter arrives least significant byte first: 01 02 00 00 gives 0x0201.
    for (std::size_t i = 7; i >= 4; --i) {
        value = (value << 8) | block[i];
    }
    count = value;
    return 1;
}

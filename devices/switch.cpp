/*
 * Switches the two channels, reads their state back as one byte and turns that byte into text.
 * Both bus functions select the device, exchange one block and run a CRC16 over the bytes sent and
 * then the bytes read, so a damaged answer ends as a failure. switch_query talks to whatever
 * device current_rom names, which switch_apply sets from its rom argument. switch_describe works
 * on the byte alone and needs no port.
 */
#include "devices/switch.h"

#include <array>

#include "link/block.h"
#include "net/crc.h"
#include "net/search.h"
#include "net/select.h"

namespace {

constexpr std::uint8_t CMD_WRITE_STATUS = 0x55;
constexpr std::uint8_t CMD_CHANNEL_ACCESS = 0xF5;
constexpr std::uint16_t STATUS_ADDRESS = 0x0007;
// Bits 0-4 always set; bit 5 clear turns channel A on, bit 6 clear channel B.
constexpr std::uint8_t STATUS_BASE = 0x1F;
constexpr std::uint8_t STATUS_A_OFF = 0x20;
constexpr std::uint8_t STATUS_B_OFF = 0x40;

// Appends text to the buffer as far as it fits, keeping it terminated.
void append(char* text, std::size_t size, std::size_t& length, const char* line) {
    // The + 1 keeps one byte back for the terminator. A size of 0 would put that terminator
    // outside the buffer, so switch_describe returns before it gets here.
    for (const char* c = line; *c != '\0' && length + 1 < size; ++c) {
        text[length++] = *c;
    }
    text[length] = '\0';
}

bool bit(std::int16_t value, int n) { return ((value >> n) & 1) != 0; }

}  // namespace

std::int16_t switch_apply(PortNumber port, const RomNumber& rom, switch_settings settings) {
    crc16_seed(port, 0);
    RomNumber current = rom;
    rom_number(port, current, 0);
    if (device_select(port) == 0) {
        return 0;
    }
    // A set bit turns a channel off: A on with B off gives 0x1F | 0x40 = 0x5F.
    std::uint8_t status = STATUS_BASE;
    if (settings.channel_a_on == 0) {
        status |= STATUS_A_OFF;
    }
    if (settings.channel_b_on == 0) {
        status |= STATUS_B_OFF;
    }
    std::array<std::uint8_t, 6> block{CMD_WRITE_STATUS,
                                      static_cast<std::uint8_t>(STATUS_ADDRESS & 0xFF),
                                      static_cast<std::uint8_t>(STATUS_ADDRESS >> 8),
                                      status,
                                      0xFF,
                                      0xFF};
    // The four bytes sent must enter the CRC before the exchange, which overwrites block with what
    // was read. The two 0xFF bytes then hold the device's CRC16.
    crc16_add_block(port, block.data(), 4);
    if (bus_exchange_block(port, 0, block.data(), static_cast<std::int16_t>(block.size())) == 0) {
        return 0;
    }
    return crc16_add_block(port, &block[4], 2) == CRC16_GOOD ? 1 : 0;
}

std::int16_t switch_query(PortNumber port, std::int16_t flag) {
    if (device_select(port) == 0) {
        return -1;
    }
    crc16_seed(port, 0);
    std::array<std::uint8_t, 7> block{};
    // The 0xFF bytes after the three sent ones are read slots: block[3] takes the channel byte and
    // the last two the CRC16.
    block.fill(0xFF);
    block[0] = CMD_CHANNEL_ACCESS;
    block[1] = flag != 0 ? 0xD5 : 0x55;
    crc16_add_block(port, block.data(), 3);
    if (bus_exchange_block(port, 0, block.data(), static_cast<std::int16_t>(block.size())) == 0) {
        return -1;
    }
    const std::uint8_t channel_info = block[3];
    return crc16_add_block(port, &block[3], block.size() - 3) == CRC16_GOOD ? channel_info : -1;
}

std::int16_t switch_describe(std::int16_t channel_info, char* text, std::size_t size) {
    if (text == nullptr || size == 0) {
        return 0;
    }
    std::size_t length = 0;
    text[0] = '\0';
    const auto line = [&](const char* s) { append(text, size, length, s); };
    const auto pick = [&](int n, const char* set, const char* clear) {
        line(bit(channel_info, n) ? set : clear);
    };
    if (bit(channel_info, 6)) {
        line("Channel A and B\n");
        pick(7, "Supply\n", "No Supply\n");
        pick(5, "Activity on PIO-B\n", "No activity on PIO-B\n");
        pick(4, "Activity on PIO-A\n", "No activity on PIO-A\n");
        pick(3, "Hi level on PIO B\n", "Lo level on PIO B\n");
        pick(2, "Hi level on PIO A\n", "Lo level on PIO A\n");
        pick(1, "Channel B off\n", "Channel B on\n");
        pick(0, "Channel A off\n", "Channel A on\n");
    } else {
        line("Channel A\n");
        pick(7, "Supply\n", "No Supply\n");
        pick(4, "Activity on PIO-A\n", "No activity on PIO-A\n");
        pick(2, "Hi level on PIO A\n", "Lo level on PIO A\n");
        pick(0, "Channel A off\n", "Channel A on\n");
    }
    return static_cast<std::int16_t>(length);
}

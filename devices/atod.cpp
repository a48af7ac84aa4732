#include "devices/atod.h"

#include <array>
#include <cstdio>

#include "link/adapter.h"
#include "link/block.h"
#include "link/bus.h"
#include "net/crc.h"
#include "net/search.h"
#include "net/select.h"
#include "serial/timer.h"

std::uint8_t atod_overdrive_on = 0;
std::array<std::uint8_t, PORT_SLOTS> atod_settings_lost{};

namespace {

constexpr std::uint8_t CMD_WRITE_MEMORY = 0x55;
constexpr std::uint8_t CMD_CONVERT = 0x3C;
constexpr std::uint8_t CMD_READ_MEMORY = 0xAA;
constexpr std::uint8_t CONVERT_ALL_CHANNELS = 0x0F;
constexpr std::uint8_t CONTROL_8_BITS = 0x08;
constexpr std::uint8_t CONTROL_RANGE_5V12 = 0x01;
// How long the strong pull-up powers a four-channel conversion.
constexpr std::int32_t CONVERSION_MS = 6;
constexpr double FULL_SCALE = 1.0 / 65535.0;
constexpr double RANGE_HIGH = 5.12;
constexpr double RANGE_LOW = 2.56;

// The read of results and control bytes: command and address, the results page and its
// CRC16, the control page and its CRC16.
constexpr std::size_t PAGE_SIZE = 8;
constexpr std::size_t RESULTS_AT = 3;
constexpr std::size_t CONTROL_AT = RESULTS_AT + PAGE_SIZE + 2;
constexpr std::size_t FETCH_BLOCK = CONTROL_AT + PAGE_SIZE + 2;
// The control bits the host sets: resolution and output in the first byte of a channel,
// range and alarm enables in the second. The alarm flags are the chip's own.
constexpr std::uint8_t HOST_BITS_FIRST = 0xCF;
constexpr std::uint8_t HOST_BITS_SECOND = 0x0D;
// Set by the chip when it powers up (its settings are then its defaults); a write of
// the control bytes clears it.
constexpr std::uint8_t POWER_ON_FLAG = 0x80;

// True when the control bytes read back are the caller's settings and the chip has not
// powered up since they were written: only then do the results mean what the caller's
// ranges say.
bool settings_hold(const std::uint8_t* read_back, const atod_control& control) {
    for (std::size_t channel = 0; channel < ATOD_CHANNELS; ++channel) {
        const std::uint8_t first = read_back[2 * channel];
        const std::uint8_t second = read_back[2 * channel + 1];
        if ((second & POWER_ON_FLAG) != 0) {
            return false;
        }
        if ((first & HOST_BITS_FIRST) != (control[2 * channel] & HOST_BITS_FIRST) ||
            (second & HOST_BITS_SECOND) != (control[2 * channel + 1] & HOST_BITS_SECOND)) {
            return false;
        }
    }
    return true;
}

void make_current(PortNumber port, const RomNumber& rom) {
    RomNumber copy = rom;
    rom_number(port, copy, 0);
}

}  // namespace

std::int16_t atod_default_control(PortNumber port, const RomNumber& rom, atod_control& control,
                                  char* message, std::size_t message_size) {
    make_current(port, rom);
    control.fill(0x00);
    for (std::size_t channel = 0; channel < ATOD_CHANNELS; ++channel) {
        control[2 * channel] = CONTROL_8_BITS;
        control[2 * channel + 1] = CONTROL_RANGE_5V12;
    }
    if (message != nullptr && message_size > 0) {
        std::snprintf(message, message_size, "All channels set to 5.12V range at 8 bits");
    }
    return 1;
}

std::int16_t atod_select(PortNumber port, std::int16_t overdrive) {
    if (overdrive == 0) {
        return device_select(port);
    }
    if (atod_overdrive_on == 1 && device_select(port) != 0) {
        return 1;
    }
    atod_overdrive_on = device_select_overdrive(port) != 0 ? 1 : 0;
    // At overdrive speed now (when that worked): select again at that speed.
    return device_select(port);
}

std::int16_t atod_store_control(PortNumber port, std::int16_t overdrive, const RomNumber& rom,
                                const std::uint8_t* data, std::uint16_t start, std::uint16_t end) {
    std::array<std::uint8_t, 7> block{};
    crc16_seed(port, 0);
    block[0] = CMD_WRITE_MEMORY;
    block[1] = static_cast<std::uint8_t>(start & 0xFF);
    block[2] = static_cast<std::uint8_t>(start >> 8);
    crc16_add_block(port, block.data(), 3);

    make_current(port, rom);
    if (atod_select(port, overdrive) == 0) {
        return 0;
    }
    if (end < start) {
        return 1;
    }

    for (std::uint32_t address = start; address <= end; ++address) {
        std::size_t length = 0;
        if (address != start) {
            // Every later byte's CRC16 starts from its own address.
            crc16_seed(port, static_cast<std::uint16_t>(address));
        } else {
            length = 3;
        }
        const std::uint8_t byte = data[address - start];
        block[length++] = byte;
        crc16_add(port, byte);
        for (int i = 0; i < 3; ++i) {
            block[length++] = 0xFF;
        }
        if (bus_exchange_block(port, 0, block.data(), static_cast<std::int16_t>(length)) == 0) {
            return 0;
        }
        // The reply: CRC16 (two bytes after the data byte), then the byte as stored.
        if (crc16_add_block(port, &block[length - 3], 2) != CRC16_GOOD) {
            return 0;
        }
        if (block[length - 1] != byte) {
            return 0;
        }
    }
    return 1;
}

namespace {

std::int16_t convert_once(PortNumber port, std::int16_t overdrive, const RomNumber& rom) {
    make_current(port, rom);
    std::array<std::uint8_t, 5> block{CMD_CONVERT, CONVERT_ALL_CHANNELS, 0x00, 0xFF, 0xFF};
    crc16_seed(port, 0);
    crc16_add_block(port, block.data(), 3);
    const auto length = static_cast<std::int16_t>(block.size());
    // At normal speed the command goes out with the selection, in one exchange.
    const bool sent = overdrive == 0 ? device_select_block(port, block.data(), length) != 0
                                     : atod_select(port, overdrive) != 0 &&
                                           bus_exchange_block(port, 0, block.data(), length) != 0;
    if (!sent) {
        return 0;
    }
    if (crc16_add_block(port, &block[3], 2) != CRC16_GOOD) {
        timer_delay(CONVERSION_MS);
        return 0;
    }
    bus_set_level(port, LEVEL_STRONG_PULLUP);
    timer_delay(CONVERSION_MS);
    // The fetch ends the pull-up in the same exchange. A finished conversion reads as
    // all ones.
    return bus_fetch_byte(port) == 0xFF ? 1 : 0;
}

}  // namespace

std::int16_t atod_start_conversion(PortNumber port, std::int16_t overdrive, const RomNumber& rom) {
    for (int tries = 0; tries < ATOD_TRIES; ++tries) {
        if (convert_once(port, overdrive, rom) != 0) {
            return 1;
        }
    }
    return 0;
}

namespace {

// One read through two pages: the results, then the control bytes they were made with,
// each page closed by its own CRC16. True when both check codes are good.
bool read_pages(PortNumber port, std::int16_t overdrive, const RomNumber& rom,
                std::array<std::uint8_t, FETCH_BLOCK>& block) {
    crc16_seed(port, 0);
    make_current(port, rom);
    block.fill(0xFF);
    block[0] = CMD_READ_MEMORY;
    block[1] = 0x00;
    block[2] = 0x00;
    crc16_add_block(port, block.data(), 3);
    const auto length = static_cast<std::int16_t>(block.size());
    // At normal speed the read goes out with the selection, in one exchange.
    const bool read = overdrive == 0
                          ? device_select_block(port, block.data(), length) != 0
                          : atod_select(port, overdrive) != 0 &&
                                bus_exchange_block(port, 0, block.data(), length) != 0;
    if (!read || crc16_add_block(port, &block[RESULTS_AT], PAGE_SIZE + 2) != CRC16_GOOD) {
        return false;
    }
    // The second page's CRC16 covers that page's bytes only.
    crc16_seed(port, 0);
    return crc16_add_block(port, &block[CONTROL_AT], PAGE_SIZE + 2) == CRC16_GOOD;
}

// read_pages, made again while the line damages it.
bool read_pages_retried(PortNumber port, std::int16_t overdrive, const RomNumber& rom,
                        std::array<std::uint8_t, FETCH_BLOCK>& block) {
    for (int tries = 0; tries < ATOD_TRIES; ++tries) {
        if (read_pages(port, overdrive, rom, block)) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::int16_t atod_write_settings(PortNumber port, std::int16_t overdrive, const RomNumber& rom,
                                 const atod_control& control) {
    std::array<std::uint8_t, FETCH_BLOCK> block{};
    for (int tries = 0; tries < ATOD_TRIES; ++tries) {
        // Each byte of a write that succeeds was read back as stored.
        bool in_place = atod_store_control(port, overdrive, rom, control.data(), ATOD_CONTROL_FIRST,
                                           ATOD_SETTINGS_LAST) != 0;
        // A write that failed may still have gone in: looked at before it is repeated.
        in_place = in_place || (read_pages_retried(port, overdrive, rom, block) &&
                                settings_hold(&block[CONTROL_AT], control));
        if (in_place) {
            atod_settings_lost[port] = 0;
            return 1;
        }
    }
    return 0;
}

std::int16_t atod_fetch_volts(PortNumber port, std::int16_t overdrive, const RomNumber& rom,
                              atod_volts& volts, const atod_control& control) {
    atod_settings_lost[port] = 0;
    std::array<std::uint8_t, FETCH_BLOCK> block{};
    if (!read_pages_retried(port, overdrive, rom, block)) {
        return 0;
    }
    if (!settings_hold(&block[CONTROL_AT], control)) {
        atod_settings_lost[port] = 1;
        return 0;
    }
    for (std::size_t k = 0; k < ATOD_CHANNELS; ++k) {
        const double raw = block[RESULTS_AT + 2 * k] + 256.0 * block[RESULTS_AT + 1 + 2 * k];
        const double range = (control[2 * k + 1] & CONTROL_RANGE_5V12) != 0 ? RANGE_HIGH : RANGE_LOW;
        volts[k] = static_cast<float>(raw * FULL_SCALE * range);
    }
    return 1;
}

#pragma once
// KT773 dual addressable switch (family 0x12): set channels A and B, read the
// channel state, and put the state into words.

#include <cstddef>
#include <cstdint>

#include "util/types.h"

inline constexpr std::uint8_t SWITCH_FAMILY = 0x12;
// The longest text of switch_describe (eight lines) is 132 characters.
inline constexpr std::size_t SWITCH_DESCRIBE_SIZE = 133;

// The channel flags passed to switch_apply; the other bytes are not read.
struct switch_settings {
    std::uint8_t reserved = 0;
    std::uint8_t channel_b_on = 0;  // nonzero: channel B conducts
    std::uint8_t channel_a_on = 0;  // nonzero: channel A conducts
    std::uint8_t spare[3] = {0, 0, 0};
};

// Writes the status byte (channels on or off) of the device rom, which becomes the
// port's current_rom. 1 when written with a good CRC16.
std::int16_t switch_apply(PortNumber port, const RomNumber& rom, switch_settings settings);
// Reads the channel_info byte of the device in current_rom (control byte 0xD5 when
// flag is set, else 0x55). 0..255, or -1 on any failure.
std::int16_t switch_query(PortNumber port, std::int16_t flag);
// Writes the lines describing channel_info into text (cut to size, always ended with
// a zero) and returns the number of characters written.
std::int16_t switch_describe(std::int16_t channel_info, char* text, std::size_t size);

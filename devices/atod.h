#pragma once
// KT617 quad A/D converter (family 0x20): control settings, conversion of all four
// channels under strong pull-up, and the results as volts.

#include <array>
#include <cstddef>
#include <cstdint>

#include "util/types.h"

inline constexpr std::uint8_t ATOD_FAMILY = 0x20;
inline constexpr std::size_t ATOD_CHANNELS = 4;
// Device addresses 0x08-0x17: two control bytes per channel, then eight more.
inline constexpr std::size_t ATOD_CONTROL_SIZE = 16;
inline constexpr std::uint16_t ATOD_CONTROL_FIRST = 0x08;
// Room for the text atod_default_control writes, with its terminator.
inline constexpr std::size_t ATOD_MESSAGE_SIZE = 64;

// The caller's image of device addresses 0x08-0x17; bit 0 of positions 1, 3, 5, 7
// selects the 5.12 V range of channels A-D (clear: 2.56 V).
using atod_control = std::array<std::uint8_t, ATOD_CONTROL_SIZE>;
using atod_volts = std::array<float, ATOD_CHANNELS>;

// 1 while the last overdrive selection made by atod_select succeeded (whole program).
extern std::uint8_t atod_overdrive_on;

// Fills control with 8-bit resolution and the 5.12 V range on every channel and writes
// "All channels set to 5.12V range at 8 bits" into message (cut to message_size).
// rom becomes the port's current_rom. No bus traffic; always 1.
std::int16_t atod_default_control(PortNumber port, const RomNumber& rom, atod_control& control,
                                  char* message, std::size_t message_size);
// Writes data[0 .. end - start] to addresses start..end, each byte CRC16-checked and
// read back. 1 when every byte was written and verified (also when end < start).
std::int16_t atod_store_control(PortNumber port, std::int16_t overdrive, const RomNumber& rom,
                                const std::uint8_t* data, std::uint16_t start, std::uint16_t end);
// Converts all four channels, holding the strong pull-up for the conversion. 1 when
// the conversion was accepted and has finished.
std::int16_t atod_start_conversion(PortNumber port, std::int16_t overdrive, const RomNumber& rom);
// Reads the four results as volts, ranges taken from control. The same read goes on
// through the control bytes (addresses 0x08-0x0F, each page with its own CRC16), and a
// reading counts only when the chip still holds the caller's settings: 0 when its
// power-on flag is set (it lost power, and with it the settings, since they were
// written) or when the bits the host sets differ from control's (resolution and output
// bits of a channel's first byte; range and alarm enables of its second; the alarm
// flags are the chip's). The caller then writes the settings again. 1 with both CRC16s
// good and the settings in place; volts is written only then.
std::int16_t atod_fetch_volts(PortNumber port, std::int16_t overdrive, const RomNumber& rom,
                              atod_volts& volts, const atod_control& control);
// Selects the device in current_rom, at overdrive speed when overdrive is set.
std::int16_t atod_select(PortNumber port, std::int16_t overdrive);

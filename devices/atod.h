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
// The settings the programs write: the eight control bytes and the two after them.
inline constexpr std::uint16_t ATOD_SETTINGS_LAST = 0x11;
// Room for the text atod_default_control writes, with its terminator.
inline constexpr std::size_t ATOD_MESSAGE_SIZE = 64;

// The caller's image of device addresses 0x08-0x17; bit 0 of positions 1, 3, 5, 7
// selects the 5.12 V range of channels A-D (clear: 2.56 V).
using atod_control = std::array<std::uint8_t, ATOD_CONTROL_SIZE>;
using atod_volts = std::array<float, ATOD_CHANNELS>;

// Tries of a conversion or a read whose exchange the line damaged (a check code that
// fails, bytes lost), and of a settings write that the read-back did not find in place.
inline constexpr int ATOD_TRIES = 4;

// 1 while the last overdrive selection made by atod_select succeeded (whole program).
extern std::uint8_t atod_overdrive_on;
// Per port: 1 when the last atod_fetch_volts read the chip whole (both check codes good)
// and found it without the caller's settings (it powered up since they were written, or
// holds others). Only then do the settings need writing again; a read the line damaged
// says nothing about them.
extern std::array<std::uint8_t, PORT_SLOTS> atod_settings_lost;

// Fills control with 8-bit resolution and the 5.12 V range on every channel and writes
// "All channels set to 5.12V range at 8 bits" into message (cut to message_size).
// rom becomes the port's current_rom. No bus traffic; always 1.
std::int16_t atod_default_control(PortNumber port, const RomNumber& rom, atod_control& control,
                                  char* message, std::size_t message_size);
// Writes data[0 .. end - start] to addresses start..end, each byte CRC16-checked and
// read back. 1 when every byte was written and verified (also when end < start).
std::int16_t atod_store_control(PortNumber port, std::int16_t overdrive, const RomNumber& rom,
                                const std::uint8_t* data, std::uint16_t start, std::uint16_t end);
// Writes the settings of control (ATOD_CONTROL_FIRST to ATOD_SETTINGS_LAST) unless a read-back finds them in
// place: after a write that failed, the control page is read (a write is repeated only
// when the chip does not hold the settings), up to ATOD_TRIES writes. 1 when the chip
// holds them; clears atod_settings_lost then.
std::int16_t atod_write_settings(PortNumber port, std::int16_t overdrive, const RomNumber& rom,
                                 const atod_control& control);
// Converts all four channels, holding the strong pull-up for the conversion. 1 when
// the conversion was accepted and has finished; a conversion whose exchange failed is
// started again, up to ATOD_TRIES in all (converting again only renews the results).
std::int16_t atod_start_conversion(PortNumber port, std::int16_t overdrive, const RomNumber& rom);
// Reads the four results as volts, ranges taken from control. The same read goes on
// through the control bytes (addresses 0x08-0x0F, each page with its own CRC16), and a
// reading counts only when the chip still holds the caller's settings: 0 when its
// power-on flag is set (it lost power, and with it the settings, since they were
// written) or when the bits the host sets differ from control's (resolution and output
// bits of a channel's first byte; range and alarm enables of its second; the alarm
// flags are the chip's); atod_settings_lost is then 1 and the caller writes the settings
// again. A read the line damaged is made again, up to ATOD_TRIES in all. 1 with both
// CRC16s good and the settings in place; volts is written only then.
std::int16_t atod_fetch_volts(PortNumber port, std::int16_t overdrive, const RomNumber& rom,
                              atod_volts& volts, const atod_control& control);
// Selects the device in current_rom, at overdrive speed when overdrive is set.
std::int16_t atod_select(PortNumber port, std::int16_t overdrive);

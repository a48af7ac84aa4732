#pragma once
// Selecting and verifying the one device named by the port's current_rom
// (put there with rom_number first).

#include <array>
#include <cstdint>

#include "util/types.h"

// Bus ROM commands.
inline constexpr std::uint8_t ROM_MATCH = 0x55;
inline constexpr std::uint8_t ROM_OVERDRIVE_MATCH = 0x69;

// Bus reset, then match ROM and the number, in one exchange. 1 when the device is
// selected at the current speed. 0 on no presence (code 1), a failed block (12), a
// number echoed differently (no code) or a command byte echoed differently (17).
std::int16_t device_select(PortNumber port);
// device_select with a block right after the number, all in one exchange: length bytes
// of buffer (up to SELECT_BLOCK_MAX) go out and each byte read back is stored in place.
// The block goes out whatever the echo of the number shows, so use it for blocks that do
// no harm to a device that was not selected (reads). 1 when the device was selected and
// the block came back; 0 with device_select's codes (or 11 for a length outside
// 0..SELECT_BLOCK_MAX, nothing sent), buffer then as it was.
inline constexpr std::int16_t SELECT_BLOCK_MAX = 64 - 9;
std::int16_t device_select_block(PortNumber port, std::uint8_t* buffer, std::int16_t length);
// device_select and bus_send_byte_powered's byte in one exchange:
inline constexpr std::int16_t SELECT_DONE = 1;          // selected, byte read back, pull-up on
inline constexpr std::int16_t SELECT_NOT_SELECTED = 0;  // device_select's 0 and codes; the
                                                        // pull-up (if armed) is ended again
inline constexpr std::int16_t SELECT_BYTE_FAILED = -1;  // selected, but the byte failed as in
                                                        // bus_send_byte_powered
std::int16_t device_select_powered_byte(PortNumber port, std::uint8_t byte);
// Selects the device with overdrive match ROM; 1 when the device and the port now run at
// overdrive speed (115200 bit/s on the line). On 0 (codes 1, 15, 12 or 17, or those of
// a failed bit-rate change) the port is back at normal speed.
std::int16_t device_select_overdrive(PortNumber port);
// 1 when the device answers a search along its own path (alarm_only: an alarm search),
// in one 25-byte block after a reset. A device that is absent records no code; a failed
// block records 12. A verify that ran to its end leaves that device selected.
std::int16_t device_confirm(PortNumber port, std::int16_t alarm_only);
// 1 when the last device_confirm on the port could not make its exchange (code 12): its
// 0 then says nothing about the device.
extern std::array<std::uint8_t, PORT_SLOTS> confirm_failed;

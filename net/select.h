#pragma once
// Selecting and verifying the one device named by the port's current_rom
// (put there with rom_number first).

#include <cstdint>

#include "util/types.h"

// Bus ROM commands.
inline constexpr std::uint8_t ROM_MATCH = 0x55;
inline constexpr std::uint8_t ROM_OVERDRIVE_MATCH = 0x69;

// Bus reset, then match ROM and the number in one block. 1 when the device is selected
// at the current speed. 0 on no presence (code 1), a failed block (12), a number echoed
// differently (no code) or a command byte echoed differently (17).
std::int16_t device_select(PortNumber port);
// Selects the device with overdrive match ROM; 1 when the device and the port now run at
// overdrive speed (115200 bit/s on the line). On 0 (codes 1, 15, 12 or 17, or those of
// a failed bit-rate change) the port is back at normal speed.
std::int16_t device_select_overdrive(PortNumber port);
// 1 when the device answers a search along its own path (alarm_only: an alarm search),
// in one 25-byte block after a reset. A device that is absent records no code; a failed
// block records 12. A verify that ran to its end leaves that device selected.
std::int16_t device_confirm(PortNumber port, std::int16_t alarm_only);

#pragma once
// KT769 addressable switch (family 0x05): one open-drain output, flipped between active
// and not active by a match ROM addressed to it. The state shows in the alarm search,
// the sensed output level in the read slots after a search that ran to the device.

#include <cstdint>

#include "util/types.h"

inline constexpr std::uint8_t ADDR_SWITCH_FAMILY = 0x05;

// Brings the device rom (made the port's current_rom) into the state on (not 0: active,
// 0: not active), flipping it at most once. 1 when the device is in that state
// afterwards; 0 when it is not, or when selecting it failed.
std::int16_t addr_switch_set(PortNumber port, const RomNumber& rom, std::int16_t on);
// 1 when the device rom (made the port's current_rom) is present and active; 0 when it
// is not active, absent, or an exchange failed. level is set to 1 (output high) or 0
// (low) whenever the device was present, its level read whole (eight equal bits) and
// its state seen (not active: twice), and left as it was otherwise.
std::int16_t addr_switch_read(PortNumber port, const RomNumber& rom, std::int16_t& level);

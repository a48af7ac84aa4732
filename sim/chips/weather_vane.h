#pragma once
// The wind vane of the weather station, seen from the chips it drives.
//
// Two builds of the vane exist. In one, the vane's shaft turns a resistor
// network that puts four voltages on a quad A/D converter. In the other, a
// magnet on the shaft closes one or two of eight reed contacts, each of which
// connects one serial-number chip to the bus behind a dual switch's channel B.
// Directions are sixteenths of the compass, 0 to 15.

#include <array>
#include <cstdint>

namespace sim {

inline constexpr int VANE_DIRECTIONS = 16;
inline constexpr int VANE_POSITIONS = 8;

// Voltages on channels A, B, C and D of the converter for each direction,
// as the station's resistor network delivers them.
std::array<double, 4> vane_voltages(int direction);

// The direction that the host reads when the chip at reed position k is the
// only one on the bus: 0, 14, 12, ... 2 for k = 0 ... 7.
int vane_position_direction(int position);

// Whether the magnet closes the reed contact at this position for this
// direction: one contact for an even direction, the two neighbours for an
// odd one (direction 15 closes the contacts of 14 and 0).
bool vane_contact_closed(int position, int direction);

// Directions outside 0..15 wrap around the compass.
int vane_wrap(int direction);

}  // namespace sim

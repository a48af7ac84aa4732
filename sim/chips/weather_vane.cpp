/*
 * Maps a direction in sixteenths to the outputs of both vane builds: four voltages looked up in a
 * table, or the state of a reed contact worked out by arithmetic. Both go through vane_wrap, so
 * directions outside 0 to 15 work too.
 */
#include "sim/chips/weather_vane.h"

namespace sim {

namespace {

// The resistor network's output, measured per direction (volts, A to D).
constexpr std::array<std::array<double, 4>, VANE_DIRECTIONS> VANE_TABLE = {{
  {0.06, 4.64, 4.64, 4.64},
  {0.06, 0.06, 4.60, 4.60},
  {4.64, 0.06, 4.64, 4.64},
  {4.62, 0.06, 0.06, 4.60},
  {4.64, 4.64, 0.06, 4.64},
  {4.60, 4.60, 0.06, 0.06},
  {4.64, 4.64, 4.64, 0.06},
  {2.36, 4.62, 4.60, 0.06},
  {2.38, 4.66, 4.66, 4.66},
  {3.20, 3.20, 4.66, 4.64},
  {4.66, 2.38, 4.66, 4.66},
  {4.66, 3.18, 3.20, 4.64},
  {4.66, 4.66, 2.38, 4.66},
  {4.66, 4.66, 3.18, 3.18},
  {4.66, 4.66, 4.66, 2.38},
  {0.06, 4.62, 4.62, 2.34},
}};

}  // namespace

int vane_wrap(int direction) {
  // % keeps the sign of the dividend, so a negative remainder needs one turn added: -2 becomes 14,
  // while -16 already gives 0.
  int d = direction % VANE_DIRECTIONS;
  return d < 0 ? d + VANE_DIRECTIONS : d;
}

std::array<double, 4> vane_voltages(int direction) {
  return VANE_TABLE[static_cast<std::size_t>(vane_wrap(direction))];
}

int vane_position_direction(int position) {
  // The contacts are mounted counter-clockwise, two sixteenths apart.
  return vane_wrap(-2 * position);
}

bool vane_contact_closed(int position, int direction) {
  if (position < 0 || position >= VANE_POSITIONS) return false;
  const int d = vane_wrap(direction);
  const int contact = vane_position_direction(position);
  if (d % 2 == 0) return contact == d;
  // Direction 5 closes contacts 4 and 6, at positions 6 and 5.
  return contact == vane_wrap(d - 1) || contact == vane_wrap(d + 1);
}

}  // namespace sim

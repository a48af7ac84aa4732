#include "sim/chips/atod_code.h"

#include <cmath>

namespace sim {

int atod_resolution_bits(std::uint8_t control_low) {
  const int bits = control_low & 0x0F;
  return bits == 0 ? 16 : bits;
}

double atod_range_volts(std::uint8_t control_high) { return (control_high & 0x01) ? 5.12 : 2.56; }

std::uint16_t atod_result(double volts, std::uint8_t control_low, std::uint8_t control_high) {
  const int bits = atod_resolution_bits(control_low);
  const double range = atod_range_volts(control_high);
  const std::uint32_t top = (1u << bits) - 1;
  std::uint32_t code = 0;
  if (volts > 0) {
    // One code step is range / 2^bits; a value in the last step reads full scale.
    // The small allowance keeps a voltage on a step's edge (4.64 V at 8 bits) from
    // falling below it by a rounding error of the division.
    const double steps = std::floor(volts / range * static_cast<double>(1u << bits) + 1e-9);
    code = steps >= static_cast<double>(top) ? top : static_cast<std::uint32_t>(steps);
  }
  return static_cast<std::uint16_t>(code << (16 - bits));
}

}  // namespace sim

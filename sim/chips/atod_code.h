#pragma once
// How the quad A/D converter turns an input voltage into a result word, under
// the two control bytes of its channel.

#include <cstdint>

namespace sim {

// First control byte: bits 0-3 the resolution in bits (0 means 16).
// Second control byte: bit 0 the input range (1: 5.12 V, 0: 2.56 V).
int atod_resolution_bits(std::uint8_t control_low);
double atod_range_volts(std::uint8_t control_high);

// The converter's result: the code left-justified in 16 bits, the bits below
// the resolution zero. Inputs below 0 V give 0, above the range full scale.
std::uint16_t atod_result(double volts, std::uint8_t control_low, std::uint8_t control_high);

}  // namespace sim

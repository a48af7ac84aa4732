#pragma once
// How the temperature sensor holds a temperature: a half-degree reading and the
// two counter values from which a host recovers sixteenths of a degree as
//   degrees = (half >> 1) - 0.25 + (per_degree - remain) / per_degree.

#include <cstdint>

namespace sim {

struct ThermometerCode {
  std::uint8_t low = 0;          // half-degree reading, two's complement, low byte
  std::uint8_t sign = 0;         // 0x00 or 0xFF
  std::uint8_t count_remain = 0;
  std::uint8_t count_per_degree = 16;
};

inline constexpr double THERMOMETER_MIN_C = -55.0;
inline constexpr double THERMOMETER_MAX_C = 125.0;

// The code the sensor's converter settles on for this air temperature
// (clamped to the sensor's range).
ThermometerCode thermometer_code(double celsius);

}  // namespace sim

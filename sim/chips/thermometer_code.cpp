#include "sim/chips/thermometer_code.h"

#include <algorithm>
#include <cmath>

namespace sim {

ThermometerCode thermometer_code(double celsius) {
  const double t = std::clamp(celsius, THERMOMETER_MIN_C, THERMOMETER_MAX_C);
  ThermometerCode code;
  // The half-degree register rounds to the nearest half degree.
  const int half = static_cast<int>(std::floor(2.0 * t + 0.5));
  code.low = static_cast<std::uint8_t>(half & 0xFF);
  code.sign = half < 0 ? 0xFF : 0x00;
  // The counter's remainder carries the part below the truncated degree,
  // offset by a quarter degree (floor(half / 2) is the truncated degree).
  const int degrees = half >> 1;
  const double fraction = t + 0.25 - degrees;  // 0 <= fraction < 1
  const int sixteenths = static_cast<int>(std::lround(fraction * code.count_per_degree));
  code.count_remain = static_cast<std::uint8_t>(code.count_per_degree - sixteenths);
  return code;
}

}  // namespace sim

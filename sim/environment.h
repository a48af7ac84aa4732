#pragma once
// The physical world the chips measure: air temperature, wind and humidity, each a
// constant or a simple function of simulated time. Chip models read it through
// Device::environment() and turn the values into the bits the real chip would hold.

#include <utility>
#include <vector>

#include "sim/types.h"

namespace sim {

// One quantity over simulated time.
class Signal {
 public:
  Signal() = default;
  // Signal{25.3}: the same value at all times.
  Signal(double value) : kind_(Kind::constant), a_(value) {}  // NOLINT: a constant is a signal

  // Straight lines between (seconds, value) points, sorted by time; the first and last
  // values hold before and after them. An empty list is 0.
  static Signal points(std::vector<std::pair<double, double>> points);
  // mean + amplitude * sin(2 pi (t + phase) / period), times in seconds.
  static Signal sine(double mean, double amplitude, double period, double phase = 0.0);

  double at(Time t) const;

 private:
  enum class Kind { constant, points, sine };
  Kind kind_ = Kind::constant;
  double a_ = 0.0, b_ = 0.0, period_ = 1.0, phase_ = 0.0;
  std::vector<std::pair<double, double>> points_;
};

struct Environment {
  Signal temperature{20.0};    // degrees Celsius
  Signal wind_speed{0.0};      // miles per hour
  Signal wind_direction{0.0};  // 0-15, sixteenths of a turn clockwise from north
  Signal humidity{50.0};       // percent relative humidity

  double temperature_at(Time t) const { return temperature.at(t); }
  double wind_speed_at(Time t) const;  // never below 0
  int wind_direction_at(Time t) const;  // rounded, 0-15 (wraps)
  double humidity_at(Time t) const;     // clamped to 0-100
};

}  // namespace sim

/*
 * Evaluates the scenario's signals at a given simulated time, without keeping state between calls.
 * Environment then brings wind and humidity into their valid ranges, so a signal itself may
 * overshoot them.
 */
#include "sim/environment.h"

#include <algorithm>
#include <cmath>
#include <numbers>

namespace sim {

Signal Signal::points(std::vector<std::pair<double, double>> points) {
  Signal s;
  s.kind_ = Kind::points;
  // The search in at() needs sorted times. Stability keeps points with equal times in the given
  // order, which makes a step between them.
  std::stable_sort(points.begin(), points.end(),
                   [](const auto& x, const auto& y) { return x.first < y.first; });
  s.points_ = std::move(points);
  return s;
}

Signal Signal::sine(double mean, double amplitude, double period, double phase) {
  Signal s;
  s.kind_ = Kind::sine;
  s.a_ = mean;
  s.b_ = amplitude;
  // Keeps the division in at() away from a zero period.
  s.period_ = period > 0 ? period : 1.0;
  s.phase_ = phase;
  return s;
}

double Signal::at(Time t) const {
  const double x = seconds(t);
  switch (kind_) {
    case Kind::constant:
      return a_;
    case Kind::sine:
      return a_ + b_ * std::sin(2.0 * std::numbers::pi * (x + phase_) / period_);
    case Kind::points: {
      if (points_.empty()) return 0.0;
      if (x <= points_.front().first) return points_.front().second;
      if (x >= points_.back().first) return points_.back().second;
      // The two end checks above guarantee a point on either side of x. Between (0, 10) and (10,
      // 20), x = 4 gives 14.
      auto next = std::upper_bound(points_.begin(), points_.end(), x,
                                   [](double v, const auto& p) { return v < p.first; });
      auto prev = next - 1;
      const double span = next->first - prev->first;
      if (span <= 0) return next->second;
      return prev->second + (next->second - prev->second) * (x - prev->first) / span;
    }
  }
  return a_;
}

double Environment::wind_speed_at(Time t) const { return std::max(0.0, wind_speed.at(t)); }

int Environment::wind_direction_at(Time t) const {
  const long d = std::lround(wind_direction.at(t));
  // Rounding can reach 16, which wraps to 0; adding 16 before the second % turns -1 into 15.
  return static_cast<int>(((d % 16) + 16) % 16);
}

double Environment::humidity_at(Time t) const { return std::clamp(humidity.at(t), 0.0, 100.0); }

}  // namespace sim

#pragma once
// How many passes of weather_station's loop an output shows, and how many of them
// gave a record: the yield of a run.

#include <cstddef>
#include <string>

namespace test_support {

struct WeatherPasses {
  std::size_t passes = 0;                  // records and passes that printed none
  std::size_t records = 0;
  std::size_t records_with_direction = 0;  // direction other than 16
  double yield() const { return passes ? double(records) / double(passes) : 0.0; }
  double direction_yield() const {
    return passes ? double(records_with_direction) / double(passes) : 0.0;
  }
};

// A pass prints its messages in the order of its steps (first counter, temperature,
// direction, second counter) and then its record, if it has one. So a message of a step
// no later than the one before it begins a new pass, and the messages before a record
// belong to the record's pass unless one of them is of a step that withholds the record
// (a counter or the temperature): that was a pass of its own without a record.
WeatherPasses count_weather_passes(const std::string& out);

}  // namespace test_support

#pragma once
// A scenario: the bus, its devices, the environment, the adapter's settings, the
// faults and the timed events, loaded from a JSON file (fields in sim/README.md) or
// built in code.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus.h"
#include "sim/device.h"
#include "sim/types.h"

namespace sim {

// A stretch of simulated time [from, until).
struct Window {
  Time from{};
  Time until = Time::max();
  bool contains(Time t) const { return t >= from && t < until; }
};

struct Faults {
  double corrupt_rate = 0.0;  // chance that a reply byte has one bit flipped
  double loss_rate = 0.0;     // chance that a reply byte is lost
  std::uint64_t seed = 1;
  std::vector<Window> silent;   // the adapter takes no bytes and answers nothing
  std::vector<Window> shorted;  // the bus is held low

  bool silent_at(Time t) const;
  bool shorted_at(Time t) const;
};

struct Event {
  Time at{};
  Rom rom{};
  bool present = false;  // false: the device leaves; true: it comes back
};

struct Scenario {
  Scenario();
  Scenario(Scenario&&) noexcept;
  Scenario& operator=(Scenario&&) noexcept;
  ~Scenario();

  // The context lives on the heap so that the bus's devices keep pointing at it
  // when the scenario moves.
  std::unique_ptr<Context> context;
  std::unique_ptr<Bus> bus;
  bool program_voltage = false;
  Faults faults;
  std::vector<Event> events;  // sorted by time
};

// Parse a scenario. On failure returns false and sets `error` to one line:
// "NAME: FIELD: PROBLEM" (FIELD like devices[2].rom, or "json" for a syntax error).
bool load_scenario(std::string_view text, std::string_view name, Scenario& out,
                   std::string& error);
bool load_scenario_file(const std::string& path, Scenario& out, std::string& error);

}  // namespace sim

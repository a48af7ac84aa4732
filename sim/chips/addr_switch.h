#pragma once
// KT769 addressable switch (family 0x05): one open-drain output and no function
// commands. A match ROM to the chip flips its output transistor; while the
// transistor is on the chip takes part in the alarm search. After a match or a
// search (plain or alarm) that ran along its number, every read slot returns
// the level sensed on the output line; after skip ROM or read ROM it is silent
// until the next reset.

#include "sim/chips/registry.h"
#include "sim/device.h"

namespace sim {

class AddrSwitch : public Device {
 public:
  static constexpr std::uint8_t FAMILY = 0x05;

  explicit AddrSwitch(Rom rom) : Device(rom) {}

  // Test hooks and scenario state.
  bool active() const { return active_; }
  void set_active(bool active) { active_ = active; }
  // The level the outside circuit gives the line while the transistor is off.
  void set_line_high(bool high) { line_high_ = high; }
  // What the chip senses on its output: the transistor, when on, holds it low.
  bool sensed_level() const { return !active_ && line_high_; }

  bool alarming() const override { return active_; }

 protected:
  void function_begin() override;
  bool function_drive() override { return sensed_level(); }
  void function_sample(bool /*line*/) override {}

 private:
  bool active_ = false;
  bool line_high_ = true;
};

std::unique_ptr<Device> make_addr_switch(const DeviceEntry& entry);

}  // namespace sim

#pragma once
// A device that has only its registration number: it answers resets and every ROM
// command, and has no function commands. Also the model for serial-number chips.

#include <memory>

#include "sim/chips/registry.h"
#include "sim/device.h"

namespace sim {

class RomOnlyDevice : public Device {
 public:
  explicit RomOnlyDevice(Rom rom) : Device(rom) {}

  // Test hooks.
  void set_alarm(bool alarm) { alarm_ = alarm; }
  void set_alarming_presence(bool alarming) { alarming_presence_ = alarming; }

  bool alarming() const override { return alarm_; }
  Presence presence() const override {
    return alarming_presence_ ? Presence::alarming : Presence::present;
  }

 private:
  bool alarm_ = false;
  bool alarming_presence_ = false;
};

// The factory for families that no chip model claims; takes "alarm" and "presence".
std::unique_ptr<Device> make_rom_only(const DeviceEntry& entry);

}  // namespace sim

#pragma once
// The KT738 serial-number chip (family 0x01): a registration number and
// nothing else. In the switch-method wind vane each of eight such chips takes
// its ground through a reed contact at one of eight positions around the
// shaft; the vane's magnet closes the contact (or the two contacts) facing the
// wind direction, and only those chips are on the bus.

#include <memory>
#include <optional>

#include "sim/chips/registry.h"
#include "sim/chips/rom_only.h"

namespace sim {

class SerialNumberChip : public RomOnlyDevice {
 public:
  static constexpr std::uint8_t FAMILY = 0x01;

  explicit SerialNumberChip(Rom rom) : RomOnlyDevice(rom) {}

  // The reed contact's position 0-7, or none for a chip wired straight to the bus.
  void set_vane_position(std::optional<int> position) { vane_position_ = position; }
  std::optional<int> vane_position() const { return vane_position_; }

 protected:
  void elapse(Time from, Time to, Power power) override;

 private:
  std::optional<int> vane_position_;
};

// Scenario fields: "vane_position" (0-7: the chip sits behind that reed contact
// of the wind vane and is on the bus only while the environment's wind
// direction closes it), and those of a plain number device ("alarm",
// "presence").
std::unique_ptr<Device> make_serial_number(const DeviceEntry& entry);

}  // namespace sim

/*
 * Builds a serial-number chip and, when it has a vane position, ties its presence on the bus to
 * the wind direction as simulated time passes.
 */
#include "sim/chips/serial_number.h"

#include "sim/chips/weather_vane.h"
#include "sim/fields.h"

namespace sim {

void SerialNumberChip::elapse(Time /*from*/, Time to, Power /*power*/) {
  if (!vane_position_) return;
  // Only the direction at the end of the interval counts; changes between from and to are not
  // seen.
  set_present(vane_contact_closed(*vane_position_, environment().wind_direction_at(to)));
}

std::unique_ptr<Device> make_serial_number(const DeviceEntry& entry) {
  check_chip_fields(entry, {"vane_position", "alarm", "presence"}, "family 0x01 (serial-number chip)");
  auto chip = std::make_unique<SerialNumberChip>(entry.rom);
  // Tested first because 0 is a real position and cannot stand for an absent field.
  if (has_field(entry.fields, "vane_position"))
    chip->set_vane_position(static_cast<int>(get_number(entry.fields, "vane_position", 0, 7)));
  chip->set_alarm(get_bool(entry.fields, "alarm", false));
  const std::string presence = get_string(entry.fields, "presence", "normal");
  if (presence == "alarming") {
    chip->set_alarming_presence(true);
  } else if (presence != "normal") {
    throw FieldError("presence", "must be \"normal\" or \"alarming\"");
  }
  return chip;
}

}  // namespace sim

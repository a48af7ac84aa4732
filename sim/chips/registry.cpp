#include "sim/chips/registry.h"

#include <cstdio>
#include <string>

#include "sim/chips/counter.h"
#include "sim/chips/dual_switch.h"
#include "sim/chips/quad_converter.h"
#include "sim/chips/rom_only.h"
#include "sim/chips/serial_number.h"
#include "sim/chips/temperature_sensor.h"
#include "sim/fields.h"

namespace sim {

bool is_common_field(std::string_view name) {
  for (std::string_view f : {"rom", "family", "serial", "name", "comment", "present", "overdrive",
                             "branches"})
    if (name == f) return true;
  return false;
}

void check_chip_fields(const DeviceEntry& entry, std::initializer_list<std::string_view> known,
                       std::string_view owner) {
  if (!entry.fields.is_object()) throw FieldError("", "must be an object");
  for (const auto& item : entry.fields.items()) {
    if (is_common_field(item.key())) continue;
    bool ok = false;
    for (std::string_view k : known) ok = ok || item.key() == k;
    if (!ok) throw FieldError(item.key(), "unknown field for " + std::string(owner));
  }
}

std::unique_ptr<Device> make_device(const DeviceEntry& entry) {
  switch (entry.rom[0]) {
    case SerialNumberChip::FAMILY:
      return make_serial_number(entry);
    case TemperatureSensor::FAMILY:
      return make_temperature_sensor(entry);
    case DualSwitch::FAMILY:
      return make_dual_switch(entry);
    case Counter::FAMILY:
      return make_counter(entry);
    case QuadConverter::FAMILY:
      return make_quad_converter(entry);
    default: {
      char owner[64];
      std::snprintf(owner, sizeof owner, "family 0x%02X (a device with only a number)",
                    entry.rom[0]);
      check_chip_fields(entry, {"alarm", "presence"}, owner);
      auto device = std::make_unique<RomOnlyDevice>(entry.rom);
      device->set_alarm(get_bool(entry.fields, "alarm", false));
      const std::string presence = get_string(entry.fields, "presence", "normal");
      if (presence == "alarming") {
        device->set_alarming_presence(true);
      } else if (presence != "normal") {
        throw FieldError("presence", "must be \"normal\" or \"alarming\"");
      }
      return device;
    }
  }
}

}  // namespace sim

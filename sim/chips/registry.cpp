#include "sim/chips/registry.h"

#include <cstdio>
#include <string>

#include "sim/chips/addr_switch.h"
#include "sim/chips/battery_monitor.h"
#include "sim/chips/coupler.h"
#include "sim/chips/eeprom.h"
#include "sim/chips/eprom.h"
#include "sim/chips/rom_only.h"
#include "sim/chips/sha_eeprom.h"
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
    case AddrSwitch::FAMILY:
      return make_addr_switch(entry);
    case Coupler::FAMILY:
      return make_coupler(entry);
    case BatteryMonitor::FAMILY:
      return make_battery_monitor(entry);
    case ShaEeprom::FAMILY:
    case ShaEeprom::FAMILY_ALT:
      return make_sha_eeprom(entry);
    case Eeprom::FAMILY:
      return make_eeprom(entry);
    case Eprom::FAMILY_CRC8:
    case Eprom::FAMILY_CRC16:
      return make_eprom(entry);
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

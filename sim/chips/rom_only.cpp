/*
 * Builds a number-only device from a scenario entry, reading its alarm flag and presence style and
 * throwing FieldError when the presence is neither "normal" nor "alarming".
 */
#include "sim/chips/rom_only.h"

#include <cstdio>
#include <string>

#include "sim/fields.h"

namespace sim {

std::unique_ptr<Device> make_rom_only(const DeviceEntry& entry) {
  char owner[64];
  // snprintf bounds the text to the buffer and puts the entry's own family byte in it.
  std::snprintf(owner, sizeof owner, "family 0x%02X (a device with only a number)", entry.rom[0]);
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

}  // namespace sim

#include "sim/chips/addr_switch.h"

#include "sim/fields.h"

namespace sim {

void AddrSwitch::function_begin() {
  // Only a match flips the output; a search that ends on the chip just selects it.
  if (selecting_command() == 0x55) active_ = !active_;
}

std::unique_ptr<Device> make_addr_switch(const DeviceEntry& entry) {
  check_chip_fields(entry, {"active", "line"}, "addressable switch");
  auto chip = std::make_unique<AddrSwitch>(entry.rom);
  chip->set_active(get_bool(entry.fields, "active", false));
  const std::string line = get_string(entry.fields, "line", "high");
  if (line != "high" && line != "low") throw FieldError("line", "must be \"high\" or \"low\"");
  chip->set_line_high(line == "high");
  return chip;
}

}  // namespace sim

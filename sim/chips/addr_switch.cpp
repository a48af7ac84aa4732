#include "sim/chips/addr_switch.h"

#include "sim/fields.h"

namespace sim {

namespace {
constexpr std::uint8_t MATCH_ROM = 0x55;
constexpr std::uint8_t SEARCH = 0xF0;
constexpr std::uint8_t ALARM_SEARCH = 0xEC;
}  // namespace

void AddrSwitch::function_begin() {
  switch (selecting_command()) {
    case MATCH_ROM:
      active_ = !active_;
      return;
    case SEARCH:
    case ALARM_SEARCH:
      return;  // selected without a flip
    default:
      // Skip ROM or read ROM: the chip has no function commands to hear, so it
      // stays off the line until the next reset.
      finish();
      return;
  }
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

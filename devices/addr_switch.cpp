#include "devices/addr_switch.h"

#include "link/bus.h"
#include "net/search.h"
#include "net/select.h"

namespace {

constexpr std::int16_t ALARM_ONLY = 1;
constexpr std::int16_t ANY_DEVICE = 0;
// A read slot byte of all ones: the output line was released (high).
constexpr std::uint8_t LEVEL_HIGH_BYTE = 0xFF;
constexpr std::uint8_t LEVEL_LOW_BYTE = 0x00;

void address(PortNumber port, const RomNumber& rom) {
  RomNumber number = rom;
  rom_number(port, number, ROM_SET);
}

bool same_state(std::int16_t active, std::int16_t on) { return (active != 0) == (on != 0); }

constexpr std::int16_t STATE_UNKNOWN = -1;

// The state as the alarm verify sees it: 1 active, 0 not, STATE_UNKNOWN when a verify
// failed. Not active is a device that does not answer, which a damaged reply also
// looks like, so it counts only when a second verify agrees.
std::int16_t alarm_state(PortNumber port) {
  if (device_confirm(port, ALARM_ONLY)) return 1;
  if (confirm_failed[port]) return STATE_UNKNOWN;
  if (device_confirm(port, ALARM_ONLY) || confirm_failed[port]) return STATE_UNKNOWN;
  return 0;
}

}  // namespace

std::int16_t addr_switch_set(PortNumber port, const RomNumber& rom, std::int16_t on) {
  address(port, rom);
  // An absent device never answers the alarm search, so "not active" needs no flip.
  const std::int16_t before = alarm_state(port);
  if (before == STATE_UNKNOWN) return 0;
  if (same_state(before, on)) return 1;
  // The match itself flips the state; one try only, a device that does not follow
  // is reported rather than flipped back and forth.
  if (!device_select(port)) return 0;
  const std::int16_t after = alarm_state(port);
  return after != STATE_UNKNOWN && same_state(after, on) ? 1 : 0;
}

std::int16_t addr_switch_read(PortNumber port, const RomNumber& rom, std::int16_t& level) {
  address(port, rom);
  if (!device_confirm(port, ANY_DEVICE)) return 0;
  // The verify ended on the device: the next read slots carry its output level, the
  // same in all eight. A byte of mixed bits is a damaged reply (or a failed read), not
  // a level: the read fails and level stays as it was.
  const std::int16_t sensed = bus_fetch_byte(port);
  if (sensed != LEVEL_HIGH_BYTE && sensed != LEVEL_LOW_BYTE) return 0;
  // A state not known leaves the level unread too: the caller takes a read that set it
  // for one whose state was seen.
  const std::int16_t state = alarm_state(port);
  if (state == STATE_UNKNOWN) return 0;
  level = sensed == LEVEL_HIGH_BYTE ? 1 : 0;
  return state;
}

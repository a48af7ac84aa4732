#include "sim/chips/registry.h"

#include "sim/chips/addr_switch.h"
#include "sim/chips/battery_monitor.h"
#include "sim/chips/coupler.h"
#include "sim/chips/eeprom.h"
#include "sim/chips/eprom.h"
#include "sim/chips/rom_only.h"
#include "sim/chips/sha_eeprom.h"

namespace sim {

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
    default:
      return make_rom_only(entry);
  }
}

}  // namespace sim

/*
 * Picks the device model for a scenario entry by the family code in the first byte of rom alone;
 * checking and reading the entry's fields is left to the chosen factory.
 */
#include "sim/chips/registry.h"

#include "sim/chips/addr_switch.h"
#include "sim/chips/battery_monitor.h"
#include "sim/chips/counter.h"
#include "sim/chips/coupler.h"
#include "sim/chips/dual_switch.h"
#include "sim/chips/eeprom.h"
#include "sim/chips/eprom.h"
#include "sim/chips/quad_converter.h"
#include "sim/chips/rom_only.h"
#include "sim/chips/serial_number.h"
#include "sim/chips/sha_eeprom.h"
#include "sim/chips/temperature_sensor.h"

namespace sim {

std::unique_ptr<Device> make_device(const DeviceEntry& entry) {
  // The labels are compile-time constants, so two chips claiming the same family code fail to
  // compile.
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
    // Both codes share one factory: the Eprom constructor looks at rom[0] again to choose the
    // memory size and the kind of CRC.
    case Eprom::FAMILY_CRC8:
    case Eprom::FAMILY_CRC16:
      return make_eprom(entry);
    // An unclaimed family code is not an error here.
    default:
      return make_rom_only(entry);
  }
}

}  // namespace sim

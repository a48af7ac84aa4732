#include "sim/chips/registry.h"

#include "sim/chips/counter.h"
#include "sim/chips/dual_switch.h"
#include "sim/chips/quad_converter.h"
#include "sim/chips/rom_only.h"
#include "sim/chips/serial_number.h"
#include "sim/chips/temperature_sensor.h"

namespace sim {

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
    default:
      return make_rom_only(entry);
  }
}

}  // namespace sim

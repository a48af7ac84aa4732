#include "sim/chips/registry.h"

#include "sim/chips/rom_only.h"

namespace sim {

std::unique_ptr<Device> make_device(const DeviceEntry& entry) {
  switch (entry.rom[0]) {
    // case 0x10: return make_temperature_sensor(entry);  -- one line per chip model
    default:
      return make_rom_only(entry);
  }
}

}  // namespace sim

#pragma once
// The chip factory: turns one device entry of a scenario file into a device model.
//
// The scenario loader (sim/scenario.cpp) reads the fields every entry shares and
// calls make_device() with the rest:
//
//   common fields (handled by the loader, never by a chip factory):
//     "rom"        printed form, 16 hex digits, CRC byte first, family code last
//     "family", "serial"  the alternative to "rom": the CRC is computed
//     "name", "comment"   free text
//     "present"    false: the device starts off the bus (a timed event brings it)
//     "overdrive"  true/false: override the chip's overdrive capability
//     "branches"   object: branch name -> array of device entries; the loader builds
//                  them and puts them on the chip's branch of that name (the chip
//                  creates its branches with Device::add_branch in its constructor;
//                  a name the chip does not have is a loading error)
//
// make_device() reads the chip's own fields from entry.fields (the whole entry
// object; chip fields are everything but the common ones). It must reject a field it
// does not know: call check_chip_fields(entry, {"temperature", ...}, "DS1920-like
// sensor") first. Bad values are reported by throwing sim::FieldError(field, problem)
// (sim/fields.h has readers that do this); the loader turns it into the one-line
// message "FILE: devices[3].temperature: out of range (-55 to 125)" and exit
// status 2.
//
// To add a chip: write sim/chips/<chip>.{h,cpp} with a class derived from
// sim::Device (sim/device.h) and a factory function, and add its family code to the
// switch in registry.cpp (that file holds nothing else). Families that no chip
// claims go to make_rom_only (sim/chips/rom_only.h): a device that only has a
// registration number. is_common_field and check_chip_fields live in entry.cpp.

#include <initializer_list>
#include <memory>
#include <string_view>

#include <nlohmann/json.hpp>

#include "sim/device.h"
#include "sim/types.h"

namespace sim {

struct DeviceEntry {
  Rom rom;                      // already checked (CRC) or computed
  const nlohmann::json& fields;  // the whole entry object
};

// Never returns null; throws FieldError for a bad or unknown field.
std::unique_ptr<Device> make_device(const DeviceEntry& entry);

// Fields every entry may carry (see above).
bool is_common_field(std::string_view name);

// Throws FieldError for the first field of the entry that is neither common nor in
// `known`. `owner` names the chip kind in the message ("unknown field for ...").
void check_chip_fields(const DeviceEntry& entry, std::initializer_list<std::string_view> known,
                       std::string_view owner);

}  // namespace sim

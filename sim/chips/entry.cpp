/*
 * Guards the fields of a scenario entry: a name passes if is_common_field knows it or the chip
 * lists it, and the first other name throws, so a misspelt field is reported instead of ignored.
 */
#include <string>

#include "sim/chips/registry.h"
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
  // Checked first because items() would also walk an array, with its indexes as keys.
  if (!entry.fields.is_object()) throw FieldError("", "must be an object");
  for (const auto& item : entry.fields.items()) {
    if (is_common_field(item.key())) continue;
    bool ok = false;
    for (std::string_view k : known) ok = ok || item.key() == k;
    if (!ok) throw FieldError(item.key(), "unknown field for " + std::string(owner));
  }
}

}  // namespace sim

/*
 * Turns JSON text into a Scenario, or into one line of error that names the field. load_scenario
 * parses the text and passes each section to its reader; Loader builds the tree of devices and
 * remembers their ROMs and names, which the events are then checked against, so devices must be
 * read before events. Readers report problems by throwing FieldError, at_path puts the place in
 * the file in front as the error climbs, and load_scenario catches it. The caller's scenario is
 * replaced only when everything has been read.
 */
#include "sim/scenario.h"

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "sim/chips/registry.h"
#include "sim/fields.h"

namespace sim {

using nlohmann::json;

// Windows may overlap, and one that contains `t` is enough; an empty list means never silent.
bool Faults::silent_at(Time t) const {
  return std::any_of(silent.begin(), silent.end(), [t](const Window& w) { return w.contains(t); });
}

bool Faults::shorted_at(Time t) const {
  return std::any_of(shorted.begin(), shorted.end(),
                     [t](const Window& w) { return w.contains(t); });
}

// The bus is built on the context, so the context must be declared before it in the struct; on
// destruction the bus then goes first.
Scenario::Scenario() : context(std::make_unique<Context>()), bus(std::make_unique<Bus>(*context)) {}
Scenario::Scenario(Scenario&&) noexcept = default;
Scenario& Scenario::operator=(Scenario&&) noexcept = default;
Scenario::~Scenario() = default;

namespace {

constexpr double MAX_SECONDS = 1e9;
// Real buses nest couplers a few levels deep; this bounds the loader's recursion.
constexpr int MAX_NESTING = 16;

// A FieldError whose field is the full path from the top of the file.
[[noreturn]] void fail(const std::string& path, const std::string& problem) {
  // Takes a full path, so it must not be called from inside a function given to at_path, which
  // would add the prefix a second time. Code in there throws FieldError with the bare field name.
  throw FieldError(path, problem);
}

// "devices[2]" and "rom" give "devices[2].rom"; "devices" and "[2]" give "devices[2]", with no
// dot. If one side is empty the other is returned alone.
std::string join(const std::string& path, const std::string& field) {
  if (field.empty()) return path;
  if (path.empty()) return field;
  if (field[0] == '[') return path + field;
  return path + "." + field;
}

// Runs `read` and prefixes the path of any FieldError it throws.
template <class F>
auto at_path(const std::string& path, F&& read) {
  try {
    return read();
  } catch (const FieldError& e) {
    fail(join(path, e.field()), e.problem());
  }
}

Time to_time(double s) {
  return std::chrono::duration_cast<Time>(std::chrono::duration<double>(s));
}

// A plain number is a constant signal. An object with "points" is a list of points and may hold
// nothing else; any other object is read as a sine.
Signal read_signal(const json& v, const std::string& path) {
  if (v.is_number()) return Signal(v.get<double>());
  if (!v.is_object()) fail(path, "must be a number, {\"points\": ...} or {\"mean\": ...}");
  if (v.contains("points")) {
    at_path(path, [&] {
      check_fields(v, {"points"}, "a signal of points");
      return 0;
    });
    const json& p = v.at("points");
    if (!p.is_array() || p.empty())
      fail(path + ".points", "must be a non-empty array of [seconds, value]");
    std::vector<std::pair<double, double>> points;
    for (std::size_t i = 0; i < p.size(); ++i) {
      const json& pt = p[i];
      const std::string where = path + ".points[" + std::to_string(i) + "]";
      if (!pt.is_array() || pt.size() != 2 || !pt[0].is_number() || !pt[1].is_number())
        fail(where, "must be [seconds, value]");
      if (pt[0].get<double>() < 0) fail(where, "time must not be negative");
      points.emplace_back(pt[0].get<double>(), pt[1].get<double>());
    }
    return Signal::points(std::move(points));
  }
  return at_path(path, [&] {
    check_fields(v, {"mean", "amplitude", "period", "phase"}, "a sine signal");
    const double mean = get_number(v, "mean", -1e6, 1e6, false);
    const double amplitude = get_number(v, "amplitude", -1e6, 1e6, false);
    const double period = get_number(v, "period", 1e-3, MAX_SECONDS, false);
    // The fallback needs the last argument too: with five arguments the call picks the other
    // overload, and 0.0 would be taken for `integer`.
    const double phase = get_number(v, "phase", -MAX_SECONDS, MAX_SECONDS, 0.0, false);
    return Signal::sine(mean, amplitude, period, phase);
  });
}

// Fields left out keep the value `env` already has. The signals are read outside at_path because
// read_signal is given their full path.
void read_environment(const json& v, Environment& env) {
  const std::string path = "environment";
  at_path(path, [&] {
    check_fields(v, {"temperature", "wind_speed", "wind_direction", "humidity"}, "environment");
    return 0;
  });
  if (v.contains("temperature"))
    env.temperature = read_signal(v["temperature"], path + ".temperature");
  if (v.contains("wind_speed")) env.wind_speed = read_signal(v["wind_speed"], path + ".wind_speed");
  if (v.contains("wind_direction"))
    env.wind_direction = read_signal(v["wind_direction"], path + ".wind_direction");
  if (v.contains("humidity")) env.humidity = read_signal(v["humidity"], path + ".humidity");
}

// true, false, {"from": s, "until": s} or an array of such windows.
std::vector<Window> read_windows(const json& v, const std::string& path) {
  std::vector<Window> windows;
  auto one = [&](const json& w, const std::string& where) {
    if (w.is_boolean()) {
      // true adds a window with the default bounds, from 0 without end; false adds none, so a lone
      // false gives an empty list.
      if (w.get<bool>()) windows.push_back(Window{});
      return;
    }
    at_path(where, [&] {
      check_fields(w, {"from", "until"}, "a time window");
      Window win;
      win.from = to_time(get_number(w, "from", 0, MAX_SECONDS, 0.0, false));
      if (has_field(w, "until")) {
        win.until = to_time(get_number(w, "until", 0, MAX_SECONDS, false));
        // The end is exclusive, so from 5 until 5 would cover no time and is refused. The error
        // comes out as, for example, "faults.silent[1].until".
        if (win.until <= win.from) throw FieldError("until", "must be later than from");
      }
      windows.push_back(win);
      return 0;
    });
  };
  if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) one(v[i], path + "[" + std::to_string(i) + "]");
  } else {
    one(v, path);
  }
  return windows;
}

void read_faults(const json& v, Faults& faults) {
  const std::string path = "faults";
  at_path(path, [&] {
    check_fields(v, {"corrupt_rate", "loss_rate", "seed", "silent", "shorted"}, "faults");
    faults.corrupt_rate = get_number(v, "corrupt_rate", 0, 1, 0.0, false);
    faults.loss_rate = get_number(v, "loss_rate", 0, 1, 0.0, false);
    // get_number returns a double, which holds whole numbers exactly up to this limit; a larger
    // seed could be changed without notice.
    faults.seed =
        static_cast<std::uint64_t>(get_number(v, "seed", 0, 9007199254740991.0, 1.0, true));
    return 0;
  });
  if (v.contains("silent")) faults.silent = read_windows(v["silent"], path + ".silent");
  if (v.contains("shorted")) faults.shorted = read_windows(v["shorted"], path + ".shorted");
}

// One Loader serves the whole file, branches included, so ROMs and names are unique across all
// levels and an event can refer to a device at any depth.
struct Loader {
  std::vector<std::pair<std::string, Rom>> names;
  std::vector<Rom> roms;

  Rom read_rom(const json& entry) {
    const bool by_rom = has_field(entry, "rom");
    const bool by_family = has_field(entry, "family") || has_field(entry, "serial");
    if (by_rom && by_family)
      throw FieldError("rom", "give either rom or family and serial, not both");
    if (by_rom) {
      const json& r = entry["rom"];
      if (!r.is_string()) throw FieldError("rom", "must be a string of 16 hex digits");
      Rom rom;
      if (!parse_rom_text(r.get<std::string>(), rom))
        throw FieldError("rom", "must be 16 hex digits, not \"" + r.get<std::string>() + "\"");
      // Puts the serial together from rom[6] down to rom[1], the reverse of make_rom: rom[1] =
      // 0x34 and rom[2] = 0x12 give 0x1234. Family and serial come back unchanged, so only the CRC
      // byte can differ.
      const Rom expected = make_rom(rom[0], [&] {
        std::uint64_t s = 0;
        for (int i = 6; i >= 1; --i) s = (s << 8) | rom[i];
        return s;
      }());
      if (expected[7] != rom[7]) {
        char problem[80];
        std::snprintf(problem, sizeof problem, "CRC byte is %02X, the number's CRC is %02X", rom[7],
                      expected[7]);
        throw FieldError("rom", problem);
      }
      return rom;
    }
    // The empty field name makes the error point at the device itself, since join drops it. A
    // serial without a family ends here too.
    if (!has_field(entry, "family")) throw FieldError("", "needs rom, or family and serial");
    const auto family = static_cast<std::uint8_t>(get_number(entry, "family", 0, 255));
    if (!has_field(entry, "serial")) throw FieldError("serial", "missing");
    // The limit is 2^48 - 1, the largest number that fits the six serial bytes make_rom fills.
    const auto serial =
        static_cast<std::uint64_t>(get_number(entry, "serial", 0, 281474976710655.0));
    return make_rom(family, serial);
  }

  // How many branches enclose the device being read: 0 in the top list. Devices at depths 0 to 15
  // are accepted. A throw skips the decrement, but it also ends the load.
  int depth = 0;

  std::unique_ptr<Device> read_device(const json& entry, const std::string& path) {
    if (!entry.is_object()) fail(path, "must be an object");
    if (depth >= MAX_NESTING)
      fail(path, "branches nested more than " + std::to_string(MAX_NESTING) + " deep");
    const Rom rom = at_path(path, [&] { return read_rom(entry); });
    // Looks through the devices of every level read so far. Events find their device by ROM, so a
    // second one with the same number would be ambiguous.
    if (std::find(roms.begin(), roms.end(), rom) != roms.end())
      fail(path, "device " + rom_text(rom) + " appears twice");
    roms.push_back(rom);
    std::unique_ptr<Device> device = at_path(path, [&] {
      if (has_field(entry, "name")) {
        const std::string name = get_string(entry, "name", "");
        for (const auto& n : names)
          if (n.first == name) throw FieldError("name", "\"" + name + "\" is used twice");
        names.emplace_back(name, rom);
      }
      get_string(entry, "comment", "");
      // The chip gets the whole entry, so it can read fields of its own that are not handled here.
      auto d = make_device(DeviceEntry{rom, entry});
      d->set_name(get_string(entry, "name", ""));
      d->set_present(get_bool(entry, "present", true));
      // Without the field the setter is not called, and the device keeps what its own type set.
      if (has_field(entry, "overdrive"))
        d->set_overdrive_capable(get_bool(entry, "overdrive", false));
      return d;
    });
    if (entry.contains("branches")) {
      const json& branches = entry["branches"];
      const std::string where = path + ".branches";
      if (!branches.is_object()) fail(where, "must be an object: branch name -> array of devices");
      for (const auto& item : branches.items()) {
        // Branches belong to the device and are looked up, not created, so the device must be made
        // before its branches are read.
        Branch* branch = device->find_branch(item.key());
        if (!branch) fail(where + "." + item.key(), "this device has no branch of that name");
        ++depth;
        // Recurses into read_device for each entry; the device found above is not on its own bus
        // until this whole subtree is complete.
        read_devices(item.value(), where + "." + item.key(), *branch->bus);
        --depth;
      }
    }
    return device;
  }

  void read_devices(const json& list, const std::string& path, Bus& bus) {
    if (!list.is_array()) fail(path, "must be an array of devices");
    for (std::size_t i = 0; i < list.size(); ++i)
      bus.add(read_device(list[i], path + "[" + std::to_string(i) + "]"));
  }

  // Finds an event's device among those already loaded. If both are given, the ROM decides and the
  // name is not looked at.
  Rom event_rom(const json& e) {
    if (has_field(e, "rom")) {
      Rom rom;
      if (!e["rom"].is_string() || !parse_rom_text(e["rom"].get<std::string>(), rom))
        throw FieldError("rom", "must be 16 hex digits");
      if (std::find(roms.begin(), roms.end(), rom) == roms.end())
        throw FieldError("rom", "no device " + rom_text(rom) + " in the scenario");
      return rom;
    }
    if (!has_field(e, "name")) throw FieldError("", "needs rom or name");
    const std::string name = get_string(e, "name", "");
    for (const auto& n : names)
      if (n.first == name) return n.second;
    throw FieldError("name", "no device named \"" + name + "\"");
  }

  void read_events(const json& list, std::vector<Event>& events) {
    if (!list.is_array()) fail("events", "must be an array");
    for (std::size_t i = 0; i < list.size(); ++i) {
      const json& e = list[i];
      at_path("events[" + std::to_string(i) + "]", [&] {
        check_fields(e, {"at", "rom", "name", "action", "comment"}, "an event");
        Event ev;
        ev.at = to_time(get_number(e, "at", 0, MAX_SECONDS, false));
        ev.rom = event_rom(e);
        const std::string action = get_string(e, "action", "");
        if (action == "leave") {
          ev.present = false;
        } else if (action == "return") {
          ev.present = true;
        } else {
          // A missing action ends up here too, because its fallback is an empty string.
          throw FieldError("action", "must be \"leave\" or \"return\"");
        }
        get_string(e, "comment", "");
        events.push_back(ev);
        return 0;
      });
    }
    // The simulator walks the list once and stops at the first event still to come, so it must be
    // in time order. Events at the same time keep their order in the file: a leave written before
    // a return is applied first.
    std::stable_sort(events.begin(), events.end(),
                     [](const Event& a, const Event& b) { return a.at < b.at; });
  }
};

}  // namespace

bool load_scenario(std::string_view text, std::string_view name, Scenario& out,
                   std::string& error) {
  json doc;
  try {
    doc = json::parse(text.begin(), text.end());
  } catch (const json::parse_error& e) {
    std::string what = e.what();
    // "[json.exception.parse_error.101] parse error at line 3, column 5: ..."
    const auto at = what.find("parse error");
    // Drops the library's bracketed prefix and keeps the line and column. If the expected words
    // are not found, the whole message is used.
    error = std::string(name) + ": json: " + (at == std::string::npos ? what : what.substr(at));
    return false;
  }
  // Filled apart from `out`, so a failed load leaves the caller's scenario as it was.
  Scenario scenario;
  try {
    if (!doc.is_object()) fail("", "the file must hold one JSON object");
    check_fields(doc, {"devices", "environment", "adapter", "faults", "events", "comment"},
                 "a scenario");
    Loader loader;
    // Devices are built on this scenario's context, whose environment is filled in just below;
    // both stay in place on the heap when the scenario is moved out.
    if (doc.contains("devices")) loader.read_devices(doc["devices"], "devices", *scenario.bus);
    if (doc.contains("environment"))
      read_environment(doc["environment"], scenario.context->environment);
    if (doc.contains("adapter")) {
      at_path("adapter", [&] {
        check_fields(doc["adapter"], {"program_voltage"}, "adapter");
        scenario.program_voltage = get_bool(doc["adapter"], "program_voltage", false);
        return 0;
      });
    }
    if (doc.contains("faults")) read_faults(doc["faults"], scenario.faults);
    if (doc.contains("events")) loader.read_events(doc["events"], scenario.events);
    at_path("", [&] { return get_string(doc, "comment", ""); });
  } catch (const FieldError& e) {
    // A problem with the document as a whole has no field and is shown as "(top)".
    error =
        std::string(name) + ": " + (e.field().empty() ? "(top)" : e.field()) + ": " + e.problem();
    return false;
  } catch (const json::exception& e) {
    // Errors the JSON library throws while values are being read; they carry no field path.
    error = std::string(name) + ": json: " + e.what();
    return false;
  }
  out = std::move(scenario);
  return true;
}

// The path also serves as the name in front of each error.
bool load_scenario_file(const std::string& path, Scenario& out, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = path + ": cannot be read";
    return false;
  }
  std::ostringstream text;
  text << in.rdbuf();
  return load_scenario(text.str(), path, out, error);
}

}  // namespace sim

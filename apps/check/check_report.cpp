/*
 * Turns a finished Report into text for a person or into one JSON object, both on standard output
 * and without changing the report. The two printers share the helpers for ROM numbers, family
 * names and failure rates, so they agree on those, while the severities have separate words for
 * each. Values that were not obtained stay visible as such: a dash, a blank or a phrase in the
 * text, null in the JSON.
 */
#include "check/check_report.h"

#include <array>
#include <cstdio>

#include <nlohmann/json.hpp>

namespace check {

namespace {

// Words for the first column of print_human, which is 8 wide; a longer word would push the columns
// after it out of line.
const char* label(Severity s) {
  switch (s) {
    case Severity::ok: return "ok";
    case Severity::note: return "note";
    case Severity::warning: return "WARNING";
    case Severity::blocking: return "BLOCKS";
  }
  // Reached only by a value outside the enum; the result is still a valid string for printf.
  return "";
}

const char* json_severity(Severity s) {
  switch (s) {
    case Severity::ok: return "ok";
    case Severity::note: return "note";
    case Severity::warning: return "warning";
    case Severity::blocking: return "blocking";
  }
  return "";
}

// nullptr stands for a reset that was not tried and becomes null in the JSON, unlike no_reply,
// where the adapter was asked and stayed silent.
const char* bus_text(BusState b) {
  switch (b) {
    case BusState::not_checked: return nullptr;
    case BusState::no_reply: return "no_reply";
    case BusState::shorted: return "shorted";
    case BusState::empty: return "empty";
    case BusState::present: return "present";
  }
  return nullptr;
}

template <class T>
nlohmann::json or_null(const std::optional<T>& v) {
  // Both branches are wrapped in json because the conditional operator needs one common type.
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::string family_text(std::uint8_t family) {
  std::array<char, 8> hex{};
  std::snprintf(hex.data(), hex.size(), "0x%02X", family);
  return hex.data();
}

std::string per_1000_text(const std::optional<double>& v) {
  if (!v) return "-";
  std::array<char, 32> text{};
  std::snprintf(text.data(), text.size(), "%.1f", *v);
  return text.data();
}

}  // namespace

// Callers must test for nullptr before they print the name or add it to a string.
const char* family_name(std::uint8_t family) {
  switch (family) {
    case 0x01: return "serial-number chip";
    case 0x05: return "addressable switch";
    case 0x09:
    case 0x0B: return "EPROM";
    case 0x10: return "temperature sensor";
    case 0x12: return "dual switch";
    case 0x1D: return "counter";
    case 0x1F: return "branch coupler";
    case 0x20: return "quad A/D converter";
    case 0x23: return "EEPROM";
    case 0x26: return "battery monitor";
    case 0x33:
    case 0xB3: return "SHA-1 EEPROM";
    default: return nullptr;
  }
}

std::string rom_string(const RomNumber& rom) {
  std::array<char, 17> text{};
  // Each call writes two digits and a terminator that the next call overwrites. At i = 0 byte 7
  // goes to text[0] and text[1]; at i = 7 byte 0, the family code, goes to text[14] and text[15],
  // and the last terminator lands in text[16].
  for (std::size_t i = 0; i < 8; ++i) std::snprintf(&text[2 * i], 3, "%02X", rom[7 - i]);
  return text.data();
}

std::optional<double> failures_per_1000(const LineQuality& q) {
  // A lost exchange had no whole reply to check, so it is taken out of the divisor: 200 exchanges
  // with 4 lost and 2 check failures give 1000 * 2 / 196, about 10.2.
  const long whole = q.exchanges - q.lost;
  if (whole <= 0) return std::nullopt;
  return 1000.0 * static_cast<double>(q.check_failures) / static_cast<double>(whole);
}

std::optional<double> lost_per_1000(const LineQuality& q) {
  // Here the lost exchanges stay in the divisor: 4 lost of 200 give 20.
  if (q.exchanges <= 0) return std::nullopt;
  return 1000.0 * static_cast<double>(q.lost) / static_cast<double>(q.exchanges);
}

void print_human(const Report& r) {
  std::printf("Checking %s\n\n", r.port_name.c_str());
  for (const Finding& f : r.findings) {
    std::printf("  %-8s %-11s %s\n", label(f.severity), f.topic.c_str(), f.text.c_str());
    // The two empty strings fill the first columns, so that the fix stands under the text it
    // belongs to.
    if (!f.fix.empty()) std::printf("  %-8s %-11s fix: %s\n", "", "", f.fix.c_str());
  }
  if (!r.chips.empty()) {
    std::printf("\nChips on the bus (%zu%s):\n", r.chips.size(), r.search_complete ? "" : ", perhaps not all");
    for (const Chip& c : r.chips) {
      const char* name = family_name(c.rom[0]);
      std::printf("  %s  family %s  %-20s", rom_string(c.rom).c_str(), family_text(c.rom[0]).c_str(),
                  name ? name : "(unknown here)");
      // Blank when the chip was not asked or gave no clear answer, so that a missing value is not
      // read as "own supply".
      std::printf("  %-16s", c.parasite ? (*c.parasite ? "parasite-powered" : "own supply") : "");
      if (c.line)
        std::printf("  line: %s check-code failures per 1000 (%ld of %ld exchanges), %ld lost",
                    per_1000_text(failures_per_1000(*c.line)).c_str(), c.line->check_failures,
                    c.line->exchanges - c.line->lost, c.line->lost);
      else
        std::printf("  line: not measured (no check-coded read)");
      std::printf("\n");
    }
  }
  std::printf("\n%s\n", r.blocked() ? "Result: something stands in the way (the BLOCKS lines above)."
                                    : "Result: nothing stands in the way of a working bus.");
}

void print_json(const Report& r) {
  nlohmann::json j;
  j["port"] = {{"name", r.port_name},
               {"path", r.path},
               {"exists", r.exists},
               {"link_target", or_null(r.link_target)}};
  if (r.access) {
    const Access& a = *r.access;
    // JSON has no octal numbers, so the mode goes out as a string such as "0660".
    std::array<char, 8> mode{};
    std::snprintf(mode.data(), mode.size(), "%04o", a.mode);
    j["access"] = {{"owner", a.owner},
                   {"group", a.group},
                   {"mode", mode.data()},
                   {"read_write", a.read_write},
                   {"in_group", or_null(a.in_group)},
                   {"group_in_effect", or_null(a.group_in_effect)}};
  } else {
    // The key stays, with null, so that a reader of the JSON finds the same top-level keys in
    // every report.
    j["access"] = nullptr;
  }
  j["processes"] = nlohmann::json::array();
  for (const Holder& h : r.holders)
    j["processes"].push_back({{"pid", h.pid}, {"name", h.name}, {"holds_port", or_null(h.holds_port)}});
  j["driver"] = {{"name", or_null(r.driver.name)},
                 {"latency_timer_ms", or_null(r.driver.latency_timer_ms)},
                 {"usb_id", or_null(r.driver.usb_id)}};
  j["adapter_detected"] = or_null(r.adapter_detected);
  const char* bus = bus_text(r.bus);
  j["bus"] = {{"state", bus ? nlohmann::json(bus) : nlohmann::json(nullptr)},
              {"search_complete", r.search_complete},
              {"chips", nlohmann::json::array()}};
  for (const Chip& c : r.chips) {
    const char* name = family_name(c.rom[0]);
    nlohmann::json chip = {{"rom", rom_string(c.rom)},
                           {"family", family_text(c.rom[0])},
                           {"kind", name ? nlohmann::json(name) : nlohmann::json(nullptr)},
                           {"parasite_powered", or_null(c.parasite)}};
    if (c.line)
      chip["line_quality"] = {{"exchanges", c.line->exchanges},
                              {"check_failures", c.line->check_failures},
                              {"lost", c.line->lost},
                              {"check_failures_per_1000", or_null(failures_per_1000(*c.line))},
                              {"lost_per_1000", or_null(lost_per_1000(*c.line))}};
    else
      chip["line_quality"] = nullptr;
    j["bus"]["chips"].push_back(chip);
  }
  // The time asked for. With many chips the real time per chip is shorter, as check_line divides
  // LINE_TOTAL_MAX_MS among them.
  j["line_seconds_per_chip"] = r.line_seconds;
  j["findings"] = nlohmann::json::array();
  for (const Finding& f : r.findings)
    j["findings"].push_back({{"severity", json_severity(f.severity)},
                             {"topic", f.topic},
                             {"text", f.text},
                             {"fix", f.fix.empty() ? nlohmann::json(nullptr) : nlohmann::json(f.fix)}});
  // Warnings leave this true; one blocking finding makes it false.
  j["usable"] = !r.blocked();
  std::printf("%s\n", j.dump(2).c_str());
}

}  // namespace check

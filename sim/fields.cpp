/*
 * Reads typed values out of a scenario's JSON entry and throws FieldError, naming the field, when
 * one is missing or does not fit. The getters ask has_field first, and those with a fallback
 * return it only for an absent field. check_fields covers the opposite case, a name that no getter
 * would look at.
 */
#include "sim/fields.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace sim {

using nlohmann::json;

void check_fields(const json& entry, std::initializer_list<std::string_view> known,
                  std::string_view owner) {
  // Refused here because has_field reports every field of a non-object as absent, which would let
  // fallbacks hide the mistake. The empty name stands for the entry itself.
  if (!entry.is_object()) throw FieldError("", "must be an object");
  for (const auto& item : entry.items()) {
    bool ok = false;
    for (std::string_view k : known) ok = ok || item.key() == k;
    if (!ok) throw FieldError(item.key(), "unknown field for " + std::string(owner));
  }
}

bool has_field(const json& entry, std::string_view field) {
  // A field set to null counts as present, so it fails the getter's type check instead of taking
  // the fallback.
  return entry.is_object() && entry.contains(std::string(field));
}

static double parse_number_text(const std::string& text, std::string_view field) {
  const char* begin = text.c_str();
  char* end = nullptr;
  double value;
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    // strtoull would skip blanks and accept a sign, so text such as "0x-5" has to be stopped
    // before it.
    if (!std::isxdigit(static_cast<unsigned char>(text[2])))
      throw FieldError(std::string(field), "not a number: \"" + text + "\"");
    value = static_cast<double>(std::strtoull(begin + 2, &end, 16));
  } else {
    value = std::strtod(begin, &end);
  }
  // The whole text must be used up: "12 km" stops at the blank and is refused, as is a bare "0x",
  // where strtod stops at the x.
  if (text.empty() || end == begin || *end != '\0')
    throw FieldError(std::string(field), "not a number: \"" + text + "\"");
  return value;
}

double get_number(const json& entry, std::string_view field, double low, double high,
                  bool integer) {
  const std::string key(field);
  if (!has_field(entry, field)) throw FieldError(key, "missing");
  const json& v = entry.at(key);
  double value;
  if (v.is_number()) {
    value = v.get<double>();
  } else if (v.is_string()) {
    value = parse_number_text(v.get<std::string>(), field);
  } else {
    throw FieldError(key, "must be a number");
  }
  // Must come before the range check, since NaN compares false with both limits and would pass.
  // strtod accepts "nan" and "inf", so strings can bring such values in.
  if (!std::isfinite(value)) throw FieldError(key, "must be a finite number");
  // Goes by value, not by JSON type: 3.0 passes and 3.5 does not.
  if (integer && value != std::floor(value)) throw FieldError(key, "must be a whole number");
  if (value < low || value > high) {
    char range[96];
    std::snprintf(range, sizeof range, "out of range (%g to %g)", low, high);
    throw FieldError(key, range);
  }
  return value;
}

double get_number(const json& entry, std::string_view field, double low, double high,
                  double fallback, bool integer) {
  // The fallback is returned as it is, without the range or whole-number checks.
  if (!has_field(entry, field)) return fallback;
  return get_number(entry, field, low, high, integer);
}

bool get_bool(const json& entry, std::string_view field, bool fallback) {
  if (!has_field(entry, field)) return fallback;
  const json& v = entry.at(std::string(field));
  if (!v.is_boolean()) throw FieldError(std::string(field), "must be true or false");
  return v.get<bool>();
}

std::string get_string(const json& entry, std::string_view field, std::string_view fallback) {
  if (!has_field(entry, field)) return std::string(fallback);
  const json& v = entry.at(std::string(field));
  if (!v.is_string()) throw FieldError(std::string(field), "must be a string");
  return v.get<std::string>();
}

std::vector<std::uint8_t> get_bytes(const json& entry, std::string_view field, std::size_t count,
                                    std::size_t max_count) {
  const std::string key(field);
  if (!has_field(entry, field)) throw FieldError(key, "missing");
  const json& v = entry.at(key);
  std::vector<std::uint8_t> bytes;
  if (v.is_string()) {
    std::string digits;
    for (char c : v.get<std::string>()) {
      // Separators are dropped wherever they stand and do not delimit bytes: "1:2" is the single
      // byte 0x12, and "1 23" fails the even-count check below.
      if (c == ' ' || c == ':' || c == '-') continue;
      if (!std::isxdigit(static_cast<unsigned char>(c)))
        throw FieldError(key, std::string("bad hex digit '") + c + "'");
      digits += c;
    }
    if (digits.size() % 2 != 0) throw FieldError(key, "odd number of hex digits");
    for (std::size_t i = 0; i < digits.size(); i += 2)
      bytes.push_back(static_cast<std::uint8_t>(std::stoul(digits.substr(i, 2), nullptr, 16)));
  } else if (v.is_array()) {
    for (std::size_t i = 0; i < v.size(); ++i) {
      const json& b = v[i];
      // The type test comes first so that get() is not tried on a string or a fraction. The error
      // names the element, such as key[3].
      if (!b.is_number_integer() || b.get<long long>() < 0 || b.get<long long>() > 255)
        throw FieldError(key + "[" + std::to_string(i) + "]", "must be a byte 0-255");
      bytes.push_back(static_cast<std::uint8_t>(b.get<int>()));
    }
  } else {
    throw FieldError(key, "must be a hex string or an array of bytes");
  }
  // A count of 0 accepts any length, even none, up to max_count.
  if (count != 0 && bytes.size() != count)
    throw FieldError(
        key, "must be " + std::to_string(count) + " bytes, not " + std::to_string(bytes.size()));
  if (bytes.size() > max_count)
    throw FieldError(key, "more than " + std::to_string(max_count) + " bytes");
  return bytes;
}

}  // namespace sim

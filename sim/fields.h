#pragma once
// Reading the fields of a scenario entry, with errors that name the field. The
// scenario loader catches FieldError and prints "FILE: PATH.FIELD: PROBLEM".

#include <cstdint>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace sim {

// field: the name within the entry ("temperature", "pages[2]"); problem: short words.
class FieldError : public std::runtime_error {
 public:
  FieldError(std::string field, std::string problem)
      : std::runtime_error(field + ": " + problem), field_(std::move(field)),
        problem_(std::move(problem)) {}
  const std::string& field() const { return field_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string field_, problem_;
};

// The entry must be a JSON object whose fields are all among `known`.
void check_fields(const nlohmann::json& entry, std::initializer_list<std::string_view> known,
                  std::string_view owner);

bool has_field(const nlohmann::json& entry, std::string_view field);
// A number: a JSON number, or a string "0x1F" / "31". Must be an integer in range
// unless `integer` is false.
double get_number(const nlohmann::json& entry, std::string_view field, double low, double high,
                  bool integer = true);
double get_number(const nlohmann::json& entry, std::string_view field, double low, double high,
                  double fallback, bool integer);
bool get_bool(const nlohmann::json& entry, std::string_view field, bool fallback);
std::string get_string(const nlohmann::json& entry, std::string_view field,
                       std::string_view fallback);
// Bytes as a hex string ("01 A0 FF" or "01A0FF") or an array of numbers 0-255.
// count 0: any length up to max_count; otherwise exactly count bytes.
std::vector<std::uint8_t> get_bytes(const nlohmann::json& entry, std::string_view field,
                                    std::size_t count, std::size_t max_count = 4096);

}  // namespace sim

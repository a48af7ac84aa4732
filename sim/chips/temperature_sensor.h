#pragma once
// The KT315 temperature sensor (family 0x10): a 9-byte scratchpad that a
// conversion fills from the air temperature, two alarm bytes kept in EEPROM,
// and the choice of being powered from the data line (parasite) or from its
// own supply pin.
//
// Function commands: convert 0x44, read scratchpad 0xBE, write scratchpad 0x4E
// (the two alarm bytes), copy scratchpad 0x48, recall 0xB8, read power supply
// 0xB4 (read slots 0 until the next reset when parasite-powered, 1 with a
// supply). A parasite-powered conversion needs the strong pull-up from the end of
// the 0x44 byte for its whole conversion time; anything else (a slot, a reset,
// the weak pull-up) starves the chip, which then comes back from its power-on
// reset with the 85 °C scratchpad. Cut off from the line, a parasite-powered
// chip loses its scratchpad the same way (the alarm bytes stay in EEPROM).

#include <array>
#include <cstdint>
#include <memory>

#include "sim/chips/registry.h"
#include "sim/device.h"

namespace sim {

class TemperatureSensor : public Device {
 public:
  static constexpr std::uint8_t FAMILY = 0x10;
  static constexpr Duration CONVERSION_TIME = std::chrono::milliseconds(750);
  static constexpr double POWER_ON_CELSIUS = 85.0;

  explicit TemperatureSensor(Rom rom, bool parasite = true);

  // Test hooks.
  // The scratchpad as the chip would send it, CRC byte included.
  std::array<std::uint8_t, 9> scratchpad() const;
  bool parasite() const { return parasite_; }
  void set_parasite(bool parasite) { parasite_ = parasite; }
  bool converting() const { return converting_; }
  // Alarm limits as held in EEPROM (whole degrees, signed).
  void set_alarm_limits(std::int8_t high, std::int8_t low);
  std::int8_t eeprom_high() const { return static_cast<std::int8_t>(eeprom_th_); }
  std::int8_t eeprom_low() const { return static_cast<std::int8_t>(eeprom_tl_); }
  // Conversions that ended starved of power since the start.
  int brown_outs() const { return brown_outs_; }

  bool alarming() const override { return alarm_; }

 protected:
  void on_reset() override;
  void function_begin() override;
  void function_byte(std::uint8_t byte) override;
  bool function_idle() override;
  void elapse(Time from, Time to, Power power) override;
  void on_connected(bool on) override;

 private:
  enum class Step { command, alarm_high, alarm_low, ignore, power_answer };

  void power_on_reset();
  void complete_conversion(Time at);
  void load_reading(double celsius);

  bool parasite_;
  Step step_ = Step::command;
  std::array<std::uint8_t, 8> pad_{};  // scratchpad bytes 0-7; the CRC is computed on reading
  std::uint8_t eeprom_th_ = 0x7F;
  std::uint8_t eeprom_tl_ = 0x80;
  bool alarm_ = false;
  bool converting_ = false;
  Time conversion_start_{};
  int brown_outs_ = 0;
};

// Scenario fields: "parasite" (default true), "high_alarm" and "low_alarm"
// (whole degrees, -128 to 127; defaults 127 and -128, so no alarm).
std::unique_ptr<Device> make_temperature_sensor(const DeviceEntry& entry);

}  // namespace sim

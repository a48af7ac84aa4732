#pragma once
// Battery monitor (family 0x26) with a humidity sensor on its A/D input.
//
// Memory: eight pages of 8 bytes, each with its own scratchpad page. Page 0
// holds the live registers: byte 0 status/configuration (bit 3 AD: the
// converter measures the supply voltage when set, the A/D pin when clear; bit 4
// temperature busy, bit 5 non-volatile memory busy, bit 6 A/D busy), bytes 1-2
// the temperature (signed, 0.03125 degC per count in the top 13 bits), bytes 3-4
// the voltage (0.01 V per count, 10 bits), bytes 5-6 current (not measured
// here), byte 7 threshold. The configuration bits 0-3 are a live register: a
// write of page 0's scratchpad sets them from its first byte at once (a
// conversion then measures the input it selects, copied or not), and a recall
// of page 0 shows them. Of page 0 only configuration bits 0-3 and byte 7 are
// written by a copy. Page 1 bytes 0-3 are the elapsed-time meter: seconds,
// least significant byte first, counting whenever the chip has its supply
// (always, here) and writable through the scratchpad and a copy.
//
// At power-on the chip recalls every page into its scratchpad, so a host that
// reads page 0's scratchpad before any recall sees the live configuration.
//
// Commands (after selection): recall 0xB8 p, read scratchpad 0xBE p (8 bytes and
// their CRC8), write scratchpad 0x4E p + up to 8 bytes, copy scratchpad 0x48 p,
// convert voltage 0xB4, convert temperature 0x44. After a copy or a conversion
// read slots return 0 while the chip is busy and 1 once it is done.
//
// The humidity sensor is ratiometric: it puts Vs * (0.16 + 0.0062 * x) on the
// pin, with x the humidity at 25 degC, x = RH * (1.0546 - 0.00216 * T), for
// the environment's humidity RH and the chip's temperature T.

#include "sim/chips/registry.h"
#include "sim/device.h"

#include <array>
#include <optional>

namespace sim {

class BatteryMonitor : public Device {
 public:
  static constexpr std::uint8_t FAMILY = 0x26;
  static constexpr Duration TEMPERATURE_TIME = std::chrono::milliseconds(10);
  static constexpr Duration VOLTAGE_TIME = std::chrono::milliseconds(4);
  static constexpr Duration COPY_TIME = std::chrono::milliseconds(10);

  static constexpr std::uint8_t CONFIG_AD = 0x08;
  static constexpr std::uint8_t STATUS_TB = 0x10;
  static constexpr std::uint8_t STATUS_NVB = 0x20;
  static constexpr std::uint8_t STATUS_ADB = 0x40;

  using Page = std::array<std::uint8_t, 8>;

  explicit BatteryMonitor(Rom rom);

  // Test hooks and scenario state.
  void set_supply_volts(double volts) { supply_volts_ = volts; }
  // A fixed voltage on the A/D pin instead of the humidity sensor's.
  void set_input_volts(std::optional<double> volts) { input_volts_ = volts; }
  // Configuration bits 0-3 (the live register; page 0's scratchpad follows).
  void set_config(std::uint8_t config);
  // The elapsed-time meter, whole seconds.
  std::uint32_t elapsed_time() const;
  void set_elapsed_time(std::uint32_t seconds);
  const Page& page(int p) const { return memory_.at(p); }
  void load_page(int p, const Page& bytes) { memory_.at(p) = bytes; }
  // The voltage on the A/D pin now.
  double pin_volts() const;

 protected:
  void on_reset() override;
  void function_begin() override;
  void function_byte(std::uint8_t byte) override;
  bool function_idle() override;
  void elapse(Time from, Time to, Power power) override;

 private:
  enum class Step { command, page, write_data, busy, done };

  void finish_due_work();
  void command_with_page(std::uint8_t page);

  std::array<Page, 8> memory_{};
  std::array<Page, 8> scratch_{};
  double supply_volts_ = 5.0;
  std::optional<double> input_volts_;

  Step step_ = Step::command;
  std::uint8_t command_ = 0;
  int page_ = 0;
  int write_index_ = 0;
  Time busy_until_{};
  std::optional<Time> temperature_due_;
  std::optional<Time> voltage_due_;
  std::optional<Time> copy_due_;
  double etm_fraction_ = 0.0;  // part of a second not yet counted
};

std::unique_ptr<Device> make_battery_monitor(const DeviceEntry& entry);

}  // namespace sim

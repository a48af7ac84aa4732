#pragma once
// The KT617 quad A/D converter (family 0x20): four inputs A-D and a 32-byte
// memory of four 8-byte pages.
//
//   0x00-0x07  conversion results, two bytes per channel (A first), low byte
//              first, the code left-justified in 16 bits (read only)
//   0x08-0x0F  control and status, two bytes per channel:
//              first  bits 0-3 resolution (0 = 16 bits), bit 6 output enable,
//                     bit 7 output level
//              second bit 0 input range (1: 5.12 V, 0: 2.56 V), bit 2/3 low/high
//                     alarm enable, bit 4/5 low/high alarm flag, bit 7 power-on flag
//   0x10-0x17  alarm limits, low then high per channel (compared with the
//              result's upper byte)
//   0x18-0x1F  calibration (read only), except 0x1C, the supply byte
//
// The chip also runs at overdrive speed.
//
// Function commands: read memory 0xAA (to the end of each page, then CRC16),
// write memory 0x55 (CRC16 and the byte as stored after every byte), convert
// 0x3C (input mask, preset byte, CRC16; the conversion starts after the CRC).
// Without a supply the chip converts only while the strong pull-up feeds it; a
// slot before it has had its conversion time ends it unfinished and the results
// keep their preset values. Read slots during a conversion read 0. Without a
// supply the memory does not outlast being cut off from the line: it comes
// back with its power-on values.

#include <array>
#include <cstdint>
#include <memory>

#include "sim/chips/registry.h"
#include "sim/device.h"

namespace sim {

class QuadConverter : public Device {
 public:
  static constexpr std::uint8_t FAMILY = 0x20;
  static constexpr std::size_t MEMORY_SIZE = 32;

  explicit QuadConverter(Rom rom, bool vcc = false);

  // Where the inputs come from: fixed voltages, or the wind vane's resistor
  // network turned by the environment's wind direction.
  void set_input_volts(int channel, double volts);
  void set_wind_vane(bool on) { wind_vane_ = on; }
  bool wind_vane() const { return wind_vane_; }
  double input_volts(int channel, Time at) const;

  // Test hooks.
  const std::array<std::uint8_t, MEMORY_SIZE>& memory() const { return memory_; }
  void poke(std::size_t address, std::uint8_t value) { memory_.at(address) = value; }
  std::uint16_t result(int channel) const;
  bool converting() const { return converting_; }
  bool vcc() const { return vcc_; }
  void set_vcc(bool vcc) { vcc_ = vcc; }
  // Conversions that ended unfinished for want of power.
  int starved_conversions() const { return starved_; }

  bool alarming() const override;

 protected:
  void on_reset() override;
  void function_begin() override;
  void function_byte(std::uint8_t byte) override;
  void function_sent() override;
  bool function_idle() override;
  void elapse(Time from, Time to, Power power) override;
  void on_connected(bool on) override;

 private:
  enum class Step {
    command,
    read_address_low, read_address_high, reading,
    write_address_low, write_address_high, write_data, write_reply,
    convert_mask, convert_preset, convert_crc,
    done,
  };

  void power_on_memory();
  void send_read_page();
  std::uint8_t store(std::uint16_t address, std::uint8_t value);
  void start_conversion();
  void complete_conversion(Time at);
  Duration conversion_time() const;

  bool vcc_;
  bool wind_vane_ = false;
  std::array<double, 4> volts_{};
  std::array<std::uint8_t, MEMORY_SIZE> memory_{};

  Step step_ = Step::command;
  std::uint8_t command_ = 0;
  std::uint16_t address_ = 0;
  std::uint8_t mask_ = 0;
  std::uint8_t preset_ = 0;
  bool first_byte_ = true;

  bool converting_ = false;
  std::uint8_t converting_mask_ = 0;
  Time conversion_start_{};
  Duration powered_{};  // conversion time received so far (parasite power)
  int starved_ = 0;
};

// Scenario fields: "vcc" (supply pin connected, default false), "volts" (four
// input voltages A-D, default 0), "wind_vane" (true: the inputs follow the
// environment's wind direction through the vane's resistor network; not with
// "volts").
std::unique_ptr<Device> make_quad_converter(const DeviceEntry& entry);

}  // namespace sim

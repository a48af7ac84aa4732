#pragma once
// The KT551 counter (family 0x1D): 512 bytes of memory in 16 pages of 32, and
// 32-bit event counters on pages 12 to 15. The counter of page 15 counts the
// anemometer's contact closures: two a second for each mile per hour of the
// environment's wind, so half its rise per second is the wind speed again. It
// keeps counting whether the bus is connected or not (the chip has its own
// battery), and wraps at 2^32.
//
// The chip also runs at overdrive speed.
//
// Function commands: read memory 0xF0 (from the target address to the end of
// memory), read memory with counter 0xA5 (from the target address to the end
// of its page, the page's counter, four zero bytes and a CRC16; then page after
// page, each with its counter, zeros and CRC16). Pages without a counter read
// FF FF FF FF in its place.

#include <array>
#include <cstdint>
#include <memory>

#include "sim/chips/registry.h"
#include "sim/device.h"

namespace sim {

class Counter : public Device {
 public:
  static constexpr std::uint8_t FAMILY = 0x1D;
  static constexpr std::size_t PAGE_SIZE = 32;
  static constexpr std::size_t PAGES = 16;
  static constexpr std::size_t FIRST_COUNTER_PAGE = 12;
  static constexpr std::size_t WIND_PAGE = 15;
  // Counts per second for each mile per hour of wind.
  static constexpr double COUNTS_PER_MPH_SECOND = 2.0;

  explicit Counter(Rom rom);

  // Test hooks.
  std::uint32_t count(std::size_t page) const;  // page 12-15
  void set_count(std::size_t page, std::uint32_t value);
  std::array<std::uint8_t, PAGE_SIZE * PAGES>& memory() { return memory_; }
  // Whether page 15 follows the environment's wind speed (default true).
  void set_anemometer(bool on) { anemometer_ = on; }

 protected:
  void on_reset() override;
  void function_begin() override;
  void function_byte(std::uint8_t byte) override;
  void function_sent() override;
  void elapse(Time from, Time to, Power power) override;

 private:
  enum class Step { command, address_low, address_high, streaming, done };

  void send_counter_page(bool first);

  std::array<std::uint8_t, PAGE_SIZE * PAGES> memory_{};
  std::array<std::uint32_t, PAGES - FIRST_COUNTER_PAGE> counts_{};
  double wind_fraction_ = 0.0;  // part of a count not yet reached
  bool anemometer_ = true;

  Step step_ = Step::command;
  std::uint8_t command_ = 0;
  std::uint16_t address_ = 0;
};

// Scenario fields: "start_count" (page 15's counter at the start, 0 to
// 4294967295, default 0), "counts" (the counters of pages 12-15 at the start,
// four numbers; not with "start_count"), "anemometer" (default true: page 15
// counts the environment's wind), "memory" (hex bytes from address 0).
std::unique_ptr<Device> make_counter(const DeviceEntry& entry);

}  // namespace sim

#pragma once
// The KT551 counter (family 0x1D): 512 bytes of battery-backed memory in 16
// pages of 32, written through a 32-byte scratchpad, and 32-bit counters on
// pages 12 to 15. Those of pages 12 and 13 count the copies of the scratchpad
// into their page (write cycle counters); those of pages 14 and 15 count
// closures on the chip's two input pins. The counter of page 15 counts the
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
//   0x0F TA1 TA2 data...  write scratchpad from offset TA & 0x1F; a write that
//                         reaches the scratchpad's end is answered with the
//                         inverted CRC16 of command, address and data
//   0xAA                  read scratchpad: TA1, TA2, E/S, the bytes from the
//                         offset to the scratchpad's end, the inverted CRC16 of
//                         command, TA, E/S and those bytes, then 1s
//   0x5A TA1 TA2 E/S      copy scratchpad when TA and E/S match and no byte was
//                         cut short; then read slots alternate 0, 1 (0xAA)
// E/S: bits 4-0 the offset of the last byte written (E), bit 5 (PF) a byte was
// cut short, bit 7 (AA) the scratchpad has been copied.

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
  static constexpr std::size_t FIRST_INPUT_PAGE = 14;
  static constexpr std::size_t WIND_PAGE = 15;
  static constexpr std::uint8_t ES_AA = 0x80;
  static constexpr std::uint8_t ES_PF = 0x20;
  // Counts per second for each mile per hour of wind.
  static constexpr double COUNTS_PER_MPH_SECOND = 2.0;

  explicit Counter(Rom rom);

  // Test hooks.
  std::uint32_t count(std::size_t page) const;  // page 12-15
  void set_count(std::size_t page, std::uint32_t value);
  std::array<std::uint8_t, PAGE_SIZE * PAGES>& memory() { return memory_; }
  std::uint16_t scratch_address() const { return ta_; }
  std::uint8_t scratch_es() const { return es_; }
  // Whether page 15 follows the environment's wind speed (default true).
  void set_anemometer(bool on) { anemometer_ = on; }

 protected:
  void on_reset() override;
  void function_begin() override;
  void function_byte(std::uint8_t byte) override;
  void function_sent() override;
  bool function_idle() override;
  void elapse(Time from, Time to, Power power) override;

 private:
  enum class Step { command, address_low, address_high, streaming, write_data, authorisation, copied, done };

  void send_counter_page(bool first);
  void write_scratch_byte(std::uint8_t byte);
  void read_scratch();
  void copy_scratch(std::uint8_t es);
  void send_inverted_crc(std::uint16_t crc);

  std::array<std::uint8_t, PAGE_SIZE * PAGES> memory_{};
  std::array<std::uint32_t, PAGES - FIRST_COUNTER_PAGE> counts_{};
  double wind_fraction_ = 0.0;  // part of a count not yet reached
  bool anemometer_ = true;

  std::array<std::uint8_t, PAGE_SIZE> scratch_{};
  std::uint16_t ta_ = 0;
  std::uint8_t es_ = 0;

  Step step_ = Step::command;
  std::uint8_t command_ = 0;
  std::uint8_t ta1_ = 0, ta2_ = 0;
  std::uint16_t address_ = 0;
  std::size_t cursor_ = 0;
  std::uint16_t write_crc_ = 0;  // over command, address and data so far
  bool toggle_ = false;
};

// Scenario fields: "start_count" (page 15's counter at the start, 0 to
// 4294967295, default 0), "counts" (the counters of pages 12-15 at the start,
// four numbers; not with "start_count"), "anemometer" (default true: page 15
// counts the environment's wind), "memory" (hex bytes from address 0).
std::unique_ptr<Device> make_counter(const DeviceEntry& entry);

}  // namespace sim

#pragma once
// Scratchpad EEPROM (family 0x23): 512 bytes in sixteen 32-byte pages, written
// through a 32-byte scratchpad.
//
// Commands (after selection):
//   0x0F TA1 TA2 data...  write scratchpad from offset TA & 0x1F to the end of
//                         the page at most (bytes past it are dropped)
//   0xAA                  read scratchpad: TA1, TA2, E/S, then the bytes from
//                         the offset to E, then 1s
//   0x55 TA1 TA2 E/S      copy scratchpad when TA and E/S match the scratchpad's
//                         and no byte was cut short; read slots return 0 during
//                         the 5 ms copy, then alternating 0 and 1 (0xAA)
//   0xF0 TA1 TA2          read memory from TA to the end, then 1s
// E/S: bits 4-0 the offset of the last byte written (E), bit 5 (PF) a byte was
// cut short, bit 7 (AA) the scratchpad has been copied.

#include "sim/chips/registry.h"
#include "sim/device.h"

#include <array>

namespace sim {

class Eeprom : public Device {
 public:
  static constexpr std::uint8_t FAMILY = 0x23;
  static constexpr std::size_t SIZE = 512;
  static constexpr Duration COPY_TIME = std::chrono::milliseconds(5);
  static constexpr std::uint8_t ES_AA = 0x80;
  static constexpr std::uint8_t ES_PF = 0x20;

  explicit Eeprom(Rom rom);

  // Test hooks.
  std::uint8_t byte_at(std::size_t address) const { return memory_.at(address); }
  void load(std::size_t address, std::uint8_t value) { memory_.at(address) = value; }
  std::uint16_t scratch_address() const { return ta_; }
  std::uint8_t scratch_es() const { return es_; }

 protected:
  void on_reset() override;
  void function_begin() override;
  void function_byte(std::uint8_t byte) override;
  void function_sent() override;
  bool function_idle() override;

 private:
  enum class Step {
    command,
    address_low,
    address_high,
    authorisation,
    write_data,
    read_memory,
    done,
    copying
  };

  std::array<std::uint8_t, SIZE> memory_{};
  std::array<std::uint8_t, 32> scratch_{};
  std::uint16_t ta_ = 0;
  std::uint8_t es_ = 0;

  Step step_ = Step::command;
  std::uint8_t command_ = 0;
  std::uint8_t ta1_ = 0, ta2_ = 0;
  std::size_t cursor_ = 0;
  Time busy_until_{};
  bool toggle_ = true;
};

std::unique_ptr<Device> make_eeprom(const DeviceEntry& entry);

}  // namespace sim

#pragma once
// One-time-programmable EPROM: family 0x09 (128 bytes, CRC8 replies) or 0x0B
// (2048 bytes, CRC16 replies). Erased bits read 1; programming can only turn
// bits to 0, and only a 12 V program pulse on the line does it.
//
// Write memory 0x0F TA1 TA2 d: the chip answers with the CRC of command,
// address and data (CRC8; or the inverted CRC16, low byte first), then waits
// for the program pulse. After the pulse it programs the byte (old AND d) and
// sends the byte as the memory now holds it. The master may then send the next
// data byte for the next address: the chip answers with the CRC8 seeded with
// the new address's low byte, or the CRC16 seeded with the whole new address,
// over the data byte. Read slots instead of a pulse read the byte back
// unprogrammed, and the run goes on at the next address.
//
// Read memory 0xF0 TA1 TA2: the CRC of command and address as above, then the
// bytes from TA to the end of memory, then 1s.

#include "sim/chips/registry.h"
#include "sim/device.h"

#include <vector>

namespace sim {

class Eprom : public Device {
 public:
  static constexpr std::uint8_t FAMILY_CRC8 = 0x09;
  static constexpr std::uint8_t FAMILY_CRC16 = 0x0B;
  // Shorter pulses do not program a cell.
  static constexpr Duration PULSE_TIME = std::chrono::microseconds(480);

  explicit Eprom(Rom rom);

  // Test hooks.
  bool crc16_replies() const { return crc16_; }
  std::size_t size() const { return memory_.size(); }
  std::uint8_t byte_at(std::size_t address) const { return memory_.at(address); }
  void load(std::size_t address, std::uint8_t value) { memory_.at(address) = value; }
  int pulses_seen() const { return pulses_; }

 protected:
  void on_reset() override;
  void function_begin() override;
  void function_byte(std::uint8_t byte) override;
  void function_sent() override;
  bool function_drive() override;
  void elapse(Time from, Time to, Power power) override;

 private:
  enum class Step {
    command,
    address_low,
    address_high,
    data,
    wait_pulse,
    verify,
    read_memory,
    done
  };

  void send_crc_for(std::uint8_t data);
  void verify(bool programmed);

  std::vector<std::uint8_t> memory_;
  bool crc16_ = false;

  Step step_ = Step::command;
  std::uint8_t command_ = 0;
  std::uint8_t ta1_ = 0, ta2_ = 0;
  std::size_t address_ = 0;
  bool first_ = true;
  std::uint8_t data_ = 0;
  Duration pulse_{};
  int pulses_ = 0;
};

std::unique_ptr<Device> make_eprom(const DeviceEntry& entry);

}  // namespace sim

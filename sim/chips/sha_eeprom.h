#pragma once
// KT956 SHA-1 EEPROM (family 0x33, also sold as 0xB3): four 32-byte data pages,
// an 8-byte secret that no command reads, and the register row 0x88-0x8F of
// protection bytes (memory map and write rules in sha_eeprom_memory.h). It runs
// at normal speed and at overdrive.
//
// Commands (after selection):
//   0xF0 TA1 TA2          read memory from TA to 0x9F, then 1s
//   0x0F TA1 TA2 d0..d7   write scratchpad; TA's low three bits are dropped; after
//                         the eighth byte the chip sends the inverted CRC16 of
//                         command, TA1, TA2 and data. E/S: bits 2-0 the last byte
//                         written, bit 5 (PF) a partial write, bit 7 (AA) the
//                         scratchpad was copied; a write clears AA
//   0xAA                  read scratchpad: TA1, TA2, E/S, 8 bytes, inverted CRC16
//   0x5A TA1 TA2 E/S      load first secret: with the scratchpad's own TA and E/S
//                         (and PF clear) it writes the scratchpad to the secret
//                         (TA 0x80), to a data block without a MAC, or to the
//                         register row; refused while the secret is protected
//   0x55 TA1 TA2 E/S mac  copy scratchpad, authorised by the 20 MAC bytes the
//                         master sends after the authorisation
//   0x33 TA1 TA2          compute next secret from the page at TA and the
//                         scratchpad; the scratchpad then holds 0xAA
//   0xA5 TA1 TA2          read authenticated page: data from TA to the end of
//                         the page, 0xFF, inverted CRC16; then the MAC and its
//                         inverted CRC16
// After a successful load, copy or next secret the chip programs its EEPROM for
// 10 ms (12 ms for the next secret) with the line left high, then answers read
// slots with alternating 0 and 1 (0xAA). A refused command leaves the line high
// (0xFF); a copy whose MAC does not match holds it low (0x00).

#include "sim/chips/registry.h"
#include "sim/chips/sha_eeprom_memory.h"
#include "sim/device.h"

namespace sim {

class ShaEeprom : public Device {
 public:
  static constexpr std::uint8_t FAMILY = 0x33;
  static constexpr std::uint8_t FAMILY_ALT = 0xB3;
  static constexpr Duration PROGRAM_TIME = std::chrono::milliseconds(10);
  static constexpr Duration NEXT_SECRET_TIME = std::chrono::milliseconds(12);
  static constexpr std::uint8_t ES_AA = 0x80;
  static constexpr std::uint8_t ES_PF = 0x20;

  explicit ShaEeprom(Rom rom);

  // Test hooks.
  ShaEepromMemory& memory() { return memory_; }
  const ShaEepromMemory& memory() const { return memory_; }
  std::uint16_t scratch_address() const { return scratch_ta_; }
  std::uint8_t scratch_es() const { return es_; }
  const ScratchData& scratch() const { return scratch_; }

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
    mac,
    read_memory,
    done,
    programming,
    mac_refused,
  };

  void address_complete();
  void authorised();
  void mac_complete();
  void start_programming(Duration duration);

  ShaEepromMemory memory_;
  ScratchData scratch_{};
  std::uint16_t scratch_ta_ = 0;
  std::uint8_t es_ = ES_PF;

  Step step_ = Step::command;
  std::uint8_t command_ = 0;
  std::uint8_t ta1_ = 0, ta2_ = 0;
  std::uint16_t address_ = 0;
  int count_ = 0;
  std::uint16_t crc_ = 0;
  Mac mac_in_{};
  Time busy_until_{};
  bool toggle_ = true;
};

std::unique_ptr<Device> make_sha_eeprom(const DeviceEntry& entry);

}  // namespace sim

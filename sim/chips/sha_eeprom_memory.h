#pragma once
// The KT956's memory: four data pages, the secret, the register row of
// protection bytes and the registration number, with the write rules that the
// protection bytes impose. Bus traffic lives in sha_eeprom.cpp.

#include "sim/chips/sha_mac.h"

#include <array>
#include <cstdint>

namespace sim {

class ShaEepromMemory {
 public:
  static constexpr std::uint16_t DATA_END = 0x80;    // pages 0-3
  static constexpr std::uint16_t SECRET = 0x80;      // 8 bytes, never readable
  static constexpr std::uint16_t REGISTERS = 0x88;   // 0x88-0x8F
  static constexpr std::uint16_t ROM_COPY = 0x90;    // 0x90-0x97
  static constexpr std::uint16_t MEMORY_END = 0xA0;  // register page ends at 0x9F

  static constexpr std::uint16_t SECRET_LOCK = 0x88;
  static constexpr std::uint16_t PAGES_LOCK = 0x89;
  static constexpr std::uint16_t USER_BYTE = 0x8A;
  static constexpr std::uint16_t FACTORY_BYTE = 0x8B;
  static constexpr std::uint16_t EPROM_PAGE1 = 0x8C;
  static constexpr std::uint16_t PAGE0_LOCK = 0x8D;

  explicit ShaEepromMemory(const RomBytes& rom);

  // What a read of the address returns: the secret reads as 0xFF, as does
  // everything past the register page.
  std::uint8_t read(std::uint16_t address) const;
  // The 32 bytes of the page holding the address, as read returns them.
  PageImage page_image(std::uint16_t address) const;

  // A control byte counts as activated when it holds 0xAA or 0x55.
  bool activated(std::uint16_t address) const;
  bool secret_locked() const { return activated(SECRET_LOCK); }

  // Whether an 8-byte block at the (8-byte aligned) address may be written
  // at all; the register row is always writable byte by byte.
  bool block_writable(std::uint16_t address) const;
  // Writes the 8-byte block at the address. Returns false, changing nothing,
  // when block_writable is false. In EPROM mode page 1 bits only go from 1 to
  // 0; locked register bytes keep their value.
  bool write_block(std::uint16_t address, const ScratchData& data);

  const Secret& secret() const { return secret_; }
  // False, changing nothing, when the secret is write-protected.
  bool set_secret(const Secret& secret);

  // Scenario and test access, bypassing every protection.
  void load_data(std::uint16_t address, std::uint8_t value) { data_.at(address) = value; }
  void load_register(std::uint16_t address, std::uint8_t value) {
    registers_.at(address - REGISTERS) = value;
  }
  void load_secret(const Secret& secret) { secret_ = secret; }
  std::uint8_t raw(std::uint16_t address) const;

 private:
  bool register_locked(std::uint16_t address) const;

  std::array<std::uint8_t, DATA_END> data_{};
  Secret secret_{};
  std::array<std::uint8_t, 8> registers_{};
  RomBytes rom_{};
};

}  // namespace sim

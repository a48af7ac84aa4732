#include "sim/chips/sha_eeprom_memory.h"

namespace sim {

ShaEepromMemory::ShaEepromMemory(const RomBytes& rom) : rom_(rom) {
  // A new part ships with erased data pages and all control bytes clear.
  data_.fill(0xFF);
}

std::uint8_t ShaEepromMemory::raw(std::uint16_t address) const {
  if (address < DATA_END) return data_[address];
  if (address < REGISTERS) return secret_[address - SECRET];
  if (address < ROM_COPY) return registers_[address - REGISTERS];
  if (address < ROM_COPY + 8) return rom_[address - ROM_COPY];
  return 0xFF;
}

std::uint8_t ShaEepromMemory::read(std::uint16_t address) const {
  if (address >= SECRET && address < REGISTERS) return 0xFF;
  return raw(address);
}

PageImage ShaEepromMemory::page_image(std::uint16_t address) const {
  PageImage page{};
  const std::uint16_t start = address & 0xFFE0;
  for (std::uint16_t i = 0; i < page.size(); ++i)
    page[i] = read(static_cast<std::uint16_t>(start + i));
  return page;
}

bool ShaEepromMemory::activated(std::uint16_t address) const {
  const std::uint8_t value = raw(address);
  return value == 0xAA || value == 0x55;
}

bool ShaEepromMemory::block_writable(std::uint16_t address) const {
  if (address < 0x20) return !activated(PAGES_LOCK) && !activated(PAGE0_LOCK);
  if (address < DATA_END) return !activated(PAGES_LOCK);
  if (address == SECRET) return !secret_locked();
  return address == REGISTERS;
}

bool ShaEepromMemory::register_locked(std::uint16_t address) const {
  switch (address) {
    case FACTORY_BYTE:
      return true;  // set at the factory
    case SECRET_LOCK:
    case PAGES_LOCK:
    case USER_BYTE:
    case EPROM_PAGE1:
    case PAGE0_LOCK:
      // Each protection byte protects itself once activated, so no later write
      // of the row can undo a protection.
      return activated(address) || (address >= EPROM_PAGE1 && secret_locked());
    default:
      return secret_locked();  // 0x8E-0x8F go with the secret
  }
}

bool ShaEepromMemory::write_block(std::uint16_t address, const ScratchData& data) {
  if (!block_writable(address)) return false;
  if (address == SECRET) {
    secret_ = data;
    return true;
  }
  if (address == REGISTERS) {
    // Decide every byte against the row as it was before the write.
    std::array<bool, 8> locked{};
    for (std::uint16_t i = 0; i < 8; ++i)
      locked[i] = register_locked(static_cast<std::uint16_t>(REGISTERS + i));
    for (std::size_t i = 0; i < 8; ++i) {
      if (!locked[i]) registers_[i] = data[i];
    }
    return true;
  }
  const bool eprom = address >= 0x20 && address < 0x40 && activated(EPROM_PAGE1);
  for (std::size_t i = 0; i < 8; ++i) {
    std::uint8_t& cell = data_[address + i];
    cell = eprom ? static_cast<std::uint8_t>(cell & data[i]) : data[i];
  }
  return true;
}

bool ShaEepromMemory::set_secret(const Secret& secret) {
  if (secret_locked()) return false;
  secret_ = secret;
  return true;
}

}  // namespace sim

/*
 * Runs the chip's function commands as a state machine fed one byte at a time. function_byte
 * gathers the command and address, address_complete then answers, acts or waits for more bytes,
 * and authorised and mac_complete decide whether the scratchpad reaches memory_. The scratchpad,
 * its address and its E/S byte outlive a reset, because writing, reading back and copying are
 * separate commands, while step_ goes back to waiting for a command. make_sha_eeprom fills the
 * memory from scenario fields without applying the write rules.
 */
#include "sim/chips/sha_eeprom.h"

#include "sim/crc.h"
#include "sim/fields.h"

#include <algorithm>
#include <vector>

namespace sim {

namespace {
constexpr std::uint8_t READ_MEMORY = 0xF0;
constexpr std::uint8_t WRITE_SCRATCHPAD = 0x0F;
constexpr std::uint8_t READ_SCRATCHPAD = 0xAA;
constexpr std::uint8_t LOAD_FIRST_SECRET = 0x5A;
constexpr std::uint8_t COPY_SCRATCHPAD = 0x55;
constexpr std::uint8_t COMPUTE_NEXT_SECRET = 0x33;
constexpr std::uint8_t READ_AUTH_PAGE = 0xA5;

// Appends the complement, low byte first: a CRC of 0x1234 inverts to 0xEDCB and goes out as 0xCB,
// 0xED.
void put_inverted_crc(std::vector<std::uint8_t>& out, std::uint16_t crc) {
  const auto inverted = static_cast<std::uint16_t>(~crc);
  out.push_back(static_cast<std::uint8_t>(inverted & 0xFF));
  out.push_back(static_cast<std::uint8_t>(inverted >> 8));
}
}  // namespace

ShaEeprom::ShaEeprom(Rom rom) : Device(rom), memory_(rom) { set_overdrive_capable(true); }

void ShaEeprom::on_reset() {
  // A write cut short in the middle of a byte leaves a partial scratchpad.
  if (step_ == Step::write_data && byte_under_way()) es_ |= ES_PF;
  // Programming runs to its end whatever the bus does; only the answer stops.
  step_ = Step::command;
}

void ShaEeprom::function_begin() { step_ = Step::command; }

void ShaEeprom::function_byte(std::uint8_t byte) {
  switch (step_) {
    case Step::command:
      command_ = byte;
      switch (byte) {
        case READ_MEMORY:
        case WRITE_SCRATCHPAD:
        case LOAD_FIRST_SECRET:
        case COPY_SCRATCHPAD:
        case COMPUTE_NEXT_SECRET:
        case READ_AUTH_PAGE:
          step_ = Step::address_low;
          return;
        case READ_SCRATCHPAD: {
          std::vector<std::uint8_t> out = {static_cast<std::uint8_t>(scratch_ta_ & 0xFF),
                                           static_cast<std::uint8_t>(scratch_ta_ >> 8), es_};
          out.insert(out.end(), scratch_.begin(), scratch_.end());
          // The command byte is not part of the answer but the CRC covers it, so it seeds the sum
          // over the eleven bytes that follow.
          put_inverted_crc(out, crc16(out, crc16_step(0, READ_SCRATCHPAD)));
          send(out);
          step_ = Step::done;
          return;
        }
        default:
          finish();
          return;
      }
    case Step::address_low:
      ta1_ = byte;
      step_ = Step::address_high;
      return;
    case Step::address_high:
      ta2_ = byte;
      address_ = static_cast<std::uint16_t>(ta1_ | (ta2_ << 8));
      address_complete();
      return;
    case Step::authorisation:
      // The master must repeat the masked address and the exact E/S byte. After a full write to
      // 0x0025 that is 0x20, 0x00, 0x07; once copied, E/S is 0x87 and 0x07 no longer matches. PF
      // is tested separately because a master could echo a partial write's E/S correctly.
      if (ta1_ != (scratch_ta_ & 0xFF) || ta2_ != (scratch_ta_ >> 8) || byte != es_ ||
          (es_ & ES_PF)) {
        finish();  // the authorisation does not match: the chip goes quiet
        return;
      }
      authorised();
      return;
    case Step::write_data:
      // count_ stays below 8 here, since the eighth byte moves step_ on to done.
      scratch_[count_] = byte;
      crc_ = crc16_step(crc_, byte);
      ++count_;
      // E/S goes 0x20 after the first byte, 0x22 after the third and 0x07 after the eighth, when
      // PF drops.
      es_ = static_cast<std::uint8_t>((count_ - 1) | (count_ < 8 ? ES_PF : 0));
      if (count_ == 8) {
        std::vector<std::uint8_t> out;
        put_inverted_crc(out, crc_);
        send(out);
        step_ = Step::done;
      }
      return;
    case Step::mac:
      mac_in_[count_++] = byte;
      if (count_ == static_cast<int>(mac_in_.size())) mac_complete();
      return;
    case Step::read_memory:
    case Step::done:
    case Step::programming:
    case Step::mac_refused:
      return;
  }
}

void ShaEeprom::address_complete() {
  switch (command_) {
    case READ_MEMORY:
      step_ = Step::read_memory;
      // Starts the read with its first byte; step_ must already be read_memory or function_sent
      // returns at once.
      function_sent();
      return;
    case WRITE_SCRATCHPAD: {
      // The target is rounded down to its 8-byte block, so 0x0025 becomes 0x0020, but the CRC
      // below takes the address bytes as they were sent.
      scratch_ta_ = address_ & 0xFFF8;
      es_ = ES_PF;  // nothing written yet; AA cleared
      count_ = 0;
      const std::uint8_t head[] = {WRITE_SCRATCHPAD, ta1_, ta2_};
      crc_ = crc16(head);
      step_ = Step::write_data;
      return;
    }
    case LOAD_FIRST_SECRET:
    case COPY_SCRATCHPAD:
      step_ = Step::authorisation;
      return;
    case COMPUTE_NEXT_SECRET: {
      if (memory_.secret_locked() || address_ >= ShaEepromMemory::MEMORY_END) {
        finish();
        return;
      }
      // The MAC needs the old secret and the scratchpad as written, so it is computed before both
      // are replaced.
      const Mac mac =
          sha_mac(mac_block_next_secret(memory_.secret(), memory_.page_image(address_), scratch_));
      memory_.set_secret(next_secret_from(mac));
      scratch_.fill(0xAA);
      start_programming(NEXT_SECRET_TIME);
      return;
    }
    case READ_AUTH_PAGE: {
      if (address_ >= ShaEepromMemory::MEMORY_END) {
        finish();
        return;
      }
      const PageImage page = memory_.page_image(address_);
      // Data runs from the address to the page end: 0x0025 gives offset 5 and 27 bytes, and with
      // 0xFF, both CRCs and the MAC the answer is 52 bytes.
      std::vector<std::uint8_t> out(page.begin() + (address_ & 0x1F), page.end());
      out.push_back(0xFF);
      const std::uint8_t head[] = {READ_AUTH_PAGE, ta1_, ta2_};
      put_inverted_crc(out, crc16(out, crc16(head)));
      // The MAC covers the whole page image even when the answer carried only its tail.
      const Mac mac =
          sha_mac(mac_block_auth_page(memory_.secret(), page, scratch_, address_, rom()));
      out.insert(out.end(), mac.begin(), mac.end());
      // This second CRC covers the MAC alone, not the data before it.
      put_inverted_crc(out, crc16(mac));
      send(out);
      step_ = Step::done;
      return;
    }
    default:
      finish();
      return;
  }
}

void ShaEeprom::authorised() {
  if (command_ == COPY_SCRATCHPAD) {
    // count_ still holds the scratchpad's byte count and now becomes the index into mac_in_.
    count_ = 0;
    step_ = Step::mac;
    return;
  }
  // Load first secret writes without a MAC, so it is refused outright once the
  // secret is protected, and where the target block is protected.
  if (memory_.secret_locked() || !memory_.write_block(scratch_ta_, scratch_)) {
    finish();
    return;
  }
  es_ |= ES_AA;
  start_programming(PROGRAM_TIME);
}

// Protection is checked before the MAC, so a protected block leaves the line high even if the MAC
// is wrong; only a wrong MAC for a writable block holds it low.
void ShaEeprom::mac_complete() {
  if (!memory_.block_writable(scratch_ta_)) {
    finish();
    return;
  }
  // The page image must be taken before the write, as the master computes its MAC over the old
  // contents. For the register row the secret's bytes in that image read as 0xFF.
  const Mac expected = sha_mac(mac_block_copy(memory_.secret(), memory_.page_image(scratch_ta_),
                                              scratch_, scratch_ta_, rom()));
  if (expected != mac_in_) {
    step_ = Step::mac_refused;
    return;
  }
  memory_.write_block(scratch_ta_, scratch_);
  es_ |= ES_AA;
  start_programming(PROGRAM_TIME);
}

// The memory has already changed when this is called; only the answer waits for the duration.
// toggle_ starts true so that the first slot after the wait, which flips it, reads 0.
void ShaEeprom::start_programming(Duration duration) {
  busy_until_ = now() + duration;
  toggle_ = true;
  step_ = Step::programming;
}

void ShaEeprom::function_sent() {
  if (step_ != Step::read_memory) return;
  // At 0xA0 nothing more is queued, and function_idle then supplies the 1s.
  if (address_ < ShaEepromMemory::MEMORY_END) send_byte(memory_.read(address_++));
}

bool ShaEeprom::function_idle() {
  switch (step_) {
    case Step::programming:
      if (now() < busy_until_) return true;
      toggle_ = !toggle_;  // 0, 1, 0, 1 ...: the bytes read 0xAA
      return toggle_;
    case Step::mac_refused:
      return false;
    default:
      return true;
  }
}

// Order matters here: the single-byte fields come after "registers" and override its bytes. A lock
// field that is false leaves its byte alone, so it does not clear a lock that "registers" set.
std::unique_ptr<Device> make_sha_eeprom(const DeviceEntry& entry) {
  check_chip_fields(entry,
                    {"secret", "memory", "registers", "protect_secret", "protect_pages",
                     "protect_page0", "eprom_page1", "factory_byte"},
                    "SHA-1 EEPROM");
  auto chip = std::make_unique<ShaEeprom>(entry.rom);
  ShaEepromMemory& memory = chip->memory();
  if (has_field(entry.fields, "secret")) {
    const auto bytes = get_bytes(entry.fields, "secret", 8);
    Secret secret{};
    std::copy(bytes.begin(), bytes.end(), secret.begin());
    memory.load_secret(secret);
  }
  if (has_field(entry.fields, "memory")) {
    const auto bytes = get_bytes(entry.fields, "memory", 0, ShaEepromMemory::DATA_END);
    // A list shorter than 128 bytes leaves the remaining cells erased at 0xFF.
    for (std::size_t i = 0; i < bytes.size(); ++i)
      memory.load_data(static_cast<std::uint16_t>(i), bytes[i]);
  }
  if (has_field(entry.fields, "registers")) {
    const auto bytes = get_bytes(entry.fields, "registers", 8);
    for (std::size_t i = 0; i < 8; ++i)
      memory.load_register(static_cast<std::uint16_t>(ShaEepromMemory::REGISTERS + i), bytes[i]);
  }
  const struct {
    const char* field;
    std::uint16_t address;
  } locks[] = {{"protect_secret", ShaEepromMemory::SECRET_LOCK},
               {"protect_pages", ShaEepromMemory::PAGES_LOCK},
               {"protect_page0", ShaEepromMemory::PAGE0_LOCK},
               {"eprom_page1", ShaEepromMemory::EPROM_PAGE1}};
  for (const auto& lock : locks)
    if (get_bool(entry.fields, lock.field, false)) memory.load_register(lock.address, 0xAA);
  if (has_field(entry.fields, "factory_byte"))
    memory.load_register(ShaEepromMemory::FACTORY_BYTE, static_cast<std::uint8_t>(get_number(
                                                            entry.fields, "factory_byte", 0, 255)));
  return chip;
}

}  // namespace sim

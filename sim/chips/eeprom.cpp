/*
 * Models a memory that is written in two stages: bytes first land in scratch_, and a copy command
 * moves them to memory_ only if the master repeats the address and status held here. function_byte
 * walks step_ through command, address and data, and function_sent feeds memory reads one byte at
 * a time. ta_ and es_ outlive a reset, which lets write, read-back and copy come in separate
 * selections.
 */
#include "sim/chips/eeprom.h"

#include "sim/fields.h"

namespace sim {

namespace {
constexpr std::uint8_t WRITE_SCRATCHPAD = 0x0F;
constexpr std::uint8_t READ_SCRATCHPAD = 0xAA;
constexpr std::uint8_t COPY_SCRATCHPAD = 0x55;
constexpr std::uint8_t READ_MEMORY = 0xF0;
}  // namespace

Eeprom::Eeprom(Rom rom) : Device(rom) { memory_.fill(0xFF); }

void Eeprom::on_reset() {
  // Must run before step_ changes, as only a reset during write_data can cut a scratchpad byte
  // short. The flag then blocks a copy.
  if (step_ == Step::write_data && byte_under_way()) es_ |= ES_PF;
  step_ = Step::command;
}

void Eeprom::function_begin() { step_ = Step::command; }

void Eeprom::function_byte(std::uint8_t byte) {
  switch (step_) {
    case Step::command:
      command_ = byte;
      if (byte == WRITE_SCRATCHPAD || byte == COPY_SCRATCHPAD || byte == READ_MEMORY) {
        step_ = Step::address_low;
      } else if (byte == READ_SCRATCHPAD) {
        const std::uint8_t head[] = {static_cast<std::uint8_t>(ta_ & 0xFF),
                                     static_cast<std::uint8_t>(ta_ >> 8), es_};
        send(head);
        // Both ends are included: offset 5 with E 7 sends three bytes.
        for (std::size_t i = ta_ & 0x1F; i <= (es_ & 0x1Fu); ++i) send_byte(scratch_[i]);
        step_ = Step::done;
      } else {
        finish();
      }
      return;
    case Step::address_low:
      ta1_ = byte;
      step_ = Step::address_high;
      return;
    case Step::address_high:
      ta2_ = byte;
      if (command_ == WRITE_SCRATCHPAD) {
        // The mask wraps the address into memory, so 0x0245 becomes 0x0045. A copy must then name
        // 0x0045, because its address bytes are compared unmasked.
        ta_ = static_cast<std::uint16_t>((ta1_ | (ta2_ << 8)) & (SIZE - 1));
        cursor_ = ta_ & 0x1F;
        // Nothing written yet: E one short of the offset, flagged partial.
        es_ = static_cast<std::uint8_t>(((cursor_ - 1) & 0x1F) | ES_PF);
        step_ = Step::write_data;
      } else if (command_ == COPY_SCRATCHPAD) {
        step_ = Step::authorisation;
      } else {
        cursor_ = static_cast<std::size_t>(ta1_ | (ta2_ << 8));
        step_ = Step::read_memory;
        function_sent();
      }
      return;
    case Step::write_data:
      if (cursor_ < 32) {
        scratch_[cursor_] = byte;
        // Storing the bare offset also clears ES_PF and ES_AA.
        es_ = static_cast<std::uint8_t>(cursor_);
        ++cursor_;
      }
      return;
    case Step::authorisation:
      // The whole of es_ must match, flags included: after a copy with 0x07 it holds 0x87, and a
      // repeat must send that.
      if (ta1_ != (ta_ & 0xFF) || ta2_ != (ta_ >> 8) || byte != es_ || (es_ & ES_PF)) {
        finish();
        return;
      }
      // With ta_ 0x45 and E 7, scratch bytes 5 to 7 go to 0x45 to 0x47.
      for (std::size_t i = ta_ & 0x1F; i <= (es_ & 0x1Fu); ++i)
        memory_[(ta_ & ~0x1Fu) + i] = scratch_[i];
      es_ |= ES_AA;
      busy_until_ = now() + COPY_TIME;
      // function_idle flips this before it answers, so starting at true makes the first answer
      // after the copy 0.
      toggle_ = true;
      step_ = Step::copying;
      return;
    case Step::read_memory:
    case Step::done:
    case Step::copying:
      return;
  }
}

void Eeprom::function_sent() {
  if (step_ == Step::read_memory && cursor_ < SIZE) send_byte(memory_[cursor_++]);
}

bool Eeprom::function_idle() {
  if (step_ != Step::copying) return true;
  // The chip holds the line low while it programs, then answers 0, 1, 0, 1 ...
  if (now() < busy_until_) return false;
  toggle_ = !toggle_;
  return toggle_;
}

std::unique_ptr<Device> make_eeprom(const DeviceEntry& entry) {
  check_chip_fields(entry, {"memory"}, "scratchpad EEPROM");
  auto chip = std::make_unique<Eeprom>(entry.rom);
  if (has_field(entry.fields, "memory")) {
    const auto bytes = get_bytes(entry.fields, "memory", 0, Eeprom::SIZE);
    for (std::size_t i = 0; i < bytes.size(); ++i) chip->load(i, bytes[i]);
  }
  return chip;
}

}  // namespace sim

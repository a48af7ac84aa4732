/*
 * Models a memory whose bits programming can only clear. function_byte takes command, address and
 * data and queues the CRC; then either elapse measures a full program pulse or function_drive
 * meets a slot instead, and both end in verify, which queues the stored byte. Once that is sent,
 * function_sent moves to the next address. A write run thus cycles through data, wait_pulse and
 * verify until memory ends or a reset comes.
 */
#include "sim/chips/eprom.h"

#include "sim/crc.h"
#include "sim/fields.h"

namespace sim {

namespace {
constexpr std::uint8_t WRITE_MEMORY = 0x0F;
constexpr std::uint8_t READ_MEMORY = 0xF0;
}  // namespace

Eprom::Eprom(Rom rom)
    : Device(rom),
      memory_(rom[0] == FAMILY_CRC16 ? 2048 : 128, 0xFF),
      crc16_(rom[0] == FAMILY_CRC16) {}

void Eprom::on_reset() { step_ = Step::command; }

void Eprom::function_begin() { step_ = Step::command; }

// address_ must already be that of the byte being answered; function_sent advances it before step_
// returns to data.
void Eprom::send_crc_for(std::uint8_t data) {
  const auto a = static_cast<std::uint16_t>(address_);
  if (crc16_) {
    std::uint16_t crc;
    if (first_) {
      const std::uint8_t head[] = {command_, ta1_, ta2_, data};
      crc = crc16(head);
    } else {
      crc = crc16_step(a, data);
    }
    crc = static_cast<std::uint16_t>(~crc);
    send_byte(static_cast<std::uint8_t>(crc & 0xFF));
    send_byte(static_cast<std::uint8_t>(crc >> 8));
  } else if (first_) {
    const std::uint8_t head[] = {command_, ta1_, ta2_, data};
    send_byte(crc8(head));
  } else {
    send_byte(crc8_step(static_cast<std::uint8_t>(a & 0xFF), data));
  }
}

void Eprom::function_byte(std::uint8_t byte) {
  switch (step_) {
    case Step::command:
      command_ = byte;
      if (byte == WRITE_MEMORY || byte == READ_MEMORY) {
        step_ = Step::address_low;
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
      address_ = static_cast<std::size_t>(ta1_ | (ta2_ << 8));
      // The one range check for a write run's start. function_sent keeps later addresses in range,
      // so verify can index memory_ directly.
      if (address_ >= memory_.size()) {
        finish();
        return;
      }
      if (command_ == WRITE_MEMORY) {
        first_ = true;
        step_ = Step::data;
      } else {
        const std::uint8_t head[] = {command_, ta1_, ta2_};
        if (crc16_) {
          const auto crc = static_cast<std::uint16_t>(~crc16(head));
          send_byte(static_cast<std::uint8_t>(crc & 0xFF));
          send_byte(static_cast<std::uint8_t>(crc >> 8));
        } else {
          send_byte(crc8(head));
        }
        // No memory byte is queued here: function_sent sends the first one after the CRC.
        step_ = Step::read_memory;
      }
      return;
    case Step::data:
      data_ = byte;
      send_crc_for(byte);
      // Each byte needs a full pulse of its own, so time left from the previous one must not
      // count.
      pulse_ = Duration::zero();
      step_ = Step::wait_pulse;
      return;
    case Step::wait_pulse:
    case Step::verify:
    case Step::read_memory:
    case Step::done:
      return;
  }
}

void Eprom::verify(bool programmed) {
  // Old 0xF0 with data 0x3C leaves 0x30: a cleared bit stays cleared.
  if (programmed) memory_[address_] &= data_;
  send_byte(memory_[address_]);
  step_ = Step::verify;
}

// The sending() test keeps the slots that carry the CRC from being taken for the read-back. verify
// has to queue the byte before the base class handles the slot.
bool Eprom::function_drive() {
  // Slots instead of a pulse: the chip sends the byte back as it stands.
  if (step_ == Step::wait_pulse && !sending()) verify(false);
  return Device::function_drive();
}

void Eprom::function_sent() {
  switch (step_) {
    case Step::verify:
      // Ready for the next byte of the run, at the next address.
      if (++address_ >= memory_.size()) {
        step_ = Step::done;
        return;
      }
      first_ = false;
      step_ = Step::data;
      return;
    case Step::read_memory:
      if (address_ < memory_.size()) send_byte(memory_[address_++]);
      return;
    default:
      return;
  }
}

void Eprom::elapse(Time from, Time to, Power power) {
  if (power != Power::program || step_ != Step::wait_pulse || sending()) return;
  // Time adds up over calls: 200 us and then 280 us reach PULSE_TIME. verify leaves wait_pulse at
  // that point, so a longer pulse programs the byte once.
  pulse_ += to - from;
  if (pulse_ >= PULSE_TIME) {
    ++pulses_;
    verify(true);
  }
}

std::unique_ptr<Device> make_eprom(const DeviceEntry& entry) {
  check_chip_fields(entry, {"memory"}, "EPROM");
  auto chip = std::make_unique<Eprom>(entry.rom);
  if (has_field(entry.fields, "memory")) {
    // The chip is built first because its family code sets the size that limits the list.
    const auto bytes = get_bytes(entry.fields, "memory", 0, chip->size());
    for (std::size_t i = 0; i < bytes.size(); ++i) chip->load(i, bytes[i]);
  }
  return chip;
}

}  // namespace sim

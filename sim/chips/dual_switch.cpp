/*
 * Models the switch as a state machine over step_: function_byte takes the command, address and
 * control bytes and queues replies, and function_sent picks the next step once a reply has gone
 * out. Data bits written in channel access take another path, through function_sample, because
 * each may switch a channel in its own slot. Both paths meet in access_byte_done, which decides
 * between a CRC, another read byte and more writing. crc_ runs through all of these steps, so the
 * order in which bytes are added to it matters. Flip-flops change only in set_flip_flop, which
 * keeps activity latches and branch connections in step with them.
 */
#include "sim/chips/dual_switch.h"

#include "sim/bus.h"
#include "sim/crc.h"
#include "sim/fields.h"

namespace sim {

namespace {
constexpr std::uint8_t READ_MEMORY = 0xF0;
constexpr std::uint8_t READ_STATUS = 0xAA;
constexpr std::uint8_t WRITE_STATUS = 0x55;
constexpr std::uint8_t CHANNEL_ACCESS = 0xF5;

// Last address of the status area. It has no slot in status_eprom_, which holds only bytes 0 to 6,
// so its value is put together by status().
constexpr std::uint16_t STATUS_BYTE = 7;

// Channel access, first control byte.
constexpr std::uint8_t RESET_ACTIVITY = 0x80;  // ALR: clear both activity latches
constexpr std::uint8_t START_READING = 0x40;   // IM: 1 reading, 0 writing
constexpr std::uint8_t TOGGLE = 0x20;          // TOG: turn direction after every byte
constexpr std::uint8_t SYNCHRONOUS = 0x10;     // IC: both channels taken together
constexpr int CHANNEL_SHIFT = 2;               // CHS1-CHS0: 01 A, 10 B, 11 both
// The two bits index CRC_EVERY in access_byte_done: a value of 2 gives a CRC after every 8 data
// bytes.
constexpr std::uint8_t CRC_SELECT = 0x03;      // CRC1-CRC0: none, 1, 8 or 32 bytes
constexpr int BOTH_CHANNELS = 3;

constexpr std::uint8_t low_byte(std::uint16_t v) { return static_cast<std::uint8_t>(v & 0xFF); }
constexpr std::uint8_t high_byte(std::uint16_t v) { return static_cast<std::uint8_t>(v >> 8); }
}  // namespace

// Any channel count other than 1 is taken as 2. Branch A must be added before B, because
// set_flip_flop uses the channel number as the branch index.
DualSwitch::DualSwitch(Rom rom, int channels, bool supply)
    : Device(rom), channels_(channels == 1 ? 1 : 2), supply_(supply) {
  set_overdrive_capable(true);
  data_.fill(0xFF);
  status_eprom_.fill(0xFF);
  add_branch("A");
  if (channels_ == 2) add_branch("B");
}

bool DualSwitch::channel_on(int channel) const {
  return channel >= 0 && channel < channels_ && !flip_flop_[static_cast<std::size_t>(channel)];
}

// A conducting transistor pulls the pin low whatever the outside circuit does; an open one shows
// the external level. A channel that does not exist reads high, so its bits in a channel access
// read come out as 1.
bool DualSwitch::channel_level(int channel) const {
  if (channel < 0 || channel >= channels_) return true;
  return !channel_on(channel) && external_[static_cast<std::size_t>(channel)];
}

void DualSwitch::set_channel_on(int channel, bool on) { set_flip_flop(channel, !on); }

// The latch is set only when the sensed level changes. While the channel conducts, the pin is low
// before and after, so a new external level is stored but leaves no activity.
void DualSwitch::set_external_level(int channel, bool high) {
  if (channel < 0 || channel >= channels_) return;
  const bool before = channel_level(channel);
  external_[static_cast<std::size_t>(channel)] = high;
  if (channel_level(channel) != before) activity_[static_cast<std::size_t>(channel)] = true;
}

// Ignores channels outside the build, including the -1 of access_channel, so callers need not
// check. The level is sampled on both sides of the change: switching on a pin that is held low
// externally latches nothing, as it was low already.
void DualSwitch::set_flip_flop(int channel, bool off) {
  if (channel < 0 || channel >= channels_) return;
  const auto k = static_cast<std::size_t>(channel);
  if (flip_flop_[k] == off) return;
  const bool before = channel_level(channel);
  flip_flop_[k] = off;
  if (channel_level(channel) != before) activity_[k] = true;
  connect_branch(k, !off);
}

// In a one-channel build the second flip-flop never leaves its initial 1, so bit 6 always reads as
// set.
std::uint8_t DualSwitch::status() const {
  return static_cast<std::uint8_t>(conditions_ | (flip_flop_[0] ? 0x20 : 0) |
                                   (flip_flop_[1] ? 0x40 : 0) | (supply_ ? 0x80 : 0));
}

// Bit 7 of the value is dropped, since the supply bit comes from supply_. Either flip-flop bit may
// connect or disconnect a branch at once.
void DualSwitch::write_status(std::uint8_t value) {
  conditions_ = value & 0x1F;
  set_flip_flop(0, (value & 0x20) != 0);
  set_flip_flop(1, (value & 0x40) != 0);
}

std::uint8_t DualSwitch::channel_info() const {
  std::uint8_t info = 0;
  if (flip_flop_[0]) info |= 0x01;
  if (channel_level(0)) info |= 0x04;
  if (activity_[0]) info |= 0x10;
  if (channels_ == 2) {
    // A one-channel build reports nothing for the pin it does not have.
    if (flip_flop_[1]) info |= 0x02;
    if (channel_level(1)) info |= 0x08;
    if (activity_[1]) info |= 0x20;
    info |= 0x40;
  }
  if (supply_) info |= 0x80;
  return info;
}

// Only the command in progress is abandoned: flip-flops, latches and search conditions outlive a
// reset.
void DualSwitch::on_reset() { step_ = Step::command; }

void DualSwitch::on_connected(bool on) {
  Device::on_connected(on);
  if (supply_) return;
  // Without a supply, losing the line turns both transistors off, which also disconnects the
  // branches behind them, and sets all five search condition bits.
  if (!on) {
    set_flip_flop(0, true);
    set_flip_flop(1, true);
    conditions_ = 0x1F;
  } else {
    activity_ = {true, true};  // as at power-up
  }
}

void DualSwitch::function_begin() { step_ = Step::command; }

// Sends the complement, low byte first, and leaves crc_ as it was; a caller that starts a new CRC
// must reseed it.
void DualSwitch::send_crc() {
  const std::uint16_t inverted = static_cast<std::uint16_t>(~crc_);
  send_byte(low_byte(inverted));
  send_byte(high_byte(inverted));
}

void DualSwitch::function_byte(std::uint8_t byte) {
  switch (step_) {
    case Step::command:
      command_ = byte;
      crc_ = crc16_step(0, byte);
      switch (byte) {
        case READ_MEMORY:
        case READ_STATUS:
        case WRITE_STATUS:
          step_ = Step::address_low;
          return;
        case CHANNEL_ACCESS:
          step_ = Step::control_1;
          return;
        default:
          step_ = Step::done;
          finish();
          return;
      }
    case Step::address_low:
      address_ = byte;
      crc_ = crc16_step(crc_, byte);
      step_ = Step::address_high;
      return;
    case Step::address_high: {
      address_ = static_cast<std::uint16_t>(address_ | (byte << 8));
      crc_ = crc16_step(crc_, byte);
      if (command_ == WRITE_STATUS) {
        first_byte_ = true;
        // A start address above 7 ends the command with no CRC and no reply.
        step_ = address_ <= STATUS_BYTE ? Step::status_data : Step::done;
        return;
      }
      const std::size_t size = command_ == READ_MEMORY ? DATA_SIZE : STATUS_SIZE;
      if (address_ >= size) {
        step_ = Step::done;
        return;
      }
      // To the end of the area, then the CRC of command, address and data.
      for (std::size_t a = address_; a < size; ++a) {
        std::uint8_t b;
        if (command_ == READ_MEMORY) {
          b = data_[a];
        } else {
          b = a == STATUS_BYTE ? status() : status_eprom_[a];
        }
        send_byte(b);
        crc_ = crc16_step(crc_, b);
      }
      send_crc();
      step_ = Step::streaming;
      return;
    }
    case Step::status_data: {
      // The first CRC covers command, address and data; a later one is seeded
      // with the byte's address.
      crc_ = first_byte_ ? crc16_step(crc_, byte) : crc16_step(address_, byte);
      first_byte_ = false;
      std::uint8_t stored;
      if (address_ == STATUS_BYTE) {
        write_status(byte);
        // Read back after the write, so the reply shows the real supply bit and not the one the
        // master sent.
        stored = status();
      } else {
        stored = status_eprom_[address_];  // EPROM: only a program pulse would change it
      }
      send_crc();
      send_byte(stored);
      step_ = Step::status_reply;
      return;
    }
    case Step::control_1:
      control_ = byte;
      crc_ = crc16_step(crc_, byte);
      step_ = Step::control_2;
      return;
    case Step::control_2: {
      crc_ = crc16_step(crc_, byte);
      const std::uint8_t info = channel_info();
      crc_ = crc16_step(crc_, info);
      send_byte(info);
      // The latches are reported as they were, then cleared.
      if (control_ & RESET_ACTIVITY) activity_ = {false, false};
      // The access starts afresh here: bit_count_ at 0 makes the first data bit A's when both
      // channels are chosen. crc_ is kept, so the first CRC also covers the command, control bytes
      // and info.
      writing_ = (control_ & START_READING) == 0;
      bit_count_ = 0;
      crc_bytes_ = 0;
      write_byte_ = 0;
      write_bits_ = 0;
      step_ = Step::info;
      return;
    }
    case Step::access_write:  // taken bit by bit in function_sample
    case Step::streaming:
    case Step::status_reply:
    case Step::info:
    case Step::access_read:
    case Step::access_crc:
    case Step::done:
      return;
  }
}

// The answer depends on bit_count_ when both channels are chosen, so callers must ask before they
// count the bit.
int DualSwitch::access_channel() const {
  switch ((control_ >> CHANNEL_SHIFT) & 0x03) {
    case 1:
      return 0;
    case 2:
      return channels_ == 2 ? 1 : -1;
    case BOTH_CHANNELS:
      // A and B bit by bit; a one-channel build has no B to read or write.
      if (bit_count_ % 2 == 0) return 0;
      return channels_ == 2 ? 1 : -1;
    default:
      return -1;
  }
}

void DualSwitch::function_sample(bool line) {
  if (step_ != Step::access_write || sending()) {
    Device::function_sample(line);
    return;
  }
  // Written bits act on the flip-flops slot by slot, so a host may write a
  // single bit and reset.
  if (line) write_byte_ |= static_cast<std::uint8_t>(1u << write_bits_);
  const int channel = access_channel();
  const bool both = ((control_ >> CHANNEL_SHIFT) & 0x03) == BOTH_CHANNELS;
  if (!both || !(control_ & SYNCHRONOUS)) {
    set_flip_flop(channel, line);
  } else if (channel == 0) {
    held_a_ = line;  // applied with B's bit
  } else {
    // A one-channel build gets here with channel -1 on the odd bits: A's held bit is still applied
    // and B's is ignored.
    set_flip_flop(0, held_a_);
    set_flip_flop(1, line);
  }
  ++bit_count_;
  if (++write_bits_ < 8) return;
  crc_ = crc16_step(crc_, write_byte_);
  write_byte_ = 0;
  write_bits_ = 0;
  access_byte_done();
}

// All eight bits are sensed when the byte is queued, so a pin that changes while it is being sent
// shows up in the next byte. With both channels chosen, A low and B high, the even bits are 0 and
// the odd bits 1, giving 0xAA.
void DualSwitch::queue_access_read() {
  std::uint8_t b = 0;
  for (int i = 0; i < 8; ++i) {
    if (channel_level(access_channel())) b |= static_cast<std::uint8_t>(1u << i);
    ++bit_count_;
  }
  crc_ = crc16_step(crc_, b);
  send_byte(b);
  step_ = Step::access_read;
}

void DualSwitch::access_byte_done() {
  static constexpr int CRC_EVERY[] = {0, 1, 8, 32};
  const int every = CRC_EVERY[control_ & CRC_SELECT];
  ++crc_bytes_;
  if (every != 0 && crc_bytes_ == every) {
    send_crc();
    // Later CRCs cover only the data bytes since this one, so the sum restarts from 0.
    crc_ = 0;
    crc_bytes_ = 0;
    step_ = Step::access_crc;
    return;
  }
  // Toggle mode turns reading into writing and back after every 8 bits.
  if (control_ & TOGGLE) writing_ = !writing_;
  if (writing_) {
    step_ = Step::access_write;
  } else {
    queue_access_read();
  }
}

void DualSwitch::function_sent() {
  switch (step_) {
    case Step::streaming:
      step_ = Step::done;
      return;
    case Step::status_reply:
      // The address moves on only after the CRC and stored byte have gone out, since the next data
      // byte's CRC is seeded with the new address. After byte 7 the command ends.
      ++address_;
      step_ = address_ <= STATUS_BYTE ? Step::status_data : Step::done;
      return;
    case Step::info:
      if (writing_) {
        step_ = Step::access_write;
      } else {
        queue_access_read();
      }
      return;
    case Step::access_read:
      access_byte_done();
      return;
    case Step::access_crc:
      // access_byte_done returned before its own toggle to send the CRC, so the turn is made here;
      // the direction still changes once per data byte.
      if (control_ & TOGGLE) writing_ = !writing_;
      if (writing_) {
        step_ = Step::access_write;
      } else {
        queue_access_read();
      }
      return;
    default:
      return;
  }
}

std::unique_ptr<Device> make_dual_switch(const DeviceEntry& entry) {
  check_chip_fields(entry, {"channels", "supply", "channel_a_on", "channel_b_on", "level_a", "level_b"},
                    "family 0x12 (dual switch)");
  const int channels = static_cast<int>(get_number(entry.fields, "channels", 1, 2, 2, true));
  auto chip = std::make_unique<DualSwitch>(entry.rom, channels, get_bool(entry.fields, "supply", false));
  for (int k = 0; k < 2; ++k) {
    const std::string level_field = k == 0 ? "level_a" : "level_b";
    const std::string on_field = k == 0 ? "channel_a_on" : "channel_b_on";
    // Fields for channel B are refused only if the scenario names them; otherwise the two setters
    // below get channel 1 with default values and ignore it.
    if (k >= channels && (has_field(entry.fields, level_field) || has_field(entry.fields, on_field)))
      throw FieldError(has_field(entry.fields, on_field) ? on_field : level_field,
                       "a one-channel switch has no channel B");
    const std::string level = get_string(entry.fields, level_field, "high");
    if (level != "high" && level != "low") throw FieldError(level_field, "must be \"high\" or \"low\"");
    chip->set_external_level(k, level == "high");
    chip->set_channel_on(k, get_bool(entry.fields, on_field, false));
  }
  return chip;
}

}  // namespace sim

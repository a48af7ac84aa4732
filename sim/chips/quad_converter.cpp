/*
 * Models a four-channel converter whose results, control bytes and alarm limits share one array,
 * memory_. function_byte collects command, address and data through step_, and function_sent moves
 * on once a reply has gone out: to the next page, the next byte to write, or the start of a
 * conversion. elapse then adds up time until conversion_time is reached, and complete_conversion
 * stores codes and alarm flags. Without vcc_ only the strong pull-up makes progress, and a reset,
 * a slot or a disconnect ends the conversion and counts it in starved_.
 */
#include "sim/chips/quad_converter.h"

#include <algorithm>

#include "sim/chips/atod_code.h"
#include "sim/chips/weather_vane.h"
#include "sim/crc.h"
#include "sim/fields.h"

namespace sim {

using namespace std::chrono_literals;

namespace {
constexpr std::uint8_t READ_MEMORY = 0xAA;
constexpr std::uint8_t WRITE_MEMORY = 0x55;
constexpr std::uint8_t CONVERT = 0x3C;

constexpr std::uint16_t RESULTS = 0x00, CONTROL = 0x08, ALARMS = 0x10, SUPPLY_BYTE = 0x1C;
constexpr std::uint16_t LAST_ADDRESS = 0x1F;
constexpr std::uint16_t PAGE_SIZE = 8;

// Bits that exist in the two control bytes of a channel; the others read 0.
constexpr std::uint8_t CONTROL_LOW_BITS = 0xCF;
constexpr std::uint8_t CONTROL_HIGH_BITS = 0xBD;
constexpr std::uint8_t ALARM_LOW_ENABLE = 0x04, ALARM_HIGH_ENABLE = 0x08;
constexpr std::uint8_t ALARM_LOW_FLAG = 0x10, ALARM_HIGH_FLAG = 0x20, POWER_ON_FLAG = 0x80;

// Conversion timing: a fixed part plus 80 us per bit of each converted channel.
constexpr Duration CONVERSION_OFFSET = 160us;
constexpr Duration CONVERSION_PER_BIT = 80us;

}  // namespace

QuadConverter::QuadConverter(Rom rom, bool vcc) : Device(rom), vcc_(vcc) {
  set_overdrive_capable(true);
  power_on_memory();
}

// Runs at construction and again when a chip without vcc_ is cut off. The fill stops at
// SUPPLY_BYTE, so 0x1D to 0x1F keep their contents.
void QuadConverter::power_on_memory() {
  std::fill(memory_.begin(), memory_.begin() + SUPPLY_BYTE + 1, std::uint8_t{0});
  for (int k = 0; k < 4; ++k) {
    memory_[CONTROL + 2 * k] = 0x08;  // 8 bits
    // The power-on flag makes alarming() true until the host has written this byte with bit 7
    // clear for all four channels.
    memory_[CONTROL + 2 * k + 1] = POWER_ON_FLAG | ALARM_HIGH_ENABLE | ALARM_LOW_ENABLE;
    // With limits 0x00 and 0xFF no upper byte can lie outside, so a conversion raises no alarm
    // flag until the host narrows them.
    memory_[ALARMS + 2 * k] = 0x00;
    memory_[ALARMS + 2 * k + 1] = 0xFF;
  }
}

void QuadConverter::set_input_volts(int channel, double volts) {
  // A negative channel becomes a huge index in the cast, so at() throws for it just as for 4 and
  // up.
  volts_.at(static_cast<std::size_t>(channel)) = volts;
}

// The vane takes precedence over volts_, and its voltages follow the wind direction at the time
// passed in, not at the time of the call.
double QuadConverter::input_volts(int channel, Time at) const {
  const auto k = static_cast<std::size_t>(channel);
  if (wind_vane_) return vane_voltages(environment().wind_direction_at(at)).at(k);
  return volts_.at(k);
}

std::uint16_t QuadConverter::result(int channel) const {
  const auto k = static_cast<std::size_t>(RESULTS + 2 * channel);
  return static_cast<std::uint16_t>(memory_.at(k) | (memory_.at(k + 1) << 8));
}

// Looks only at stored flags and does not compare again, so a changed limit takes effect with the
// channel's next conversion. The power-on flag counts without any enable bit.
bool QuadConverter::alarming() const {
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t status = memory_[CONTROL + 2 * k + 1];
    if (status & POWER_ON_FLAG) return true;
    if ((status & ALARM_LOW_ENABLE) && (status & ALARM_LOW_FLAG)) return true;
    if ((status & ALARM_HIGH_ENABLE) && (status & ALARM_HIGH_FLAG)) return true;
  }
  return false;
}

void QuadConverter::on_connected(bool on) {
  Device::on_connected(on);
  // With vcc_ the memory and a running conversion survive the cut. Otherwise the conversion must
  // be counted before converting_ is cleared.
  if (on || vcc_) return;
  if (converting_) ++starved_;
  converting_ = false;
  power_on_memory();
}

void QuadConverter::on_reset() {
  step_ = Step::command;
  // The reset pulse holds the line low: a conversion fed from it stops.
  if (converting_ && !vcc_) {
    converting_ = false;
    ++starved_;
  }
}

void QuadConverter::function_begin() { step_ = Step::command; }

void QuadConverter::function_byte(std::uint8_t byte) {
  switch (step_) {
    case Step::command:
      command_ = byte;
      switch (byte) {
        case READ_MEMORY:
          step_ = Step::read_address_low;
          return;
        case WRITE_MEMORY:
          step_ = Step::write_address_low;
          return;
        case CONVERT:
          step_ = Step::convert_mask;
          return;
        default:
          step_ = Step::done;
          finish();
          return;
      }
    case Step::read_address_low:
    case Step::write_address_low:
      address_ = byte;
      // On the right, step_ is still the old value, which tells the read path from the write path.
      step_ = step_ == Step::read_address_low ? Step::read_address_high : Step::write_address_high;
      return;
    case Step::read_address_high:
      address_ = static_cast<std::uint16_t>(address_ | (byte << 8));
      // Keeps an address past 0x1F away from send_read_page, which indexes memory_ unchecked. The
      // host gets no CRC in that case.
      if (address_ > LAST_ADDRESS) {
        step_ = Step::done;
        return;
      }
      first_byte_ = true;
      step_ = Step::reading;
      send_read_page();
      return;
    case Step::write_address_high:
      address_ = static_cast<std::uint16_t>(address_ | (byte << 8));
      first_byte_ = true;
      step_ = address_ > LAST_ADDRESS ? Step::done : Step::write_data;
      return;
    case Step::write_data: {
      // The first CRC covers command, address and data; each later one is seeded
      // with the byte's own address.
      std::uint16_t crc;
      if (first_byte_) {
        const std::uint8_t head[] = {WRITE_MEMORY, static_cast<std::uint8_t>(address_ & 0xFF),
                                     static_cast<std::uint8_t>(address_ >> 8), byte};
        crc = crc16(head);
      } else {
        crc = crc16_step(address_, byte);
      }
      first_byte_ = false;
      // The CRC covers the byte as sent, while the third reply byte shows what memory took: 0xFF
      // written to 0x08 comes back as 0xCF.
      const std::uint8_t stored = store(address_, byte);
      const std::uint16_t inverted = static_cast<std::uint16_t>(~crc);
      send_byte(static_cast<std::uint8_t>(inverted & 0xFF));
      send_byte(static_cast<std::uint8_t>(inverted >> 8));
      send_byte(stored);
      step_ = Step::write_reply;
      return;
    }
    case Step::convert_mask:
      mask_ = byte;
      step_ = Step::convert_preset;
      return;
    case Step::convert_preset: {
      preset_ = byte;
      const std::uint8_t head[] = {CONVERT, mask_, preset_};
      const std::uint16_t inverted = static_cast<std::uint16_t>(~crc16(head));
      send_byte(static_cast<std::uint8_t>(inverted & 0xFF));
      send_byte(static_cast<std::uint8_t>(inverted >> 8));
      // Presets and start wait for function_sent, so a reset before the CRC is out leaves the
      // results untouched.
      step_ = Step::convert_crc;
      return;
    }
    case Step::reading:
    case Step::write_reply:
    case Step::convert_crc:
    case Step::done:
      return;
  }
}

// Sends from address_ to the end of its page: 0x0A gives end 0x10, so six bytes and then the CRC.
// Only the first page's CRC includes command and address; later pages start from 0.
void QuadConverter::send_read_page() {
  const std::uint16_t end = static_cast<std::uint16_t>((address_ / PAGE_SIZE + 1) * PAGE_SIZE);
  std::uint16_t crc = 0;
  if (first_byte_) {
    const std::uint8_t head[] = {READ_MEMORY, static_cast<std::uint8_t>(address_ & 0xFF),
                                 static_cast<std::uint8_t>(address_ >> 8)};
    crc = crc16(head);
    first_byte_ = false;
  }
  for (std::uint16_t a = address_; a < end; ++a) {
    send_byte(memory_[a]);
    crc = crc16_step(crc, memory_[a]);
  }
  const std::uint16_t inverted = static_cast<std::uint16_t>(~crc);
  send_byte(static_cast<std::uint8_t>(inverted & 0xFF));
  send_byte(static_cast<std::uint8_t>(inverted >> 8));
  // After the last page this is 0x20, which function_sent takes as the end.
  address_ = end;
}

void QuadConverter::function_sent() {
  switch (step_) {
    case Step::reading:
      // Page after page to the end of memory, each closed by its own CRC.
      if (address_ > LAST_ADDRESS) {
        step_ = Step::done;
      } else {
        send_read_page();
      }
      return;
    case Step::write_reply:
      ++address_;
      step_ = address_ > LAST_ADDRESS ? Step::done : Step::write_data;
      return;
    case Step::convert_crc:
      step_ = Step::done;
      start_conversion();
      return;
    default:
      return;
  }
}

std::uint8_t QuadConverter::store(std::uint16_t address, std::uint8_t value) {
  if (address >= CONTROL && address < ALARMS) {
    const bool first = (address - CONTROL) % 2 == 0;
    // The alarm flags and the power-on flag lie within CONTROL_HIGH_BITS, so the host can clear
    // them by writing here.
    memory_[address] = value & (first ? CONTROL_LOW_BITS : CONTROL_HIGH_BITS);
  } else if ((address >= ALARMS && address < ALARMS + PAGE_SIZE) || address == SUPPLY_BYTE) {
    memory_[address] = value;
  }
  // Results and calibration are read only: the host sees the byte unchanged.
  return memory_[address];
}

// Two channels at 8 bits take 160 + 2 * 8 * 80 = 1440 us. An empty mask still takes the fixed 160
// us.
Duration QuadConverter::conversion_time() const {
  Duration t = CONVERSION_OFFSET;
  for (int k = 0; k < 4; ++k)
    if (converting_mask_ & (1u << k))
      t += CONVERSION_PER_BIT * atod_resolution_bits(memory_[CONTROL + 2 * k]);
  return t;
}

void QuadConverter::start_conversion() {
  // A copy, because a later convert command overwrites mask_ while a conversion with vcc_ may
  // still be running.
  converting_mask_ = mask_ & 0x0F;
  for (int k = 0; k < 4; ++k) {
    if (!(converting_mask_ & (1u << k))) continue;
    // Two preset bits per channel: clear (bit 2k) or set (bit 2k + 1); both or
    // neither leave the result as it was.
    const bool clear = preset_ & (1u << (2 * k));
    const bool set = preset_ & (1u << (2 * k + 1));
    // Channel 1 uses bits 2 and 3: preset_ 0x04 gives 0x0000, 0x08 gives 0xFFFF, and 0x0C changes
    // nothing.
    if (clear != set) {
      memory_[RESULTS + 2 * k] = set ? 0xFF : 0x00;
      memory_[RESULTS + 2 * k + 1] = set ? 0xFF : 0x00;
    }
  }
  converting_ = true;
  conversion_start_ = now();
  // Time gathered by an earlier, starved conversion must not count towards this one.
  powered_ = Duration::zero();
}

// Returning false makes the slot read 0. Without vcc_ the slot that ends the conversion still
// reads 0, and the next one reads 1.
bool QuadConverter::function_idle() {
  if (!converting_) return true;
  if (!vcc_) {
    // The slot pulls the line that feeds the conversion low.
    converting_ = false;
    ++starved_;
  }
  return false;
}

void QuadConverter::elapse(Time from, Time to, Power power) {
  if (!converting_ || to <= conversion_start_) return;
  const Duration needed = conversion_time();
  if (vcc_) {
    // Completion is dated to the exact moment, not to the end of the interval: a start at 1000 us
    // needing 1440 us finishes at 2440 us even if to is 5000 us. The inputs are sampled at that
    // time.
    if (to - conversion_start_ >= needed) complete_conversion(conversion_start_ + needed);
    return;
  }
  if (power != Power::strong_pullup) return;  // the weak pull-up cannot feed it: it waits
  // max() drops the part of the interval that lies before the start.
  powered_ += to - std::max(from, conversion_start_);
  // The surplus is taken back off: with 1500 us gathered and 1440 us needed, the conversion ended
  // 60 us before to.
  if (powered_ >= needed) complete_conversion(to - (powered_ - needed));
}

void QuadConverter::complete_conversion(Time at) {
  converting_ = false;
  for (int k = 0; k < 4; ++k) {
    if (!(converting_mask_ & (1u << k))) continue;
    const std::size_t control = CONTROL + 2 * k;
    const std::uint16_t code = atod_result(input_volts(k, at), memory_[control], memory_[control + 1]);
    memory_[RESULTS + 2 * k] = static_cast<std::uint8_t>(code & 0xFF);
    memory_[RESULTS + 2 * k + 1] = static_cast<std::uint8_t>(code >> 8);
    // The alarm limits are compared with the result's upper byte.
    const std::uint8_t upper = static_cast<std::uint8_t>(code >> 8);
    // Old alarm flags are dropped so that each conversion judges afresh; the enable bits, the
    // range and the power-on flag stay. Channels outside the mask keep their flags.
    std::uint8_t status = memory_[control + 1] & static_cast<std::uint8_t>(~(ALARM_LOW_FLAG | ALARM_HIGH_FLAG));
    // Both comparisons are strict: with a low limit of 0x40, an upper byte of 0x40 raises nothing
    // and 0x3F sets the flag.
    if (upper < memory_[ALARMS + 2 * k]) status |= ALARM_LOW_FLAG;
    if (upper > memory_[ALARMS + 2 * k + 1]) status |= ALARM_HIGH_FLAG;
    memory_[control + 1] = status;
  }
}

std::unique_ptr<Device> make_quad_converter(const DeviceEntry& entry) {
  check_chip_fields(entry, {"vcc", "volts", "wind_vane"}, "family 0x20 (quad A/D converter)");
  auto chip = std::make_unique<QuadConverter>(entry.rom, get_bool(entry.fields, "vcc", false));
  const bool vane = get_bool(entry.fields, "wind_vane", false);
  if (has_field(entry.fields, "volts")) {
    if (vane) throw FieldError("volts", "not with \"wind_vane\": the vane drives the inputs");
    const auto& volts = entry.fields.at("volts");
    // The size has to be checked before the loop, since indexing a const json array past its end
    // is undefined.
    if (!volts.is_array() || volts.size() != 4)
      throw FieldError("volts", "must be four voltages (channels A to D)");
    for (int k = 0; k < 4; ++k) {
      const std::string field = "volts[" + std::to_string(k) + "]";
      if (!volts[k].is_number()) throw FieldError(field, "must be a number (volts)");
      const double v = volts[k].get<double>();
      if (v < 0.0 || v > 5.12) throw FieldError(field, "out of range (0 to 5.12)");
      chip->set_input_volts(k, v);
    }
  }
  chip->set_wind_vane(vane);
  return chip;
}

}  // namespace sim

/*
 * Runs host commands through a step machine: a command byte, then a page number for the scratchpad
 * commands, then data, a reply or a busy wait. Conversions and copies have no timer of their own.
 * The command sets a busy flag and a due time, and finish_due_work, called on reset, selection,
 * incoming bytes and idle polls, settles whatever has come due. Results land in memory_, so a host
 * must recall page 0 before its scratchpad shows them. The seconds meter in page 1 advances
 * separately, through elapse.
 */
#include "sim/chips/battery_monitor.h"

#include "sim/crc.h"
#include "sim/fields.h"

#include <algorithm>
#include <cmath>

namespace sim {

namespace {
constexpr std::uint8_t RECALL = 0xB8;
constexpr std::uint8_t READ_SCRATCHPAD = 0xBE;
constexpr std::uint8_t WRITE_SCRATCHPAD = 0x4E;
constexpr std::uint8_t COPY_SCRATCHPAD = 0x48;
constexpr std::uint8_t CONVERT_VOLTAGE = 0xB4;
constexpr std::uint8_t CONVERT_TEMPERATURE = 0x44;

// The sensor's transfer function at 25 degC and its temperature correction.
constexpr double SENSOR_OFFSET = 0.16;
constexpr double SENSOR_SLOPE = 0.0062;
constexpr double COMPENSATION = 1.0546;
constexpr double COMPENSATION_PER_DEGREE = -0.00216;
}  // namespace

BatteryMonitor::BatteryMonitor(Rom rom) : Device(rom) {
  // Power-up configuration: current A/D, accumulators and shadowing on, AD set
  // (the converter measures the supply).
  memory_[0][0] = 0x0F;
  // The power-on recall of every page.
  scratch_ = memory_;
}

// Changes memory and scratchpad together and keeps the upper four bits, where the busy flags live:
// 0x4F with config 0x07 becomes 0x47.
void BatteryMonitor::set_config(std::uint8_t config) {
  for (Page* p : {&memory_[0], &scratch_[0]})
    (*p)[0] = static_cast<std::uint8_t>(((*p)[0] & 0xF0) | (config & 0x0F));
}

std::uint32_t BatteryMonitor::elapsed_time() const {
  const Page& p = memory_[1];
  // The top byte is widened before its shift; as a plain int, a value of 0x80 or more would run
  // into the sign bit.
  return p[0] | (p[1] << 8) | (p[2] << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}

void BatteryMonitor::set_elapsed_time(std::uint32_t seconds) {
  for (int i = 0; i < 4; ++i) memory_[1][i] = static_cast<std::uint8_t>(seconds >> (8 * i));
}

void BatteryMonitor::elapse(Time from, Time to, Power /*power*/) {
  // The meter runs on the chip's own supply, connected to the bus or not.
  if (to <= from) return;
  // Parts of a second are carried over: two stretches of 0.6 s add nothing at first, then one
  // second, and leave 0.2. Without the carry, short stretches would never count.
  etm_fraction_ += seconds(to) - seconds(from);
  const double whole = std::floor(etm_fraction_);
  if (whole < 1.0) return;
  etm_fraction_ -= whole;
  // Unsigned arithmetic wraps at 2^32 as the chip's register does.
  set_elapsed_time(static_cast<std::uint32_t>(elapsed_time() + static_cast<std::uint64_t>(whole)));
}

double BatteryMonitor::pin_volts() const {
  if (input_volts_) return *input_volts_;
  const double rh = environment().humidity_at(now());
  const double t = environment().temperature_at(now());
  // With rh 50 and t 25 the factor is 1.0006 and at_25 is 50.03. A 5 V supply then gives 5 * (0.16
  // + 0.3102), about 2.35 V.
  const double at_25 = rh * (COMPENSATION + COMPENSATION_PER_DEGREE * t);
  return std::clamp(supply_volts_ * (SENSOR_OFFSET + SENSOR_SLOPE * at_25), 0.0, supply_volts_);
}

void BatteryMonitor::on_reset() {
  // Only the command sequence restarts. Pending due times stay, so a conversion or copy runs on
  // through a reset.
  step_ = Step::command;
  finish_due_work();
}

void BatteryMonitor::function_begin() {
  step_ = Step::command;
  finish_due_work();
}

void BatteryMonitor::finish_due_work() {
  Page& regs = memory_[0];
  if (temperature_due_ && now() >= *temperature_due_) {
    // Samples the environment at the moment the conversion ended, so a host that polls late gets
    // the same reading.
    const double t = environment().temperature_at(*temperature_due_);
    const long counts = std::clamp(std::lround(t / 0.03125), -4096L, 4095L);  // 13 bits, signed
    // Eight is three empty low bits. For example, 25.0625 degC is 802 counts, stored as 6416 or
    // 0x1910: 0x10 in byte 1 and 0x19 in byte 2. The clamp keeps the product within 16 signed
    // bits.
    const auto raw = static_cast<std::uint16_t>(static_cast<std::int16_t>(counts * 8));
    regs[1] = static_cast<std::uint8_t>(raw & 0xFF);
    regs[2] = static_cast<std::uint8_t>(raw >> 8);
    regs[0] &= static_cast<std::uint8_t>(~STATUS_TB);
    temperature_due_.reset();
  }
  if (voltage_due_ && now() >= *voltage_due_) {
    // The input is chosen by the AD bit as it stands on completion, not as it stood when the
    // command arrived.
    const bool supply = (regs[0] & CONFIG_AD) != 0;
    const double volts = supply ? supply_volts_ : pin_volts();
    // 5.00 V becomes 500 or 0x1F4, stored as 0xF4 and 0x01; readings above 10.23 V stay at 1023.
    const long counts = std::clamp(std::lround(volts / 0.01), 0L, 1023L);  // 10 bits of 10 mV
    regs[3] = static_cast<std::uint8_t>(counts & 0xFF);
    regs[4] = static_cast<std::uint8_t>(counts >> 8);
    regs[0] &= static_cast<std::uint8_t>(~STATUS_ADB);
    voltage_due_.reset();
  }
  if (copy_due_ && now() >= *copy_due_) {
    // The data moved when the copy command ran; only the busy flag waits for the due time.
    regs[0] &= static_cast<std::uint8_t>(~STATUS_NVB);
    copy_due_.reset();
  }
}

bool BatteryMonitor::function_idle() {
  finish_due_work();
  // Due work is settled first, so the result is already in memory when this turns true.
  if (step_ == Step::busy) return now() >= busy_until_;
  return true;
}

void BatteryMonitor::function_byte(std::uint8_t byte) {
  finish_due_work();
  switch (step_) {
    case Step::command:
      command_ = byte;
      switch (byte) {
        case RECALL:
        case READ_SCRATCHPAD:
        case WRITE_SCRATCHPAD:
        case COPY_SCRATCHPAD:
          step_ = Step::page;
          return;
        case CONVERT_VOLTAGE:
          busy_until_ = now() + VOLTAGE_TIME;
          voltage_due_ = busy_until_;
          memory_[0][0] |= STATUS_ADB;
          step_ = Step::busy;
          return;
        case CONVERT_TEMPERATURE:
          busy_until_ = now() + TEMPERATURE_TIME;
          temperature_due_ = busy_until_;
          memory_[0][0] |= STATUS_TB;
          step_ = Step::busy;
          return;
        default:
          finish();
          return;
      }
    case Step::page:
      // memory_ and scratch_ are indexed by page without a further check, so larger numbers must
      // stop here.
      if (byte > 7) {
        finish();
        return;
      }
      command_with_page(byte);
      return;
    case Step::write_data:
      // Bytes after the eighth are dropped, which keeps the index inside the page.
      if (write_index_ >= 8) return;
      // The configuration bits act as soon as they reach page 0 of the
      // scratchpad: a conversion uses them with or without a copy.
      if (page_ == 0 && write_index_ == 0) set_config(byte);
      // The full byte replaces what set_config just stored, so the scratchpad holds the host's
      // upper four bits while memory_ keeps the chip's flags.
      scratch_[page_][write_index_++] = byte;
      return;
    case Step::busy:
    case Step::done:
      return;
  }
}

void BatteryMonitor::command_with_page(std::uint8_t page) {
  page_ = page;
  switch (command_) {
    case RECALL:
      scratch_[page_] = memory_[page_];
      step_ = Step::done;
      return;
    case READ_SCRATCHPAD: {
      const Page& bytes = scratch_[page_];
      send(bytes);
      send_byte(crc8(bytes));
      step_ = Step::done;
      return;
    }
    case WRITE_SCRATCHPAD:
      write_index_ = 0;
      step_ = Step::write_data;
      return;
    case COPY_SCRATCHPAD: {
      Page& target = memory_[page_];
      const Page& source = scratch_[page_];
      if (page_ == 0) {
        // Only the configuration bits and the threshold are writable; the
        // measurements and the busy flags belong to the chip.
        target[0] = static_cast<std::uint8_t>((target[0] & 0xF0) | (source[0] & 0x0F));
        target[7] = source[7];
      } else {
        // Other pages are taken whole. For page 1 this sets the seconds meter, while the fraction
        // in etm_fraction_ carries on.
        target = source;
      }
      busy_until_ = now() + COPY_TIME;
      copy_due_ = busy_until_;
      memory_[0][0] |= STATUS_NVB;
      step_ = Step::busy;
      return;
    }
    default:
      finish();
      return;
  }
}

std::unique_ptr<Device> make_battery_monitor(const DeviceEntry& entry) {
  check_chip_fields(entry, {"supply_volts", "input_volts", "input", "elapsed_time"}, "battery monitor");
  auto chip = std::make_unique<BatteryMonitor>(entry.rom);
  chip->set_supply_volts(get_number(entry.fields, "supply_volts", 2.4, 10.0, 5.0, false));
  // Without this field the optional stays empty and pin_volts computes the humidity sensor's
  // voltage.
  if (has_field(entry.fields, "input_volts"))
    chip->set_input_volts(get_number(entry.fields, "input_volts", 0.0, 10.0, false));
  const std::string input = get_string(entry.fields, "input", "supply");
  if (input != "supply" && input != "pin")
    throw FieldError("input", "must be \"supply\" or \"pin\"");
  // The two values differ only in the AD bit; the other three configuration bits stay set.
  chip->set_config(input == "supply" ? 0x0F : 0x07);
  chip->set_elapsed_time(static_cast<std::uint32_t>(get_number(entry.fields, "elapsed_time", 0, 4294967295.0, 0.0, true)));
  return chip;
}

}  // namespace sim

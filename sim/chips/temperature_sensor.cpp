#include "sim/chips/temperature_sensor.h"

#include "sim/chips/thermometer_code.h"
#include "sim/crc.h"
#include "sim/fields.h"

namespace sim {

namespace {
constexpr std::uint8_t CONVERT = 0x44;
constexpr std::uint8_t READ_SCRATCHPAD = 0xBE;
constexpr std::uint8_t WRITE_SCRATCHPAD = 0x4E;
constexpr std::uint8_t COPY_SCRATCHPAD = 0x48;
constexpr std::uint8_t RECALL = 0xB8;
constexpr std::uint8_t READ_POWER = 0xB4;

// Scratchpad layout.
constexpr int TEMP_LOW = 0, TEMP_SIGN = 1, TH = 2, TL = 3, RESERVED_1 = 4, RESERVED_2 = 5,
              COUNT_REMAIN = 6, COUNT_PER_DEGREE = 7;
}  // namespace

TemperatureSensor::TemperatureSensor(Rom rom, bool parasite) : Device(rom), parasite_(parasite) {
  power_on_reset();
}

void TemperatureSensor::power_on_reset() {
  converting_ = false;
  load_reading(POWER_ON_CELSIUS);
  pad_[TH] = eeprom_th_;
  pad_[TL] = eeprom_tl_;
  pad_[RESERVED_1] = 0xFF;
  pad_[RESERVED_2] = 0xFF;
  alarm_ = false;
}

void TemperatureSensor::load_reading(double celsius) {
  const ThermometerCode code = thermometer_code(celsius);
  pad_[TEMP_LOW] = code.low;
  pad_[TEMP_SIGN] = code.sign;
  pad_[COUNT_REMAIN] = code.count_remain;
  pad_[COUNT_PER_DEGREE] = code.count_per_degree;
}

std::array<std::uint8_t, 9> TemperatureSensor::scratchpad() const {
  std::array<std::uint8_t, 9> out{};
  for (std::size_t i = 0; i < pad_.size(); ++i) out[i] = pad_[i];
  out[8] = crc8(pad_);
  return out;
}

void TemperatureSensor::set_alarm_limits(std::int8_t high, std::int8_t low) {
  eeprom_th_ = static_cast<std::uint8_t>(high);
  eeprom_tl_ = static_cast<std::uint8_t>(low);
  pad_[TH] = eeprom_th_;
  pad_[TL] = eeprom_tl_;
}

void TemperatureSensor::on_reset() { step_ = Step::command; }

void TemperatureSensor::function_begin() { step_ = Step::command; }

void TemperatureSensor::function_byte(std::uint8_t byte) {
  switch (step_) {
    case Step::command:
      break;
    case Step::alarm_high:
      pad_[TH] = byte;
      step_ = Step::alarm_low;
      return;
    case Step::alarm_low:
      pad_[TL] = byte;
      step_ = Step::ignore;
      return;
    case Step::ignore:
    case Step::power_answer:
      return;
  }
  step_ = Step::ignore;
  switch (byte) {
    case CONVERT:
      converting_ = true;
      conversion_start_ = now();
      return;
    case READ_SCRATCHPAD: {
      const auto pad = scratchpad();
      send(pad);
      return;
    }
    case WRITE_SCRATCHPAD:
      step_ = Step::alarm_high;
      return;
    case COPY_SCRATCHPAD:
      eeprom_th_ = pad_[TH];
      eeprom_tl_ = pad_[TL];
      return;
    case RECALL:
      pad_[TH] = eeprom_th_;
      pad_[TL] = eeprom_tl_;
      return;
    case READ_POWER:
      step_ = Step::power_answer;
      return;
    default:
      // Not a command of this chip: it waits for the next reset.
      finish();
      return;
  }
}

bool TemperatureSensor::function_idle() {
  // After 0xB4 a parasite-powered chip pulls every read slot low until the
  // next reset, so a host may read one slot or a whole byte.
  if (step_ == Step::power_answer) return !parasite_;
  // A chip with its own supply answers read slots with 0 while it converts.
  return !(converting_ && !parasite_);
}

void TemperatureSensor::elapse(Time /*from*/, Time to, Power power) {
  if (!converting_ || to <= conversion_start_) return;
  if (parasite_ && power != Power::strong_pullup) {
    // The conversion draws more than the weak pull-up can give: the chip
    // browns out and restarts with its power-on scratchpad.
    ++brown_outs_;
    power_on_reset();
    return;
  }
  if (to - conversion_start_ >= CONVERSION_TIME) complete_conversion(conversion_start_ + CONVERSION_TIME);
}

void TemperatureSensor::on_connected(bool on) {
  Device::on_connected(on);
  if (!on && parasite_) power_on_reset();
}

void TemperatureSensor::complete_conversion(Time at) {
  converting_ = false;
  load_reading(environment().temperature_at(at));
  // The alarm compares whole degrees (the half-degree reading shifted right).
  const int degrees = static_cast<std::int16_t>(pad_[TEMP_LOW] | (pad_[TEMP_SIGN] << 8)) >> 1;
  alarm_ = degrees >= static_cast<std::int8_t>(pad_[TH]) || degrees <= static_cast<std::int8_t>(pad_[TL]);
}

std::unique_ptr<Device> make_temperature_sensor(const DeviceEntry& entry) {
  check_chip_fields(entry, {"parasite", "high_alarm", "low_alarm"}, "family 0x10 (temperature sensor)");
  auto chip = std::make_unique<TemperatureSensor>(entry.rom, get_bool(entry.fields, "parasite", true));
  const auto high = static_cast<std::int8_t>(get_number(entry.fields, "high_alarm", -128, 127, 127, true));
  const auto low = static_cast<std::int8_t>(get_number(entry.fields, "low_alarm", -128, 127, -128, true));
  chip->set_alarm_limits(high, low);
  return chip;
}

}  // namespace sim

#include "sim/chips/coupler.h"

#include "sim/bus.h"
#include "sim/fields.h"

namespace sim {

namespace {
constexpr std::uint8_t ALL_LINES_OFF = 0x66;
constexpr std::uint8_t DIRECT_ON_MAIN = 0xA5;
constexpr std::uint8_t SMART_ON_MAIN = 0xCC;
constexpr std::uint8_t SMART_ON_AUX = 0x33;
constexpr std::uint8_t STATUS_RW = 0x5A;

// Control byte of a status read/write. Bits 0-2 are not looked at.
constexpr std::uint8_t CONTROL_NO_WRITE = 0x18;    // either bit set: the status stays
constexpr std::uint8_t CONTROL_MANUAL = 0x20;      // mode: 1 manual, 0 auto-control
constexpr std::uint8_t CONTROL_ASSOCIATE_AUX = 0x40;  // auto: the output goes with aux
constexpr std::uint8_t CONTROL_OUTPUT_ON = 0x80;   // manual: the output transistor on

// Status info byte.
constexpr std::uint8_t STATUS_MAIN_INACTIVE = 0x01;
constexpr std::uint8_t STATUS_MAIN_HIGH = 0x02;
constexpr std::uint8_t STATUS_AUX_INACTIVE = 0x04;
constexpr std::uint8_t STATUS_AUX_HIGH = 0x08;
constexpr std::uint8_t STATUS_MAIN_EVENT = 0x10;
constexpr std::uint8_t STATUS_AUX_EVENT = 0x20;
constexpr std::uint8_t STATUS_OUTPUT = 0x40;  // association (auto) or output on (manual)
constexpr std::uint8_t STATUS_MANUAL = 0x80;
}  // namespace

Coupler::Coupler(Rom rom) : Device(rom) {
  add_branch("main");
  add_branch("aux");
}

std::uint8_t Coupler::status() const {
  std::uint8_t s = 0;
  if (manual_) s |= STATUS_MANUAL;
  if (manual_ ? output_on_ : associate_aux_) s |= STATUS_OUTPUT;
  if (events_[MAIN]) s |= STATUS_MAIN_EVENT;
  if (events_[AUX]) s |= STATUS_AUX_EVENT;
  // A closed output follows the bus line (high between slots); an open one has
  // no pull-up behind it and reads low.
  s |= aux_on() ? STATUS_AUX_HIGH : STATUS_AUX_INACTIVE;
  s |= main_on() ? STATUS_MAIN_HIGH : STATUS_MAIN_INACTIVE;
  return s;
}

void Coupler::write_control(std::uint8_t control) {
  if (control & CONTROL_NO_WRITE) return;
  manual_ = (control & CONTROL_MANUAL) != 0;
  associate_aux_ = (control & CONTROL_ASSOCIATE_AUX) != 0;
  output_on_ = (control & CONTROL_OUTPUT_ON) != 0;
}

void Coupler::on_reset() {
  // A reset ends the answer; a branch waiting for it closes now and its devices
  // take part in this reset.
  if (pending_) close_pending_branch({});
  phase_ = Phase::command;
  rx_ = 0;
  rx_bits_ = 0;
  answer_.clear();
}

void Coupler::function_begin() {
  phase_ = Phase::command;
  rx_ = 0;
  rx_bits_ = 0;
}

void Coupler::open_all() {
  connect_branch(MAIN, false);
  connect_branch(AUX, false);
}

void Coupler::answer(std::vector<std::uint8_t> bytes, bool repeat) {
  answer_ = std::move(bytes);
  repeat_ = repeat;
  answer_bit_ = 0;
  heard_.clear();
  phase_ = Phase::answer;
}

void Coupler::command(std::uint8_t byte) {
  switch (byte) {
    case ALL_LINES_OFF:
      open_all();
      // Both lines start afresh: what they saw while off is forgotten.
      events_[MAIN] = false;
      events_[AUX] = false;
      answer({ALL_LINES_OFF}, true);
      return;
    case DIRECT_ON_MAIN:
      open_all();
      pending_ = true;
      pending_branch_ = MAIN;
      answer({DIRECT_ON_MAIN}, true);
      return;
    case SMART_ON_MAIN:
    case SMART_ON_AUX: {
      open_all();
      const std::size_t which = byte == SMART_ON_MAIN ? MAIN : AUX;
      // The coupler resets the branch itself and reports whether anything answered.
      const bool presence = branch(which).bus->reset(Speed::normal) != Presence::none;
      pending_ = true;
      pending_branch_ = which;
      answer({0xFF, static_cast<std::uint8_t>(presence ? 0x00 : 0xFF), byte}, false);
      return;
    }
    case STATUS_RW:
      phase_ = Phase::control;
      return;
    default:
      phase_ = Phase::done;
      finish();
      return;
  }
}

void Coupler::close_pending_branch(const std::vector<bool>& replay) {
  pending_ = false;
  connect_branch(pending_branch_, true);
  Bus& bus = *branch(pending_branch_).bus;
  // The branch line rises after it was held low: its devices start over.
  bus.reset(Speed::normal);
  // They also hear the slots of the byte in which the master took the line back.
  for (bool bit : replay) bus.slot(Speed::normal, bit);
}

bool Coupler::function_drive() {
  if (phase_ != Phase::answer || answer_.empty()) return true;
  const std::uint8_t byte = answer_[answer_bit_ / 8];
  return ((byte >> (answer_bit_ % 8)) & 1) != 0;
}

void Coupler::function_sample(bool line) {
  if (phase_ == Phase::command || phase_ == Phase::control) {
    if (line) rx_ |= static_cast<std::uint8_t>(1u << rx_bits_);
    if (++rx_bits_ < 8) return;
    const std::uint8_t byte = rx_;
    rx_ = 0;
    rx_bits_ = 0;
    if (phase_ == Phase::command) {
      command(byte);
    } else {
      write_control(byte);
      answer({status()}, true);
    }
    return;
  }
  if (phase_ != Phase::answer || answer_.empty()) return;

  const bool sent = function_drive();
  if (answer_bit_ % 8 == 0) heard_.clear();
  heard_.push_back(line);
  if (repeat_ && sent && !line) {
    // The master wrote a 0 into a 1 of the confirmation: it has stopped reading.
    phase_ = Phase::done;
    answer_.clear();
    if (pending_) close_pending_branch(heard_);
    finish();
    return;
  }
  if (++answer_bit_ < answer_.size() * 8) return;
  if (repeat_) {
    answer_bit_ = 0;
    return;
  }
  phase_ = Phase::done;
  answer_.clear();
  if (pending_) close_pending_branch({});
  finish();
}

std::size_t Coupler::present_count(std::size_t which) {
  std::size_t n = 0;
  for (const auto& d : branch(which).bus->devices())
    if (d->present()) ++n;
  return n;
}

void Coupler::elapse(Time /*from*/, Time /*to*/, Power /*power*/) {
  // A device that arrives on an open branch pulls its line low with its presence
  // pulse: the coupler latches that as the branch's event.
  for (std::size_t which : {MAIN, AUX}) {
    const std::size_t n = present_count(which);
    // The devices there from the start arrived at no moment the coupler saw.
    if (counted_ && !branch(which).connected && n > last_present_[which]) events_[which] = true;
    last_present_[which] = n;
  }
  counted_ = true;
}

void Coupler::set_initial(int on, std::uint8_t status_bits) {
  manual_ = (status_bits & STATUS_MANUAL) != 0;
  output_on_ = manual_ && (status_bits & STATUS_OUTPUT);
  associate_aux_ = !manual_ && (status_bits & STATUS_OUTPUT);
  connect_branch(MAIN, on == 1);
  connect_branch(AUX, on == 2);
}

std::unique_ptr<Device> make_coupler(const DeviceEntry& entry) {
  check_chip_fields(entry, {"on", "control"}, "branch coupler");
  auto coupler = std::make_unique<Coupler>(entry.rom);
  const std::string on = get_string(entry.fields, "on", "none");
  if (on != "none" && on != "main" && on != "aux")
    throw FieldError("on", "must be \"none\", \"main\" or \"aux\"");
  const int branch = on == "main" ? 1 : (on == "aux" ? 2 : 0);
  coupler->set_initial(
      branch, static_cast<std::uint8_t>(get_number(entry.fields, "control", 0, 255, 0, true)));
  return coupler;
}

}  // namespace sim

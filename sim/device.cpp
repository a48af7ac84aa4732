/*
 * Runs the ROM layer as a state machine that bus_sample moves forward, and hands the slots to the
 * chip's function layer once select() is reached. Each slot needs bus_drive before bus_sample,
 * because the first notes whether the level came from the send queue and the second acts on that
 * note. A reset that is heard starts over at the command state; a mismatch leads to idle, where
 * slots are ignored until the next reset. Changes of connection run down through the connected
 * branches.
 */
#include "sim/device.h"

#include "sim/bus.h"

namespace sim {

namespace {
constexpr std::uint8_t READ_ROM = 0x33;
constexpr std::uint8_t SKIP_ROM = 0xCC;
constexpr std::uint8_t MATCH_ROM = 0x55;
constexpr std::uint8_t OVERDRIVE_SKIP = 0x3C;
constexpr std::uint8_t OVERDRIVE_MATCH = 0x69;
constexpr std::uint8_t SEARCH = 0xF0;
constexpr std::uint8_t ALARM_SEARCH = 0xEC;
}  // namespace

Device::Device(Rom rom) : rom_(rom) {}
Device::~Device() = default;

void Device::set_present(bool present) {
  if (present == present_) return;
  present_ = present;
  bus_connected(present);
}

Branch* Device::find_branch(std::string_view name) {
  for (auto& b : branches_)
    if (b->name == name) return b.get();
  return nullptr;
}

void Device::attach(Context* context) {
  context_ = context;
  // Branches added in a constructor got a null context, since none was attached yet; this passes
  // the real one down.
  for (auto& b : branches_) b->bus->attach(context);
}

Presence Device::bus_reset(Speed speed) {
  if (!present_) return Presence::none;
  // An overdrive reset is too short for a device at normal speed to notice.
  if (speed == Speed::overdrive && speed_ != Speed::overdrive) return Presence::none;
  // A normal reset also brings an overdrive device back to normal speed, while an overdrive reset
  // leaves it in overdrive.
  if (speed == Speed::normal) speed_ = Speed::normal;
  rom_state_ = RomState::command;
  bit_index_ = 0;
  // Must be zero here, because bus_sample only ORs bits into it.
  command_ = 0;
  send_queue_.clear();
  drove_queued_ = false;
  drop_partial_byte();
  // Runs after the ROM layer is cleared, so bits a chip queues in its hook survive the reset.
  on_reset();
  return presence();
}

bool Device::bus_drive(Speed speed) {
  drove_queued_ = false;
  // True leaves the line released, so a device that does not hear this slot cannot affect the
  // wired-AND.
  if (!present_ || speed != speed_) return true;
  switch (rom_state_) {
    case RomState::idle:
    case RomState::command:
    case RomState::match:
      return true;
    case RomState::read_rom:
      return rom_bit(rom_, bit_index_);
    case RomState::search:
      if (search_phase_ == 0) return rom_bit(rom_, bit_index_);
      // Sending the bit and then its complement shows the master a conflict: if devices with 0 and
      // 1 both take part, both slots read 0.
      if (search_phase_ == 1) return !rom_bit(rom_, bit_index_);
      return true;
    case RomState::function:
      return function_drive();
  }
  return true;
}

void Device::bus_sample(Speed speed, bool line) {
  if (!present_ || speed != speed_) return;
  switch (rom_state_) {
    case RomState::idle:
      return;
    case RomState::command:
      // Bits arrive least significant first: 0x33 comes as 1, 1, 0, 0, 1, 1, 0, 0.
      if (line) command_ |= static_cast<std::uint8_t>(1u << bit_index_);
      if (++bit_index_ == 8) rom_command(command_);
      return;
    case RomState::read_rom:
      if (++bit_index_ == 64) select();
      return;
    case RomState::match:
      if (line != rom_bit(rom_, bit_index_)) {
        finish();
      } else if (++bit_index_ == 64) {
        select();
      }
      return;
    case RomState::search:
      // Phases 0 and 1 are the device's own two slots, so the sampled level is ignored; only the
      // third slot carries the master's choice.
      if (search_phase_ < 2) {
        ++search_phase_;
        return;
      }
      // The master's choice of branch: devices on the other branch drop out.
      if (line != rom_bit(rom_, bit_index_)) {
        finish();
        return;
      }
      search_phase_ = 0;
      if (++bit_index_ == 64) select();
      return;
    case RomState::function:
      function_sample(line);
      return;
  }
}

void Device::bus_elapse(Time from, Time to, Power power) {
  power_ = power;
  elapse(from, to, power);
}

void Device::bus_connected(bool on) {
  on_connected(on);
  // The line of a connected branch follows the device's own.
  for (auto& b : branches_)
    if (b->connected)
      for (const auto& d : b->bus->devices())
        if (d->present()) d->bus_connected(on);
}

void Device::on_connected(bool /*on*/) {
  rom_state_ = RomState::idle;
  speed_ = Speed::normal;
  send_queue_.clear();
  drop_partial_byte();
}

void Device::rom_command(std::uint8_t command) {
  // Restarted because the 64-bit number is counted with the same index as the command byte.
  bit_index_ = 0;
  search_phase_ = 0;
  switch (command) {
    case READ_ROM:
      rom_state_ = RomState::read_rom;
      return;
    case SKIP_ROM:
      select();
      return;
    case MATCH_ROM:
      rom_state_ = RomState::match;
      return;
    case OVERDRIVE_SKIP:
      if (!overdrive_capable_) break;
      speed_ = Speed::overdrive;
      select();
      return;
    case OVERDRIVE_MATCH:
      if (!overdrive_capable_) break;
      // The number that follows comes at overdrive speed.
      speed_ = Speed::overdrive;
      rom_state_ = RomState::match;
      return;
    case SEARCH:
      rom_state_ = RomState::search;
      return;
    case ALARM_SEARCH:
      if (!alarming()) break;
      rom_state_ = RomState::search;
      return;
    default:
      // Set before the hook is called, so that a select() made inside it is not overwritten when
      // it returns true.
      rom_state_ = RomState::idle;
      if (on_rom_command(command)) return;
      break;
  }
  rom_state_ = RomState::idle;
}

void Device::select() {
  rom_state_ = RomState::function;
  send_queue_.clear();
  drop_partial_byte();
  function_begin();
}

void Device::finish() {
  rom_state_ = RomState::idle;
  send_queue_.clear();
  drop_partial_byte();
}

bool Device::function_drive() {
  if (!send_queue_.empty()) {
    drove_queued_ = true;
    return send_queue_.front();
  }
  return function_idle();
}

void Device::function_sample(bool line) {
  // The master is reading this slot, so its level is not taken as data. The bit leaves the queue
  // only now, after it was on the line.
  if (drove_queued_) {
    drove_queued_ = false;
    if (!send_queue_.empty()) send_queue_.pop_front();
    if (send_queue_.empty()) function_sent();
    byte_under_way_ = rx_count_ > 0;
    return;
  }
  if (line) rx_byte_ |= static_cast<std::uint8_t>(1u << rx_count_);
  if (++rx_count_ == 8) {
    const std::uint8_t b = rx_byte_;
    // Cleared before the handler runs, so the handler starts with no partial byte and the next
    // slot begins a new one.
    drop_partial_byte();
    function_byte(b);
  }
  byte_under_way_ = rx_count_ > 0;
}

void Device::send_bit(bool bit) { send_queue_.push_back(bit); }

void Device::send_byte(std::uint8_t byte) { send_bits(byte, 8); }

void Device::send(std::span<const std::uint8_t> bytes) {
  for (std::uint8_t b : bytes) send_byte(b);
}

void Device::send_bits(std::uint64_t value, int count) {
  for (int i = 0; i < count; ++i) send_queue_.push_back(((value >> i) & 1) != 0);
}

Bus& Device::add_branch(std::string name) {
  auto b = std::make_unique<Branch>();
  b->name = std::move(name);
  b->bus = std::make_unique<Bus>();
  b->bus->attach(context_);
  branches_.push_back(std::move(b));
  return *branches_.back()->bus;
}

void Device::connect_branch(std::size_t index, bool on) {
  Branch& b = *branches_.at(index);
  if (b.connected == on) return;
  b.connected = on;
  // The new state is still recorded for an absent device; its branch hears of it through
  // bus_connected once the device is present again.
  if (!present_) return;
  for (const auto& d : b.bus->devices())
    if (d->present()) d->bus_connected(on);
}

Time Device::now() const { return context_ ? context_->now : Time{}; }

const Environment& Device::environment() const {
  // Without a context the chip sees the default world, such as 20 °C and no wind.
  static const Environment standard;
  return context_ ? context_->environment : standard;
}

}  // namespace sim

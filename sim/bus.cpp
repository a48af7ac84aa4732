/*
 * Models one bus line as a tree: a bus owns devices, and a device's branches lead to further
 * buses. for_each walks the whole tree, while reachable follows present devices and connected
 * branches; reset, slot and elapse build on these walks. A slot gathers what the devices drive,
 * merges it into one level and then shows that level to the same devices. Neither reset nor slot
 * moves the clock itself; elapse does.
 */
#include "sim/bus.h"

#include <algorithm>

namespace sim {

using namespace std::chrono_literals;

Duration slot_duration(Speed speed) { return speed == Speed::overdrive ? 10us : 70us; }

// Reset low time plus the presence window.
Duration reset_duration(Speed speed) { return speed == Speed::overdrive ? 146us : 1200us; }

Bus::~Bus() = default;

Device& Bus::add(std::unique_ptr<Device> device) {
  // Attach comes before the move, which empties the pointer. On a branch without a context yet
  // this passes null, and Bus::attach supplies the real one later.
  device->attach(context_);
  devices_.push_back(std::move(device));
  return *devices_.back();
}

void Bus::attach(Context* context) {
  context_ = context;
  for (auto& d : devices_) d->attach(context);
}

Device* Bus::find(const Rom& rom) const {
  Device* found = nullptr;
  for_each([&](Device& d) {
    // for_each cannot stop early, so the test on found keeps the first match and ignores later
    // duplicates.
    if (!found && d.rom() == rom) found = &d;
  });
  return found;
}

Device* Bus::find(std::string_view name) const {
  Device* found = nullptr;
  for_each([&](Device& d) {
    if (!found && !name.empty() && d.name() == name) found = &d;
  });
  return found;
}

void Bus::for_each(const std::function<void(Device&)>& visit) const {
  for (const auto& d : devices_) {
    visit(*d);
    for (std::size_t i = 0; i < d->branch_count(); ++i) d->branch(i).bus->for_each(visit);
  }
}

void Bus::reachable(std::vector<Device*>& out) const {
  for (const auto& d : devices_) {
    // An absent device hides its whole subtree, since its branches are skipped too.
    if (!d->present()) continue;
    out.push_back(d.get());
    for (std::size_t i = 0; i < d->branch_count(); ++i) {
      const Branch& b = d->branch(i);
      if (b.connected) b.bus->reachable(out);
    }
  }
}

Presence Bus::reset(Speed speed) {
  std::vector<Device*> devices;
  reachable(devices);
  bool present = false, alarming = false;
  // Devices on a shorted line get the reset too; only the answer is suppressed afterwards.
  // Returning early would leave some of them in their old state.
  for (Device* d : devices) {
    const Presence p = d->bus_reset(speed);
    present = present || p == Presence::present;
    alarming = alarming || p == Presence::alarming;
  }
  if (shorted_) return Presence::none;
  if (present) return Presence::present;
  return alarming ? Presence::alarming : Presence::none;
}

bool Bus::slot(Speed speed, bool master_bit) {
  // Copy: a device's sample may connect or cut a branch, which changes the set.
  std::vector<Device*> devices;
  reachable(devices);
  bool line = master_bit && !shorted_;
  // The call stands left of && so that a device is asked even when the line is already 0. With the
  // operands swapped, bus_drive would be skipped after the first 0.
  for (Device* d : devices) line = d->bus_drive(speed) && line;
  // Branch devices hear the slot before their owner acts on it, so a coupler that
  // resets its branch in response does not cut into the slot.
  for (auto it = devices.rbegin(); it != devices.rend(); ++it) (*it)->bus_sample(speed, line);
  return line;
}

std::uint8_t Bus::byte(Speed speed, std::uint8_t value) {
  std::uint8_t read = 0;
  // A pure read passes 0xFF, because a 0 bit in value pulls the line low and reads back as 0.
  for (int i = 0; i < 8; ++i)
    if (slot(speed, ((value >> i) & 1) != 0)) read |= static_cast<std::uint8_t>(1u << i);
  return read;
}

void Bus::elapse(Time to, Power power) {
  if (!context_) return;
  const Time from = context_->now;
  if (to < from) return;
  std::vector<Device*> connected;
  reachable(connected);
  std::sort(connected.begin(), connected.end());
  // Cut-off devices live through the same stretch, but without power. The clock moves only after
  // this walk, so now still equals from while they handle it.
  for_each([&](Device& d) {
    const bool on = std::binary_search(connected.begin(), connected.end(), &d);
    d.bus_elapse(from, to, on ? (shorted_ ? Power::off : power) : Power::off);
  });
  context_->now = to;
}

}  // namespace sim

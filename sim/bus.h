#pragma once
// One bus line with its devices, as a master (the adapter, or a coupler driving its
// branch) sees it. Operations act on the devices reachable from this line: the
// present ones, and recursively those on connected branches of reachable devices.

#include <functional>
#include <string_view>
#include <memory>
#include <vector>

#include "sim/device.h"
#include "sim/types.h"

namespace sim {

class Bus {
 public:
  Bus() = default;                         // a branch; gets its context from its owner
  explicit Bus(Context& context) : context_(&context) {}  // the master's line
  ~Bus();
  Bus(const Bus&) = delete;
  Bus& operator=(const Bus&) = delete;

  Device& add(std::unique_ptr<Device> device);
  const std::vector<std::unique_ptr<Device>>& devices() const { return devices_; }

  // Any device of the tree, connected or not, by its number.
  Device* find(const Rom& rom) const;
  // ... or by its scenario name.
  Device* find(std::string_view name) const;
  template <class Chip, class Key>
  Chip* find_as(const Key& key) const { return dynamic_cast<Chip*>(find(key)); }
  // Every device of the tree, connected or not, parents before their branches.
  void for_each(const std::function<void(Device&)>& visit) const;
  // The present devices connected to this line.
  void reachable(std::vector<Device*>& out) const;

  // ---- What a master does on the line. ----
  // A reset pulse: presence if any device answers, else alarming if one gives an
  // alarming presence, else none. A shorted line answers none; check shorted().
  Presence reset(Speed speed);
  // One time slot: master_bit false writes a 0, true releases the line (a 1 or a
  // read slot). Returns the level on the line.
  bool slot(Speed speed, bool master_bit);
  // Eight slots, least significant bit first; returns the bits read.
  std::uint8_t byte(Speed speed, std::uint8_t value);
  // Simulated time passes up to `to` with this power on the line.
  void elapse(Time to, Power power);

  // A shorted line reads 0 in every slot and answers no reset.
  bool shorted() const { return shorted_; }
  void set_shorted(bool shorted) { shorted_ = shorted; }

  Context* context() const { return context_; }
  void attach(Context* context);

 private:
  Context* context_ = nullptr;
  std::vector<std::unique_ptr<Device>> devices_;
  bool shorted_ = false;
};

// Standard slot and reset durations, used for the passage of time on the line.
Duration slot_duration(Speed speed);
Duration reset_duration(Speed speed);

}  // namespace sim

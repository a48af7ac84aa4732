#pragma once
// A bus master for chip tests: drives a sim::Bus directly with resets, time
// slots and bytes, as the adapter does, and lets simulated time pass.

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

#include "sim/bus.h"
#include "sim/device.h"
#include "sim/types.h"

namespace test {

class BusMaster {
 public:
  BusMaster() : bus(context) {}

  template <class Chip, class... Args>
  Chip& add(sim::Rom rom, Args&&... args) {
    return add_to<Chip>(bus, rom, std::forward<Args>(args)...);
  }
  template <class Chip, class... Args>
  Chip& add_to(sim::Bus& on, sim::Rom rom, Args&&... args) {
    auto chip = std::make_unique<Chip>(rom, std::forward<Args>(args)...);
    Chip& ref = *chip;
    on.add(std::move(chip));
    return ref;
  }

  sim::Presence reset() {
    const sim::Presence p = bus.reset(speed);
    wait(sim::reset_duration(speed));
    return p;
  }
  bool slot(bool bit) {
    const bool line = bus.slot(speed, bit);
    wait(sim::slot_duration(speed));
    return line;
  }
  std::uint8_t byte(std::uint8_t value) {
    std::uint8_t read = 0;
    for (int i = 0; i < 8; ++i)
      if (slot(((value >> i) & 1) != 0)) read |= static_cast<std::uint8_t>(1u << i);
    return read;
  }
  std::vector<std::uint8_t> write(const std::vector<std::uint8_t>& bytes) {
    std::vector<std::uint8_t> back;
    for (std::uint8_t b : bytes) back.push_back(byte(b));
    return back;
  }
  std::vector<std::uint8_t> read(std::size_t count) {
    return write(std::vector<std::uint8_t>(count, 0xFF));
  }

  void wait(sim::Duration d, sim::Power power = sim::Power::normal) {
    bus.elapse(context.now + d, power);
  }

  // Reset and match ROM; true when the number echoed unchanged and a device
  // gave presence.
  bool select(const sim::Rom& rom) {
    if (reset() == sim::Presence::none) return false;
    byte(0x55);
    bool echoed = true;
    for (std::uint8_t b : rom) echoed = byte(b) == b && echoed;
    return echoed;
  }

  // One search pass (0xF0, or 0xEC when alarm_only) along the given number:
  // true when some device answered every bit position as the number has it,
  // which leaves that device selected.
  bool search_along(const sim::Rom& rom, bool alarm_only, bool do_reset = true) {
    if (do_reset && reset() == sim::Presence::none) return false;
    byte(alarm_only ? 0xEC : 0xF0);
    for (int i = 0; i < 64; ++i) {
      const bool bit = sim::rom_bit(rom, i);
      const bool a = slot(true), b = slot(true);
      if (a && b) return false;       // nobody takes part any more
      if (bit ? b : a) return false;  // every remaining device has the other value
      slot(bit);
    }
    return true;
  }

  // The classic search algorithm, one device per pass; `before_step` runs ahead
  // of each pass (a coupler command) and the pass then starts without a reset.
  template <class Step>
  std::vector<sim::Rom> search_all(Step before_step, bool do_reset = true) {
    std::vector<sim::Rom> found;
    int last_discrepancy = -1;
    sim::Rom rom{};
    for (int guard = 0; guard < 256; ++guard) {
      if (!before_step()) break;
      if (do_reset && reset() == sim::Presence::none) break;
      byte(0xF0);
      int discrepancy = -1;
      bool ok = true;
      for (int i = 0; i < 64; ++i) {
        const bool a = slot(true), b = slot(true);
        bool bit;
        if (a && b) {
          ok = false;
          break;
        }
        if (a != b) {
          bit = a;
        } else {
          bit = i < last_discrepancy ? sim::rom_bit(rom, i) : i == last_discrepancy;
          if (!bit) discrepancy = i;
        }
        if (bit)
          rom[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
        else
          rom[i / 8] &= static_cast<std::uint8_t>(~(1u << (i % 8)));
        slot(bit);
      }
      if (!ok) break;
      found.push_back(rom);
      last_discrepancy = discrepancy;
      if (last_discrepancy < 0) break;
    }
    return found;
  }
  std::vector<sim::Rom> search_all() {
    return search_all([] { return true; });
  }

  sim::Context context;
  sim::Bus bus;
  sim::Speed speed = sim::Speed::normal;
};

}  // namespace test

#pragma once
// A bus master for chip-model tests: it plays reset pulses, time slots and the
// power on the line straight into a simulated bus, in the order the adapter
// does (a slot's time passes before the devices act on it). It checks nothing
// itself; tests judge what the chips answer.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "sim/bus.h"
#include "sim/device.h"

namespace tessel_test {

class ChipMaster {
 public:
  ChipMaster() : bus_(context_) {}

  sim::Bus& bus() { return bus_; }
  sim::Environment& environment() { return context_.environment; }
  sim::Time now() const { return context_.now; }

  template <class Chip>
  Chip& add(std::unique_ptr<Chip> chip) {
    Chip& ref = *chip;
    bus_.add(std::move(chip));
    return ref;
  }

  // Time passes with this power on the line.
  void wait(sim::Duration d, sim::Power power = sim::Power::normal) {
    bus_.elapse(context_.now + d, power);
  }

  // The speed of the following resets and slots.
  void set_speed(sim::Speed speed) { speed_ = speed; }

  sim::Presence reset() {
    wait(sim::reset_duration(speed_));
    return bus_.reset(speed_);
  }

  bool slot(bool bit) {
    wait(sim::slot_duration(speed_));
    return bus_.slot(speed_, bit);
  }

  std::uint8_t byte(std::uint8_t value) {
    std::uint8_t read = 0;
    for (int i = 0; i < 8; ++i)
      if (slot(((value >> i) & 1) != 0)) read |= static_cast<std::uint8_t>(1u << i);
    return read;
  }

  // Writes the bytes and returns what the line carried in each slot (a byte
  // the master wrote comes back unchanged unless a device pulled bits low).
  std::vector<std::uint8_t> exchange(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out;
    for (std::uint8_t b : bytes) out.push_back(byte(b));
    return out;
  }
  std::vector<std::uint8_t> exchange(std::initializer_list<std::uint8_t> bytes) {
    return exchange(std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
  }

  std::vector<std::uint8_t> read(std::size_t count) {
    std::vector<std::uint8_t> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(byte(0xFF));
    return out;
  }

  // Reset and match ROM; true when some device answered the reset.
  bool select(const sim::Rom& rom) {
    if (reset() == sim::Presence::none) return false;
    byte(0x55);
    for (std::uint8_t b : rom) byte(b);
    return true;
  }

  // A full search pass: every number on the line, in search order.
  std::vector<sim::Rom> search(std::uint8_t command = 0xF0) {
    std::vector<sim::Rom> found;
    sim::Rom last{};
    int last_branch = -1;
    for (;;) {
      if (reset() == sim::Presence::none) return found;
      byte(command);
      sim::Rom rom{};
      int branch = -1;
      for (int i = 0; i < 64; ++i) {
        const bool bit = slot(true), complement = slot(true);
        if (bit && complement) return found;  // nobody left
        bool take;
        if (bit != complement) {
          take = bit;
        } else {
          take = i < last_branch ? ((last[i / 8] >> (i % 8)) & 1) != 0 : i == last_branch;
          if (!take) branch = i;
        }
        slot(take);
        if (take) rom[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
      }
      found.push_back(rom);
      if (branch < 0) return found;
      last = rom;
      last_branch = branch;
    }
  }

 private:
  sim::Context context_;
  sim::Bus bus_;
  sim::Speed speed_ = sim::Speed::normal;
};

// Check codes computed bit by bit, apart from the simulator's own.
inline std::uint8_t check_crc8(std::span<const std::uint8_t> bytes) {
  std::uint8_t crc = 0;
  for (std::uint8_t b : bytes)
    for (int i = 0; i < 8; ++i) {
      const bool mix = ((crc ^ (b >> i)) & 1) != 0;
      crc = static_cast<std::uint8_t>(crc >> 1);
      if (mix) crc ^= 0x8C;
    }
  return crc;
}

inline std::uint16_t check_crc16(std::span<const std::uint8_t> bytes, std::uint16_t seed = 0) {
  std::uint16_t crc = seed;
  for (std::uint8_t b : bytes)
    for (int i = 0; i < 8; ++i) {
      const bool mix = ((crc ^ (b >> i)) & 1) != 0;
      crc = static_cast<std::uint16_t>(crc >> 1);
      if (mix) crc ^= 0xA001;
    }
  return crc;
}

// Whether bytes followed by the chip's inverted CRC16 (low byte first) check out.
inline bool crc16_good(std::span<const std::uint8_t> covered, std::uint8_t crc_low,
                       std::uint8_t crc_high, std::uint16_t seed = 0) {
  const std::uint16_t sent = static_cast<std::uint16_t>(crc_low | (crc_high << 8));
  return static_cast<std::uint16_t>(~sent) == check_crc16(covered, seed);
}

}  // namespace tessel_test

// The device layer that chip models build on: the function layer's bytes and bits,
// chip-specific ROM commands, and the time and power a device is told about.

#include <gtest/gtest.h>

#include <vector>

#include "sim/adapter.h"
#include "sim/bus.h"
#include "sim/crc.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// A small chip for the test: 0x11 reads back the byte that follows it; 0x22 streams
// 0, 1, 2, ... for as long as the master reads; 0x33 is busy (reads 0) until
// 10 ms of strong pull-up have passed, then reads 1; 0x44 ends the function layer.
// ROM command 0xA5 ("resume") selects it if it was the last one selected.
class Probe : public sim::Device {
 public:
  explicit Probe(sim::Rom rom) : Device(rom) {}

  struct Stretch {
    sim::Time from, to;
    sim::Power power;
  };
  std::vector<Stretch> stretches;
  bool resumable = false;

 protected:
  void on_reset() override { state_ = State::command; }
  void function_begin() override {
    state_ = State::command;
    resumable = true;
  }
  bool on_rom_command(std::uint8_t command) override {
    if (command != 0xA5 || !resumable) return false;
    select();
    return true;
  }
  void function_byte(std::uint8_t b) override {
    switch (state_) {
      case State::command:
        if (b == 0x11) state_ = State::echo;
        if (b == 0x22) {
          next_ = 0;
          send_byte(next_++);
          state_ = State::stream;
        }
        if (b == 0x33) {
          state_ = State::convert;
          powered_ = sim::Duration{};
          started_ = now();
        }
        if (b == 0x44) finish();
        return;
      case State::echo:
        send_byte(b);
        state_ = State::command;
        return;
      default:
        return;
    }
  }
  void function_sent() override {
    if (state_ == State::stream) send_byte(next_++);
  }
  bool function_idle() override { return state_ != State::convert || powered_ >= 10ms; }
  void elapse(sim::Time from, sim::Time to, sim::Power power) override {
    stretches.push_back({from, to, power});
    if (state_ == State::convert && from >= started_ && power == sim::Power::strong_pullup)
      powered_ += to - from;
  }

 private:
  enum class State { command, echo, stream, convert } state_ = State::command;
  std::uint8_t next_ = 0;
  sim::Duration powered_{};
  sim::Time started_{};
};

struct Bench {
  sim::Context context;
  sim::Bus bus{context};
  sim::Adapter adapter{bus};
  sim::Time clock{};
  Probe* probe = nullptr;

  Bench() {
    probe = static_cast<Probe*>(&bus.add(std::make_unique<Probe>(sim::make_rom(0x7E, 1))));
    send({0xC1});
  }
  Bytes send(const Bytes& bytes) {
    Bytes out;
    for (std::uint8_t b : bytes) {
      clock = std::max(clock, adapter.time()) + 100us;
      std::vector<sim::Adapter::Reply> replies;
      adapter.receive(b, 9600, clock, replies);
      for (const auto& r : replies) out.push_back(r.byte);
    }
    return out;
  }
  // Reset, skip ROM, then the bytes in data mode; returns their replies; back to
  // command mode afterwards.
  Bytes skip_and(const Bytes& bytes) {
    send({0xC5, 0xE1, 0xCC});
    Bytes r = send(bytes);
    send({0xE3});
    return r;
  }
};

TEST(SimDevice, FunctionLayerBytes) {
  struct Case {
    const char* name;
    Bytes sent, reply;
  };
  const Case cases[] = {
      {"echo", {0x11, 0x5C, 0xFF}, {0x11, 0x5C, 0x5C}},
      {"two echoes", {0x11, 0x01, 0xFF, 0x11, 0x80, 0xFF}, {0x11, 0x01, 0x01, 0x11, 0x80, 0x80}},
      {"stream", {0x22, 0xFF, 0xFF, 0xFF, 0xFF}, {0x22, 0x00, 0x01, 0x02, 0x03}},
      {"finish: nothing more is heard", {0x44, 0x11, 0x5C, 0xFF}, {0x44, 0x11, 0x5C, 0xFF}},
      {"unknown command", {0x99, 0xFF}, {0x99, 0xFF}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    EXPECT_EQ(bench.skip_and(c.sent), c.reply);
  }
}

TEST(SimDevice, ARomCommandOfTheChip) {
  Bench bench;
  // Never selected: 0xA5 is not for it, and it hears nothing until the next reset.
  EXPECT_EQ(bench.send({0xC5, 0xE1, 0xA5, 0x11, 0x42, 0xFF}),
            (Bytes{0xCD, 0xA5, 0x11, 0x42, 0xFF}));
  bench.send({0xE3});
  EXPECT_FALSE(bench.probe->selected());
  // Selected once (by skip): now 0xA5 selects it again.
  bench.skip_and({});
  EXPECT_EQ(bench.send({0xC5, 0xE1, 0xA5, 0x11, 0x42, 0xFF}),
            (Bytes{0xCD, 0xA5, 0x11, 0x42, 0x42}));
  EXPECT_TRUE(bench.probe->selected());
}

TEST(SimDevice, BusyWhileAConversionLacksPower) {
  struct Case {
    const char* name;
    Bytes power;  // sent in command mode after the convert command
    std::uint8_t read;
  };
  const Case cases[] = {
      {"no pull-up: busy", {}, 0x00},
      {"pull-up 16.4 ms", {0x31, 0xED}, 0xFF},
      {"pull-up until ended, ended at once", {0x3F, 0xED, 0xF1}, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.send({0xC5, 0xE1, 0xCC, 0x33, 0xE3});
    bench.send(c.power);
    EXPECT_EQ(bench.send({0xE1, 0xFF}), Bytes{c.read});
  }
}

TEST(SimDevice, TimeAndPowerAreReportedWithoutGaps) {
  Bench bench;
  bench.send({0xC5, 0x3F, 0x87});  // a slot arming the pull-up until 0xF1
  bench.clock += 50ms;
  bench.send({0xF1});
  bench.probe->set_present(false);
  bench.send({0xC5});
  const auto& s = bench.probe->stretches;
  ASSERT_FALSE(s.empty());
  EXPECT_EQ(s.front().from, sim::Time{});
  bool pulled = false, off = false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    EXPECT_LE(s[i].from, s[i].to);
    if (i > 0) {
      EXPECT_EQ(s[i].from, s[i - 1].to) << "stretch " << i;
    }
    if (s[i].power == sim::Power::strong_pullup) {
      pulled = true;
      EXPECT_GE(s[i].to - s[i].from, 50ms);
    }
    off = off || s[i].power == sim::Power::off;
  }
  EXPECT_TRUE(pulled);
  EXPECT_TRUE(off) << "a device that left has no power";
  EXPECT_EQ(s.back().to, bench.context.now);
}

}  // namespace

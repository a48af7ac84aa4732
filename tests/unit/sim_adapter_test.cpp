// The adapter model driven with the byte sequences a host sends, one byte at a time,
// against buses of modelled devices.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "sim/adapter.h"
#include "sim/bus.h"
#include "sim/chips/rom_only.h"
#include "sim/crc.h"

namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<std::uint8_t>;

// An adapter with a bus, past its timing byte, and a host's clock.
struct Bench {
  sim::Context context;
  sim::Bus bus{context};
  sim::Adapter adapter{bus};
  sim::Time clock{};
  std::vector<sim::Adapter::Reply> last;

  explicit Bench(bool timing_byte = true) {
    if (timing_byte) send({0xC1});
  }

  Bytes send(const Bytes& bytes, int rate = 9600) {
    Bytes out;
    last.clear();
    for (std::uint8_t b : bytes) {
      clock = std::max(clock, adapter.time()) + 1ms;
      std::vector<sim::Adapter::Reply> replies;
      adapter.receive(b, rate, clock, replies);
      for (const auto& r : replies) {
        out.push_back(r.byte);
        last.push_back(r);
      }
    }
    return out;
  }

  sim::RomOnlyDevice& add(std::uint8_t family, std::uint64_t serial, sim::Bus* on = nullptr) {
    auto d = std::make_unique<sim::RomOnlyDevice>(sim::make_rom(family, serial));
    return static_cast<sim::RomOnlyDevice&>((on ? *on : bus).add(std::move(d)));
  }
};

Bytes rom_bytes(const sim::Rom& rom) { return Bytes(rom.begin(), rom.end()); }

Bytes concat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

TEST(SimAdapter, DetectionAfterPowerUp) {
  Bench bench(false);
  EXPECT_TRUE(bench.adapter.awaiting_timing_byte());
  // The timing byte calibrates and gets no reply.
  EXPECT_EQ(bench.send({0xC1}), Bytes{});
  EXPECT_EQ(bench.send({0x17, 0x45, 0x5B, 0x0F, 0x91}), (Bytes{0x16, 0x44, 0x5A, 0x00, 0x93}));
  for (const auto& r : bench.last) EXPECT_EQ(r.bit_rate, 9600);
  EXPECT_EQ(bench.adapter.parameter(1), 3);
  EXPECT_EQ(bench.adapter.parameter(4), 2);
  EXPECT_EQ(bench.adapter.parameter(5), 5);
}

TEST(SimAdapter, ResetReplies) {
  struct Case {
    const char* name;
    int devices;
    bool alarming_presence, shorted, program_voltage;
    std::uint8_t reply;
  };
  const Case cases[] = {
      {"nobody", 0, false, false, false, 0xCF},
      {"presence", 2, false, false, false, 0xCD},
      {"presence, program voltage", 1, false, false, true, 0xED},
      {"alarming presence only", 1, true, false, false, 0xCE},
      {"shorted", 1, false, true, false, 0xCC},
      {"shorted, program voltage", 0, false, true, true, 0xEC},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    for (int i = 0; i < c.devices; ++i)
      bench.add(0x01, 0x100 + i).set_alarming_presence(c.alarming_presence);
    bench.bus.set_shorted(c.shorted);
    bench.adapter.set_program_voltage(c.program_voltage);
    EXPECT_EQ(bench.send({0xC5}), Bytes{c.reply});
    EXPECT_EQ(
        bench.send({0xC9}),
        Bytes{static_cast<std::uint8_t>(c.devices && !c.shorted ? (c.reply & 0xFC) | 3 : c.reply)})
        << "an overdrive reset is not heard by devices at normal speed";
  }
}

TEST(SimAdapter, ParametersAreStoredAndReadBack) {
  Bench bench;
  for (int p = 1; p <= 6; ++p) {
    for (int v = 0; v <= 7; ++v) {
      const auto write = static_cast<std::uint8_t>(0x01 | (p << 4) | (v << 1));
      const auto read = static_cast<std::uint8_t>(0x01 | (p << 1));
      EXPECT_EQ(bench.send({write}), Bytes{static_cast<std::uint8_t>(write & 0xFE)});
      EXPECT_EQ(bench.send({read}), Bytes{static_cast<std::uint8_t>(v << 1)})
          << "parameter " << p << " value " << v;
    }
  }
  // Another parameter's write leaves the others alone.
  bench.send({0x3F});
  bench.send({0x29});
  EXPECT_EQ(bench.send({0x07}), Bytes{0x0E});
  EXPECT_EQ(bench.send({0x05}), Bytes{0x08});
}

TEST(SimAdapter, BitRateChangeAndBytesAtTheWrongRate) {
  Bench bench;
  // The reply to the change already goes out at the new rate.
  EXPECT_EQ(bench.send({0x77}), Bytes{0x76});
  EXPECT_EQ(bench.last[0].bit_rate, 115200);
  EXPECT_EQ(bench.adapter.bit_rate(), 115200);
  // A byte still sent at 9600 is lost; at 115200 it is answered.
  std::vector<sim::Adapter::Reply> replies;
  EXPECT_EQ(bench.adapter.receive(0x0F, 9600, bench.clock + 1ms, replies),
            sim::Adapter::Fate::wrong_rate);
  EXPECT_TRUE(replies.empty());
  EXPECT_EQ(bench.send({0x0F}, 115200), Bytes{0x06});
  EXPECT_EQ(bench.send({0xC5}, 115200), Bytes{0xCF});
  // Back to 9600.
  EXPECT_EQ(bench.send({0x71}, 115200), Bytes{0x70});
  EXPECT_EQ(bench.send({0x0F}, 9600), Bytes{0x00});
  // A power-up returns to 9600 from any rate.
  bench.send({0x75});
  bench.adapter.power_up();
  EXPECT_EQ(bench.adapter.bit_rate(), 9600);
  EXPECT_EQ(bench.adapter.mode(), sim::Adapter::Mode::command);
}

TEST(SimAdapter, SingleBitsAndThePoweredByte) {
  Bench bench;
  bench.add(0x01, 1);
  // Writing a 1 reads 1 on an idle bus, writing 0 reads 0.
  EXPECT_EQ(bench.send({0x95, 0x85, 0x91}), (Bytes{0x97, 0x84, 0x93}));
  // 0x44 as eight slots, the last one arming the strong pull-up until 0xF1.
  const Bytes powered = {0x3F, 0x85, 0x85, 0x95, 0x85, 0x85, 0x85, 0x95, 0x87};
  const Bytes reply = bench.send(powered);
  ASSERT_EQ(reply.size(), 9u);
  EXPECT_EQ(reply[0] & 0x81, 0);
  std::uint8_t v = 0;
  for (int i = 0; i < 8; ++i) v |= static_cast<std::uint8_t>((reply[1 + i] & 1) << i);
  EXPECT_EQ(v, 0x44);
  EXPECT_EQ(bench.adapter.level(), sim::Power::strong_pullup);
  const Bytes end = bench.send({0xF1});
  ASSERT_EQ(end.size(), 1u);
  EXPECT_EQ(end[0] & 0xE0, 0xE0);
  EXPECT_EQ(bench.adapter.level(), sim::Power::normal);
  // With nothing running 0xF1 still answers, so a host can always return to normal.
  const Bytes again = bench.send({0xF1});
  ASSERT_EQ(again.size(), 1u);
  EXPECT_EQ(again[0] & 0xE0, 0xE0);
}

TEST(SimAdapter, Pulses) {
  struct Case {
    const char* name;
    Bytes sent;
    bool program_voltage;
    Bytes reply;
    sim::Power level_after;
  };
  const Case cases[] = {
      {"strong pull-up until ended", {0x3F, 0xED}, false, {0x3E}, sim::Power::strong_pullup},
      {"strong pull-up ended", {0x3F, 0xED, 0xF1}, false, {0x3E, 0xEC}, sim::Power::normal},
      {"program level until ended", {0x2F, 0xFD}, true, {0x2E}, sim::Power::program},
      {"timed program pulse", {0x29, 0xFD}, true, {0x28, 0xFC}, sim::Power::normal},
      {"timed strong pull-up", {0x35, 0xED}, false, {0x34, 0xEC}, sim::Power::normal},
      {"a reset ends the pull-up",
       {0x3F, 0xED, 0xC5},
       false,
       {0x3E, 0xEC, 0xCF},
       sim::Power::normal},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.adapter.set_program_voltage(c.program_voltage);
    EXPECT_EQ(bench.send(c.sent), c.reply);
    EXPECT_EQ(bench.adapter.level(), c.level_after);
  }
  // A timed pulse takes its time: parameter 3 value 4 is 524 ms.
  Bench bench;
  bench.send({0x39});
  const sim::Time before = bench.adapter.time();
  bench.send({0xED});
  EXPECT_GE(bench.adapter.time() - before, 524ms);
}

TEST(SimAdapter, DataModeAndTheEscape) {
  Bench bench;
  // No device: every read slot reads 1 and written zeros read 0.
  EXPECT_EQ(bench.send({0xE1, 0x55, 0xE3, 0xE3, 0xFF}), (Bytes{0x55, 0xE3, 0xFF}));
  EXPECT_EQ(bench.adapter.mode(), sim::Adapter::Mode::data);
  // 0xE3 then a command byte: back in command mode, the command is executed.
  EXPECT_EQ(bench.send({0xE3, 0xC5}), Bytes{0xCF});
  EXPECT_EQ(bench.adapter.mode(), sim::Adapter::Mode::command);
  // The escape may arrive in separate writes.
  bench.send({0xE1});
  EXPECT_EQ(bench.send({0xE3}), Bytes{});
  EXPECT_EQ(bench.send({0xE3}), Bytes{0xE3});
  EXPECT_EQ(bench.adapter.mode(), sim::Adapter::Mode::data);
}

TEST(SimAdapter, ReadRomOnOneDevice) {
  Bench bench;
  const sim::Rom rom = bench.add(0x10, 0xABCDEF012345).rom();
  EXPECT_EQ(bench.send({0xC5}), Bytes{0xCD});
  const Bytes reply = bench.send({0xE1, 0x33, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF});
  EXPECT_EQ(reply, concat({0x33}, rom_bytes(rom)));
}

// ---- The host's search, step by step as the library makes it. ----

struct HostSearch {
  sim::Rom current{};
  int branch_point = 0;
  bool done = false;
};

bool map_bit(const Bytes& map, int k) { return (map[k / 8] >> (k % 8)) & 1; }

// One search step with the accelerator; false at the end of the search or on a
// refused candidate (then `refused` is set).
bool search_step(Bench& bench, HostSearch& s, bool alarm, bool& refused) {
  refused = false;
  if (s.done) {
    s.done = false;
    s.branch_point = 0;
    return false;
  }
  const Bytes reset = bench.send({0xC5});
  if (reset.size() != 1 || (reset[0] & 3) == 0 || (reset[0] & 3) == 3) {
    s.branch_point = 0;
    refused = true;
    return false;
  }
  Bytes map(16, 0);
  const int L = s.branch_point;
  if (L != 255)
    for (int i = 0; i < 64; ++i) {
      bool d = false;
      if (i + 1 < L) d = sim::rom_bit(s.current, i);
      if (i + 1 == L) d = true;
      if (d) map[(2 * i + 1) / 8] |= static_cast<std::uint8_t>(1u << ((2 * i + 1) % 8));
    }
  Bytes block = {0xE1, static_cast<std::uint8_t>(alarm ? 0xEC : 0xF0), 0xE3, 0xB5, 0xE1};
  block = concat(block, map);
  block = concat(block, {0xE3, 0xA5});
  const Bytes reply = bench.send(block);
  if (reply.size() != 17) {
    ADD_FAILURE() << "search reply has " << reply.size() << " bytes";
    return false;
  }
  const Bytes result(reply.begin() + 1, reply.end());
  sim::Rom candidate{};
  int z = 255;
  for (int i = 0; i < 64; ++i) {
    if (map_bit(result, 2 * i + 1)) candidate[i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    if (map_bit(result, 2 * i) && !map_bit(result, 2 * i + 1)) z = i + 1;
  }
  if (sim::crc8(candidate) != 0 || L == 63 || candidate[0] == 0) {
    s.done = false;
    s.branch_point = 0;
    refused = true;
    return false;
  }
  if (z == L || z == 255) s.done = true;
  s.current = candidate;
  s.branch_point = z;
  return true;
}

std::vector<sim::Rom> search_all(Bench& bench, bool alarm, bool& refused) {
  HostSearch s;
  std::vector<sim::Rom> found;
  while (search_step(bench, s, alarm, refused)) {
    found.push_back(s.current);
    if (found.size() > 1000) break;
  }
  return found;
}

// The search takes the 0 branch first, bit 0 deciding first.
bool search_order(const sim::Rom& a, const sim::Rom& b) {
  for (int i = 0; i < 64; ++i)
    if (sim::rom_bit(a, i) != sim::rom_bit(b, i)) return !sim::rom_bit(a, i);
  return false;
}

TEST(SimAdapter, SearchAcceleratorFindsEveryDeviceOnceInOrder) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::uint8_t, std::uint64_t>> devices;
  };
  std::vector<Case> cases = {
      {"one device", {{0x10, 0x0000000A5A01}}},
      {"two first differing at bit 5", {{0x01, 7}, {0x21, 7}}},
      {"two differing only in the last serial bit", {{0x1D, 0x800000000001}, {0x1D, 1}}},
  };
  Case many{"100 devices with shared prefixes", {}};
  for (int i = 0; i < 100; ++i)
    many.devices.emplace_back(
        i < 60 ? 0x01 : (i < 80 ? 0x10 : 0x1D),
        0x5A5A00 | (std::uint64_t(i / 10) << 24) | (std::uint64_t(i % 10) << 40));
  cases.push_back(many);

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    std::vector<sim::Rom> expected;
    for (const auto& [family, serial] : c.devices)
      expected.push_back(bench.add(family, serial).rom());
    std::sort(expected.begin(), expected.end(), search_order);
    bool refused = false;
    const std::vector<sim::Rom> found = search_all(bench, false, refused);
    EXPECT_FALSE(refused);
    EXPECT_EQ(found, expected);
    // The search starts over after its end and finds the first device again.
    HostSearch s;
    ASSERT_TRUE(search_step(bench, s, false, refused));
    EXPECT_EQ(s.current, expected.front());
  }
}

TEST(SimAdapter, TwoDevicesFirstDifferingAtBit5) {
  Bench bench;
  const sim::Rom low = bench.add(0x01, 7).rom();   // bit 5 = 0
  const sim::Rom high = bench.add(0x21, 7).rom();  // bit 5 = 1
  HostSearch s;
  bool refused;
  ASSERT_TRUE(search_step(bench, s, false, refused));
  EXPECT_EQ(s.current, low);
  EXPECT_EQ(s.branch_point, 6);
  EXPECT_FALSE(s.done);
  ASSERT_TRUE(search_step(bench, s, false, refused));
  EXPECT_EQ(s.current, high);
  EXPECT_TRUE(s.done);
  EXPECT_FALSE(search_step(bench, s, false, refused));
  EXPECT_FALSE(refused);
}

TEST(SimAdapter, AlarmSearchFindsOnlyDevicesInAlarm) {
  Bench bench;
  std::vector<sim::Rom> alarmed;
  for (int i = 0; i < 12; ++i) {
    auto& d = bench.add(0x10, 0x300 + i * 0x11);
    if (i % 3 == 0) {
      d.set_alarm(true);
      alarmed.push_back(d.rom());
    }
  }
  std::sort(alarmed.begin(), alarmed.end(), search_order);
  bool refused = false;
  EXPECT_EQ(search_all(bench, true, refused), alarmed);
  EXPECT_FALSE(refused);

  // No device in alarm: nobody answers, the candidate is refused.
  for (const auto& rom : alarmed) bench.bus.find_as<sim::RomOnlyDevice>(rom)->set_alarm(false);
  EXPECT_TRUE(search_all(bench, true, refused).empty());
  EXPECT_TRUE(refused);
}

// A one-path search in data bytes, as the library's verify block does it: for every
// bit two read slots and the bit of the target written.
int agreeing_positions(Bench& bench, const sim::Rom& target, bool alarm,
                       std::uint8_t reset = 0xC5) {
  Bytes block(24, 0xFF);
  for (int i = 0; i < 64; ++i) {
    const int k = 3 * i + 2;
    if (!sim::rom_bit(target, i)) block[k / 8] &= static_cast<std::uint8_t>(~(1u << (k % 8)));
  }
  bench.send({reset});
  Bytes sent = {0xE1, static_cast<std::uint8_t>(alarm ? 0xEC : 0xF0)};
  for (std::uint8_t x : block) {
    sent.push_back(x);
    if (x == 0xE3) sent.push_back(x);  // the data byte 0xE3 goes twice
  }
  const Bytes reply = bench.send(sent);
  bench.send({0xE3});
  EXPECT_EQ(reply.size(), 25u);
  const Bytes r(reply.begin() + 1, reply.end());
  int count = 0;
  for (int i = 0; i < 64; ++i) {
    const bool a = map_bit(r, 3 * i), b = map_bit(r, 3 * i + 1), t = sim::rom_bit(target, i);
    if (a && b) return 0;
    if ((a && !b && t) || (!a && b && !t)) ++count;
  }
  return count;
}

TEST(SimAdapter, BitLevelVerifyAlongOnePath) {
  Bench bench;
  const sim::Rom a = bench.add(0x01, 0x10).rom();
  const sim::Rom b = bench.add(0x01, 0x11).rom();  // shares a long prefix with a
  auto& c = bench.add(0x12, 0x10);
  c.set_alarm(true);
  EXPECT_GE(agreeing_positions(bench, a, false), 8);
  EXPECT_GE(agreeing_positions(bench, b, false), 8);
  EXPECT_GE(agreeing_positions(bench, c.rom(), true), 8);
  EXPECT_EQ(agreeing_positions(bench, a, true), 0) << "not in alarm";
  EXPECT_LT(agreeing_positions(bench, sim::make_rom(0x28, 0x10), false), 8) << "absent";
  // A device that ends the verify is selected, as after a search.
  agreeing_positions(bench, b, false);
  EXPECT_TRUE(bench.bus.find(b)->selected());
  EXPECT_FALSE(bench.bus.find(a)->selected());
}

TEST(SimAdapter, MatchSelectsOneDevice) {
  Bench bench;
  auto& a = bench.add(0x01, 0x10);
  auto& b = bench.add(0x01, 0x11);
  EXPECT_EQ(bench.send({0xC5}), Bytes{0xCD});
  const Bytes block = concat({0xE1, 0x55}, rom_bytes(b.rom()));
  EXPECT_EQ(bench.send(block), concat({0x55}, rom_bytes(b.rom())));
  EXPECT_TRUE(b.selected());
  EXPECT_FALSE(a.selected());
  // A number that nobody has selects nobody.
  bench.send({0xE3, 0xC5});
  bench.send(concat({0xE1, 0x55}, rom_bytes(sim::make_rom(0x01, 0x12))));
  EXPECT_FALSE(a.selected());
  EXPECT_FALSE(b.selected());
  // Skip selects every device.
  bench.send({0xE3, 0xC5, 0xE1, 0xCC});
  EXPECT_TRUE(a.selected());
  EXPECT_TRUE(b.selected());
}

TEST(SimAdapter, OverdriveMatchAndOverdriveSkip) {
  Bench bench;
  auto& fast = bench.add(0x33, 0x20);
  fast.set_overdrive_capable(true);
  auto& other_fast = bench.add(0x33, 0x21);
  other_fast.set_overdrive_capable(true);
  auto& slow = bench.add(0x01, 0x22);

  // 0x69 at normal speed, then the number at overdrive (0xA9 sets the data speed).
  EXPECT_EQ(bench.send({0xC5, 0xE1, 0x69}), (Bytes{0xCD, 0x69}));
  const Bytes reply = bench.send(concat({0xE3, 0xA9, 0xE1}, rom_bytes(fast.rom())));
  EXPECT_EQ(reply, rom_bytes(fast.rom()));
  EXPECT_TRUE(fast.selected());
  EXPECT_EQ(fast.speed(), sim::Speed::overdrive);
  EXPECT_FALSE(other_fast.selected());
  EXPECT_FALSE(slow.selected());
  EXPECT_EQ(slow.speed(), sim::Speed::normal);

  // At overdrive only overdrive devices answer a reset and take part in a search.
  bench.send({0xE3});
  EXPECT_GE(agreeing_positions(bench, fast.rom(), false, 0xC9), 8);
  EXPECT_GE(agreeing_positions(bench, other_fast.rom(), false, 0xC9), 8);
  EXPECT_LT(agreeing_positions(bench, slow.rom(), false, 0xC9), 8);
  // Normal-speed slots are not heard by a device at overdrive: after an overdrive
  // reset, a read ROM at normal speed reads nothing.
  EXPECT_EQ(bench.send({0xC9, 0xA5}), Bytes{0xCD});
  EXPECT_EQ(bench.send(concat({0xE1, 0x33}, Bytes(8, 0xFF))), concat({0x33}, Bytes(8, 0xFF)));
  // A reset at normal speed brings everyone back to normal speed.
  EXPECT_EQ(bench.send({0xE3, 0xC5}), Bytes{0xCD});
  EXPECT_EQ(fast.speed(), sim::Speed::normal);

  // Overdrive skip: capable devices go to overdrive and are selected; others wait.
  bench.send({0xE1, 0x3C});
  EXPECT_EQ(fast.speed(), sim::Speed::overdrive);
  EXPECT_EQ(other_fast.speed(), sim::Speed::overdrive);
  EXPECT_TRUE(fast.selected());
  EXPECT_FALSE(slow.selected());
  EXPECT_EQ(slow.speed(), sim::Speed::normal);
  // Read ROM at overdrive on the two overdrive devices gives their wired-AND.
  bench.send({0xE3, 0xC9, 0xE1, 0x33});
  bench.send({0xE3, 0xA9, 0xE1});
  const Bytes anded = bench.send(Bytes(8, 0xFF));
  for (int i = 0; i < 8; ++i) EXPECT_EQ(anded[i], fast.rom()[i] & other_fast.rom()[i]);
}

TEST(SimAdapter, DevicesLeaveAndReturn) {
  Bench bench;
  auto& d = bench.add(0x01, 5);
  d.set_present(false);
  EXPECT_EQ(bench.send({0xC5}), Bytes{0xCF});
  d.set_present(true);
  EXPECT_EQ(bench.send({0xC5}), Bytes{0xCD});
}

// A two-channel switch: each channel a branch of the bus, on while its bit is set.
class TestSwitch : public sim::Device {
 public:
  explicit TestSwitch(sim::Rom rom) : Device(rom) {
    add_branch("A");
    add_branch("B");
  }
  void set_channel(std::size_t i, bool on) { connect_branch(i, on); }
};

TEST(SimAdapter, DevicesBehindABranchAreOnTheBusOnlyWhileItIsConnected) {
  Bench bench;
  auto& sw =
      static_cast<TestSwitch&>(bench.bus.add(std::make_unique<TestSwitch>(sim::make_rom(0x1F, 1))));
  auto& a = bench.add(0x01, 0xA, sw.branch(0).bus.get());
  auto& b = bench.add(0x01, 0xB, sw.branch(1).bus.get());
  auto found = [&] {
    bool refused = false;
    auto roms = search_all(bench, false, refused);
    std::sort(roms.begin(), roms.end());
    return roms;
  };
  auto sorted = [](std::vector<sim::Rom> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(found(), sorted({sw.rom()}));
  sw.set_channel(0, true);
  EXPECT_EQ(found(), sorted({sw.rom(), a.rom()}));
  sw.set_channel(1, true);
  EXPECT_EQ(found(), sorted({sw.rom(), a.rom(), b.rom()}));
  sw.set_channel(0, false);
  EXPECT_EQ(found(), sorted({sw.rom(), b.rom()}));
  EXPECT_EQ(a.power(), sim::Power::off);
  EXPECT_EQ(b.power(), sim::Power::normal);
  // The switch leaving takes its branches with it.
  sw.set_present(false);
  EXPECT_EQ(bench.send({0xC5}), Bytes{0xCF});
}

}  // namespace

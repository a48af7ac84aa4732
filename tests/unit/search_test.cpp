// The device search: exact adapter blocks and failure paths against a scripted
// adapter, and whole searches against the simulated bus.

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <set>
#include <string>
#include <chrono>
#include <cstdint>
#include <thread>
#include <vector>

#include "link/adapter.h"
#include "link/block.h"
#include "link/bus.h"
#include "net/search.h"
#include "support/attached_adapter.h"
#include "support/pty_peer.h"
#include "support/roms.h"
#include "support/scripted_adapter.h"
#include "sim/simulator.h"
#include "util/error.h"

namespace {

using test_support::drain_errors;
using test_support::rom_of;
using Bytes = std::vector<std::uint8_t>;

constexpr PortNumber PORT = 0;

void set_map_bit(Bytes& map, int k, bool value) {
  if (value) map[k / 8] = static_cast<std::uint8_t>(map[k / 8] | (1u << (k % 8)));
}

// The adapter's answer to a search block: the command's echo, then the path taken in
// the odd bits and the discrepancy flags in the even bits.
Bytes search_reply(std::uint8_t command, const RomNumber& path, std::vector<int> disagree = {}) {
  Bytes map(16, 0);
  for (int i = 0; i < 64; ++i) set_map_bit(map, 2 * i + 1, test_support::rom_bit(path, i));
  for (int i : disagree) set_map_bit(map, 2 * i, true);
  Bytes reply(17, 0);
  reply[0] = command;
  for (int j = 0; j < 16; ++j) reply[1 + j] = map[j];
  return reply;
}

// A search block as the library must build it. `lead` is the 0xE1 when the adapter was
// in command mode; speed is 0x04 or 0x08.
Bytes search_block(bool lead, std::uint8_t command, std::uint8_t speed, const Bytes& directions) {
  Bytes block;
  if (lead) block.push_back(0xE1);
  block.insert(block.end(), {command, 0xE3, static_cast<std::uint8_t>(0xB1 | speed), 0xE1});
  block.insert(block.end(), directions.begin(), directions.end());
  block.insert(block.end(), {0xE3, static_cast<std::uint8_t>(0xA1 | speed)});
  return block;
}

// The same exchange led by a bus reset: the reset command ahead of the block, the reset's
// reply ahead of the answer.
Bytes with_reset(const Bytes& bytes, std::uint8_t reset = 0xC5) {
  Bytes joined{reset};
  joined.insert(joined.end(), bytes.begin(), bytes.end());
  return joined;
}

bool is_search_block(const Bytes& pending) {
  return (pending.size() == 23 && pending[0] == 0xE1) || pending.size() == 22;
}

class SearchScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter.answer_detection();
    ASSERT_EQ(port_attach(PORT, peer.slave_path().c_str()), 1);
    drain_errors();
    adapter.clear();
    search_done[PORT] = 0;
    branch_point[PORT] = 0;
  }
  void TearDown() override {
    port_detach(PORT);
    drain_errors();
  }

  test_support::PtyPeer peer;
  test_support::ScriptedAdapter adapter{peer};
};

TEST_F(SearchScripted, BlockCarriesModeSwitchesCommandAndAcceleratorSpeed) {
  const RomNumber device = rom_of(0x28, 0x0000A1B2C3D4);
  const Bytes zeros(16, 0);
  struct Case {
    const char* name;
    bool from_data_mode;
    bool overdrive;
    std::int16_t alarm_only;
    Bytes block;
  };
  const Case cases[] = {
      {"command mode, all devices", false, false, 0, search_block(true, 0xF0, 0x04, zeros)},
      {"data mode, alarm only", true, false, 1, search_block(false, 0xEC, 0x04, zeros)},
      {"overdrive", false, true, 0, search_block(true, 0xF0, 0x08, zeros)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(adapter_configure(PORT), 1);
    adapter.forget_rules();
    adapter.answer_detection();
    if (c.from_data_mode) {
      adapter.on({0xE1, 0xFF}, {0xFF}, 1);
      std::uint8_t slot = 0xFF;
      ASSERT_EQ(bus_exchange_block(PORT, 0, &slot, 1), 1);
    }
    if (c.overdrive) {
      adapter.clear();
      adapter.on({0x77}, {}, 1);
      adapter.on({0x0F}, {0x06}, 1, 115200);
      adapter.on({0xA9}, {}, 1);
      ASSERT_EQ(bus_set_speed(PORT, 1), 1);
      // 0xA9 goes out without a flush or a reply; let it arrive before the search
      // block's flush, which the pty may report ahead of bytes still unread.
      ASSERT_TRUE(adapter.wait_for_bytes(3));
    }
    adapter.clear();
    adapter.on(c.block, search_reply(c.block[c.block.size() == 23 ? 1 : 0], device), 1);

    ASSERT_EQ(search_first(PORT, 0, c.alarm_only), 1);
    EXPECT_EQ(adapter.bytes(), c.block);
    EXPECT_EQ(current_rom[PORT], device);
    EXPECT_EQ(adapter_mode[PORT], MODE_COMMAND);
    EXPECT_EQ(branch_point[PORT], BRANCH_NONE);  // one device: nobody disagreed
    EXPECT_EQ(search_done[PORT], 1);
    EXPECT_TRUE(drain_errors().empty());
  }
}

TEST_F(SearchScripted, SecondStepTakesTheOneBranchWhereTheFirstTookZero) {
  // Two devices whose numbers first differ at bit 5 (bit 5 of the family code).
  const RomNumber low = rom_of(0x10, 0x42);
  const RomNumber high = rom_of(0x30, 0x42);
  const Bytes zeros(16, 0);
  // Directions for step two: bits 0-4 as `low` (only bit 4 of 0x10 is set: map bit 9),
  // then the 1 branch at bit 5 (map bit 11), 0 above; map byte 1 holds both.
  Bytes second(16, 0);
  second[1] = 0x0A;
  // Each step is one exchange: the reset, then the search block.
  adapter.on(with_reset(search_block(true, 0xF0, 0x04, zeros)),
             with_reset(search_reply(0xF0, low, {5}), 0xCD));
  adapter.on(with_reset(search_block(true, 0xF0, 0x04, second)),
             with_reset(search_reply(0xF0, high), 0xCD));

  ASSERT_EQ(search_first(PORT, 1, 0), 1);
  EXPECT_EQ(current_rom[PORT], low);
  EXPECT_EQ(branch_point[PORT], 6);
  EXPECT_EQ(search_done[PORT], 0);

  ASSERT_EQ(search_next(PORT, 1, 0), 1);
  EXPECT_EQ(current_rom[PORT], high);
  EXPECT_EQ(search_done[PORT], 1);
  EXPECT_EQ(adapter.writes(), 2) << "one exchange per step";

  adapter.clear();
  EXPECT_EQ(search_next(PORT, 1, 0), 0);
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_TRUE(adapter.bytes().empty()) << "the end of a search sends nothing";
  EXPECT_TRUE(drain_errors().empty());
  EXPECT_EQ(branch_point[PORT], 0);
  EXPECT_EQ(search_done[PORT], 0);
  EXPECT_EQ(search_failed[PORT], 0) << "the end of a search is no failure";

  ASSERT_EQ(search_next(PORT, 1, 0), 1) << "the step after the end starts over";
  EXPECT_EQ(current_rom[PORT], low);
}

TEST_F(SearchScripted, RefusedCandidateRecordsCode3AndGoesIdle) {
  const RomNumber previous = rom_of(0x26, 0x777);
  RomNumber bad_crc = rom_of(0x28, 0x1234);
  bad_crc[7] ^= 0x01;
  constexpr int TRIES = 4;  // a step the line damaged is made this often in all
  struct Case {
    const char* name;
    RomNumber reply;
    std::uint16_t branch_before;
    std::vector<int> disagree;  // discrepancy flags in the reply
    int codes;                  // how many code 3s the step records
    bool failure;               // else the search ends (the step before was the last)
  };
  const Case cases[] = {
      {"CRC not 0", bad_crc, 0, {}, TRIES, true},
      {"the all-zero number of a bus held low", RomNumber{}, 0, {}, 1, true},
      {"previous branch point 63", rom_of(0x28, 0x1234), 63, {}, 1, true},
      // The previous number 0x26 (bit 3 clear) came with a discrepancy at bit 3: this
      // step asked for the 1 branch there. A damaged discrepancy flag makes the adapter
      // follow the one device there, so the reply repeats the previous number. The step
      // before is made again; without the flag now, the previous number was the last.
      {"the 1 branch not taken", previous, 4, {}, 1, false},
      // 0x2F takes the branch at bit 3 but differs from 0x26 below it, at bit 0; the
      // step before, made again, does not find 0x26 either.
      {"below the branch off the previous path", rom_of(0x2F, 0x777), 4, {}, 1, true},
      // Numbers alike in their first 56 bits are alike: a branch in the CRC byte is damage.
      {"discrepancy late in the CRC byte (0xD0, bit 5 clear)", rom_of(0x28, 0x1234), 0, {61}, TRIES,
       true},
      {"discrepancy in the CRC byte", rom_of(0x28, 0x1234), 0, {56}, TRIES, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter.forget_rules();
    int steps = 0;
    adapter.handle([&](const Bytes& pending, std::uint32_t) -> std::optional<Bytes> {
      if (!is_search_block(pending)) return std::nullopt;
      if (steps++ == 0 && c.branch_before == 4) return search_reply(0xF0, previous, {3});
      return search_reply(0xF0, c.reply, c.disagree);
    });
    if (c.branch_before == 4) {
      ASSERT_EQ(search_first(PORT, 0, 0), 1);
      ASSERT_EQ(branch_point[PORT], 4);
    } else {
      steps = 1;
      current_rom[PORT] = previous;
      branch_point[PORT] = c.branch_before;
      search_done[PORT] = 0;
    }

    EXPECT_EQ(search_next(PORT, 0, 0), 0);
    EXPECT_EQ(drain_errors(), std::vector<ErrorCode>(static_cast<std::size_t>(c.codes), 3));
    EXPECT_EQ(search_failed[PORT], c.failure ? 1 : 0) << "a refused step is a failure, not the end";
    EXPECT_EQ(current_rom[PORT], previous);
    EXPECT_EQ(branch_point[PORT], 0);
    EXPECT_EQ(search_done[PORT], 0);
  }
}

TEST_F(SearchScripted, ShortReplyRecordsCode10AndRedetectsASilentAdapter) {
  const RomNumber device = rom_of(0x28, 0x99);
  for (std::size_t length : {std::size_t{16}, std::size_t{1}, std::size_t{0}}) {
    SCOPED_TRACE(length);
    adapter.forget_rules();
    adapter.answer_detection();
    Bytes reply = search_reply(0xF0, device);
    reply.resize(length);
    adapter.on(search_block(true, 0xF0, 0x04, Bytes(16, 0)), reply, 1);
    branch_point[PORT] = 0;
    adapter.clear();

    EXPECT_EQ(search_first(PORT, 0, 0), 0);
    EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{10});
    EXPECT_EQ(search_failed[PORT], 1);
    // Only an adapter that answered nothing is detected again; one whose reply lost
    // bytes is in the state the tables say (command mode after the search block).
    EXPECT_EQ(test_support::detections(adapter.bytes()), length == 0 ? 1 : 0);
    EXPECT_EQ(adapter_mode[PORT], MODE_COMMAND);
    EXPECT_EQ(branch_point[PORT], 0);
    EXPECT_EQ(search_done[PORT], 0);
  }
  // After re-detection the next search starts again with the switch to data mode.
  adapter.on(search_block(true, 0xF0, 0x04, Bytes(16, 0)), search_reply(0xF0, device), 1);
  EXPECT_EQ(search_first(PORT, 0, 0), 1);
  EXPECT_EQ(current_rom[PORT], device);
}

TEST_F(SearchScripted, FailedResetRecordsCode1AboveTheResetsCode) {
  // The search block goes out with the reset; on a bus without presence the adapter
  // answers it all the same (or not at all), and the reset's reply decides.
  const RomNumber device = rom_of(0x28, 0x99);
  const Bytes step = with_reset(search_block(true, 0xF0, 0x04, Bytes(16, 0)));
  struct Case {
    const char* name;
    Bytes reply;
    std::vector<ErrorCode> codes;
    int detections;  // only an adapter that answered nothing is detected again
  };
  const Case cases[] = {
      // bits 1-0 = 3: no presence
      {"block answered", with_reset(Bytes(17, 0xFF), 0xCF), {1, 2}, 0},
      {"bus shorted", with_reset(Bytes(17, 0x00), 0xCC), {1, 2}, 0},
      // Bytes lost: the step is made again, and that one is not answered at all.
      {"block lost, then a silent adapter", {0xCF}, {1, 10, 10}, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter.forget_rules();
    adapter.answer_detection();
    adapter.on(step, c.reply, 1);
    adapter.clear();
    branch_point[PORT] = 0;
    current_rom[PORT] = device;
    EXPECT_EQ(search_first(PORT, 1, 0), 0);
    EXPECT_EQ(drain_errors(), c.codes);
    EXPECT_EQ(branch_point[PORT], 0);
    EXPECT_EQ(search_failed[PORT], 1);
    EXPECT_EQ(search_done[PORT], 0);
    EXPECT_EQ(current_rom[PORT], device);
    const Bytes sent = adapter.bytes();
    ASSERT_GE(sent.size(), step.size());
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<long>(step.size())), step);
    EXPECT_EQ(test_support::detections(sent), c.detections);

    // Nothing of the block stays in force: the next step is the same exchange again.
    adapter.on(step, with_reset(search_reply(0xF0, device), 0xCD), 1);
    adapter.clear();
    EXPECT_EQ(search_first(PORT, 1, 0), 1);
    EXPECT_EQ(adapter.bytes(), step);
    EXPECT_EQ(current_rom[PORT], device);
    EXPECT_TRUE(drain_errors().empty());
  }
}

TEST_F(SearchScripted, ShortReplyAfterAGoodResetRecordsCode10) {
  const Bytes step = with_reset(search_block(true, 0xF0, 0x04, Bytes(16, 0)));
  Bytes reply = with_reset(search_reply(0xF0, rom_of(0x28, 0x99)), 0xCD);
  reply.resize(9);
  adapter.answer_detection();
  // Read-only, so made again: four tries in all, then the step fails.
  adapter.on(step, reply);
  adapter.clear();
  EXPECT_EQ(search_first(PORT, 1, 0), 0);
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>(4, 10));
  EXPECT_EQ(search_failed[PORT], 1);
  EXPECT_EQ(branch_point[PORT], 0);
  EXPECT_EQ(adapter.writes(), 4);
  EXPECT_EQ(test_support::detections(adapter.bytes()), 0);
  // Short once, then whole: the second try finds the device.
  const RomNumber device = rom_of(0x28, 0x99);
  adapter.forget_rules();
  int tries = 0;
  adapter.handle([&](const Bytes& pending, std::uint32_t) -> std::optional<Bytes> {
    if (pending != step) return std::nullopt;
    return tries++ == 0 ? reply : with_reset(search_reply(0xF0, device), 0xCD);
  });
  EXPECT_EQ(search_first(PORT, 1, 0), 1);
  EXPECT_EQ(tries, 2);
  EXPECT_EQ(current_rom[PORT], device);
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{10});
}

TEST_F(SearchScripted, FamilyZeroNumberIsSteppedOverInTheSameCall) {
  // Two devices that first differ at bit 3: 0x00... (family 0) on the 0 branch, 0x08...
  // on the 1 branch. The first step finds the family-0 number; the call goes on.
  const RomNumber zero_family = rom_of(0x00, 0x42);
  const RomNumber other = rom_of(0x08, 0x42);
  Bytes second(16, 0);
  second[0] = 0x80;  // the 1 branch at bit 3: map bit 7
  adapter.on(with_reset(search_block(true, 0xF0, 0x04, Bytes(16, 0))),
             with_reset(search_reply(0xF0, zero_family, {3}), 0xCD), 1);
  adapter.on(with_reset(search_block(true, 0xF0, 0x04, second)),
             with_reset(search_reply(0xF0, other), 0xCD), 1);
  ASSERT_EQ(search_first(PORT, 1, 0), 1);
  EXPECT_EQ(current_rom[PORT], other);
  EXPECT_EQ(search_done[PORT], 1);
  EXPECT_EQ(search_failed[PORT], 0);
  EXPECT_TRUE(drain_errors().empty());
  EXPECT_EQ(search_next(PORT, 1, 0), 0) << "the end of the search";
  EXPECT_EQ(search_failed[PORT], 0);
  EXPECT_EQ(current_rom[PORT], other);
}

TEST(Bitmap, SetsClearsAndReadsSingleBits) {
  struct Step {
    std::int16_t op, value;
    std::uint16_t bit;
    std::int16_t result;
    std::array<std::uint8_t, 3> after;
  };
  // One array, changed step by step.
  const Step steps[] = {
      {1, 5, 9, 1, {0x00, 0x02, 0x00}},   // any non-zero value sets
      {0, 0, 9, 1, {0x00, 0x02, 0x00}},   // reading returns the bit, changes nothing
      {7, 1, 8, 0, {0x00, 0x02, 0x00}},   // any op but 1 reads
      {1, 1, 0, 1, {0x01, 0x02, 0x00}},
      {1, 1, 23, 1, {0x01, 0x02, 0x80}},
      {0, 0, 23, 1, {0x01, 0x02, 0x80}},
      {1, 0, 9, 1, {0x01, 0x00, 0x80}},   // value 0 clears
      {0, 0, 9, 0, {0x01, 0x00, 0x80}},
  };
  std::array<std::uint8_t, 3> bytes{};
  for (const Step& s : steps) {
    SCOPED_TRACE(testing::Message() << "op " << s.op << " bit " << s.bit);
    EXPECT_EQ(bitmap_bit(s.op, s.value, s.bit, bytes.data()), s.result);
    EXPECT_EQ(bytes, s.after);
  }
}

TEST(RomNumber, CopiesBetweenBufferAndCurrentRomOfOnePort) {
  const RomNumber a = rom_of(0x10, 1), b = rom_of(0x20, 2);
  RomNumber buffer = a;
  rom_number(3, buffer, ROM_SET);
  buffer = b;
  rom_number(4, buffer, ROM_SET);
  EXPECT_EQ(current_rom[3], a);
  RomNumber out{};
  rom_number(3, out, ROM_GET);
  EXPECT_EQ(out, a);
  rom_number(4, out, ROM_GET);
  EXPECT_EQ(out, b) << "ports keep separate numbers";
}

TEST(SearchPrimeFamily, SetsFamilyStartState) {
  search_done[5] = 1;
  search_prime_family(5, 0x1F);
  EXPECT_EQ(current_rom[5], (RomNumber{0x1F, 0, 0, 0, 0, 0, 0, 0}));
  EXPECT_EQ(branch_point[5], 64);
  EXPECT_EQ(search_done[5], 0);
}

// ---- Against the simulated bus ----

class SearchOnBus : public ::testing::Test {
 protected:
  void start(const std::string& json) {
    std::string error;
    sim::Options options;
    options.timing = sim::Timing::fast;
    sim = sim::Simulator::start(json, options, error);
    ASSERT_TRUE(sim) << error;
    ASSERT_EQ(port_attach(PORT, sim->slave_path().c_str()), 1);
    drain_errors();
  }
  void TearDown() override {
    port_detach(PORT);
    drain_errors();
  }
  // One whole search: every number found, in order.
  std::vector<RomNumber> one_pass(std::int16_t alarm_only = 0) {
    std::vector<RomNumber> found;
    for (auto ok = search_first(PORT, 1, alarm_only); ok && found.size() < 1000;
         ok = search_next(PORT, 1, alarm_only)) {
      RomNumber rom{};
      rom_number(PORT, rom, ROM_GET);
      found.push_back(rom);
    }
    return found;
  }

  std::unique_ptr<sim::Simulator> sim;
};

TEST_F(SearchOnBus, FindsEveryDeviceOnceInSearchOrderPassAfterPass) {
  const std::vector<RomNumber> crowded = test_support::crowded_bus();
  ASSERT_EQ(std::set<RomNumber>(crowded.begin(), crowded.end()).size(), 100u);
  struct Case {
    const char* name;
    std::vector<RomNumber> roms;
  };
  const Case cases[] = {
      {"one device", {rom_of(0x28, 0x0102030405)}},
      {"two differing at bit 5", {rom_of(0x30, 0x42), rom_of(0x10, 0x42)}},
      {"same family, serials differing in the last bit",
       {rom_of(0x10, 0x800000000001), rom_of(0x10, 0x800000000000)}},
      {"100 devices with shared prefixes", crowded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(test_support::plain_bus_json(c.roms));
    const std::vector<RomNumber> expected = test_support::in_search_order(c.roms);
    for (int pass = 1; pass <= 3; ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(one_pass(), expected);
      EXPECT_EQ(branch_point[PORT], 0) << "the search ends idle";
      EXPECT_EQ(search_done[PORT], 0);
      EXPECT_FALSE(error_pending());
    }
    port_detach(PORT);
    sim.reset();
  }
}

TEST_F(SearchOnBus, FamilyZeroDeviceIsSteppedOverAndTheRestAreFound) {
  const RomNumber zero_low = rom_of(0x00, 0x000000000042);
  const RomNumber zero_high = rom_of(0x00, 0xFFFFFFFFFF42);
  const RomNumber a = rom_of(0x28, 0x0102030405);
  const RomNumber b = rom_of(0x10, 0x42);
  struct Case {
    const char* name;
    std::vector<RomNumber> roms;
  };
  const Case cases[] = {
      {"only a family-0 device", {zero_low}},
      {"family 0 among two others", {a, zero_low, b}},
      {"two family-0 devices, one of them last in search order", {zero_high, a, zero_low, b}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(test_support::plain_bus_json(c.roms));
    std::vector<RomNumber> expected;
    for (const RomNumber& rom : test_support::in_search_order(c.roms))
      if (rom[0] != 0) expected.push_back(rom);
    for (int pass = 1; pass <= 2; ++pass) {
      SCOPED_TRACE(pass);
      EXPECT_EQ(one_pass(), expected);
      EXPECT_EQ(search_failed[PORT], 0) << "the pass ended, it did not fail";
      EXPECT_FALSE(error_pending());
    }
    port_detach(PORT);
    sim.reset();
  }
}

TEST_F(SearchOnBus, EmptyBusRecordsCode1AboveTheResetCodePassAfterPass) {
  start(R"({"devices": []})");
  // The search block goes out with every reset; on an empty bus it changes nothing, so
  // each pass fails the same way and nothing else is recorded.
  for (int pass = 1; pass <= 3; ++pass) {
    SCOPED_TRACE(pass);
    branch_point[PORT] = 17;
    EXPECT_EQ(search_first(PORT, 1, 0), 0);
    EXPECT_EQ(drain_errors(), (std::vector<ErrorCode>{1, 2}));
    EXPECT_EQ(branch_point[PORT], 0);
    EXPECT_EQ(search_done[PORT], 0);
  }
}

TEST_F(SearchOnBus, OneDeviceEndsAfterOneStepAndIsFoundAgainAfterTheEnd) {
  const RomNumber only = rom_of(0x26, 0xABCDEF);
  start(test_support::plain_bus_json({only}));
  ASSERT_EQ(search_first(PORT, 1, 0), 1);
  EXPECT_EQ(current_rom[PORT], only);
  EXPECT_EQ(search_done[PORT], 1);
  const auto received = sim->counters().received;
  EXPECT_EQ(search_next(PORT, 1, 0), 0);
  EXPECT_EQ(sim->counters().received, received) << "the end of a search sends nothing";
  EXPECT_FALSE(error_pending());
  ASSERT_EQ(search_next(PORT, 1, 0), 1);
  EXPECT_EQ(current_rom[PORT], only);
}

TEST_F(SearchOnBus, TwoDevicesDifferingAtBit5) {
  const RomNumber low = rom_of(0x10, 0x42), high = rom_of(0x30, 0x42);
  start(test_support::plain_bus_json({high, low}));
  ASSERT_EQ(search_first(PORT, 1, 0), 1);
  EXPECT_EQ(current_rom[PORT], low);
  EXPECT_EQ(branch_point[PORT], 6);
  ASSERT_EQ(search_next(PORT, 1, 0), 1);
  EXPECT_EQ(current_rom[PORT], high);
  EXPECT_EQ(search_done[PORT], 1);
  EXPECT_EQ(search_next(PORT, 1, 0), 0);
  EXPECT_FALSE(error_pending());
}

TEST_F(SearchOnBus, AlarmSearchFindsOnlyDevicesInAlarm) {
  std::vector<test_support::PlainDevice> devices;
  std::vector<RomNumber> alarming;
  const std::vector<RomNumber> crowded = test_support::crowded_bus();
  for (std::size_t i = 0; i < crowded.size(); ++i) {
    const bool alarm = i % 7 == 3;
    devices.push_back({crowded[i], alarm});
    if (alarm) alarming.push_back(crowded[i]);
  }
  start(test_support::plain_bus_json(devices));
  EXPECT_EQ(one_pass(1), test_support::in_search_order(alarming));
  EXPECT_FALSE(error_pending());
  EXPECT_EQ(one_pass(0).size(), crowded.size()) << "the normal search still finds all";
}

TEST_F(SearchOnBus, AlarmSearchWithNobodyInAlarmIsRefused) {
  start(test_support::plain_bus_json({rom_of(0x10, 1), rom_of(0x28, 2)}));
  // Nobody answers the search: the path reads all ones, whose CRC is wrong.
  EXPECT_EQ(search_first(PORT, 1, 1), 0);
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{3});
  EXPECT_EQ(branch_point[PORT], 0);
}

TEST_F(SearchOnBus, PrimedSearchStartsAtTheFamily) {
  const std::vector<RomNumber> crowded = test_support::crowded_bus();
  start(test_support::plain_bus_json(crowded));
  const std::vector<RomNumber> order = test_support::in_search_order(crowded);
  for (std::uint8_t family : {0x01, 0x81, 0x50, 0x28}) {
    SCOPED_TRACE(int{family});
    const auto first = std::find_if(order.begin(), order.end(),
                                    [&](const RomNumber& r) { return r[0] == family; });
    search_prime_family(PORT, family);
    ASSERT_EQ(search_next(PORT, 1, 0), 1);
    EXPECT_EQ(current_rom[PORT], *first);
    // The search goes on from there in order.
    ASSERT_EQ(search_next(PORT, 1, 0), 1);
    EXPECT_EQ(current_rom[PORT], *(first + 1));
  }
}

TEST_F(SearchOnBus, CollectFamilyKeepsItsLimitAndEndsIdle) {
  // Families 0x10 (two devices), 0x28 (three), 0x26 (one), in mixed search order.
  const std::vector<RomNumber> roms = {rom_of(0x10, 7),   rom_of(0x28, 1), rom_of(0x26, 3),
                                       rom_of(0x28, 0x80), rom_of(0x10, 9), rom_of(0x28, 5)};
  start(test_support::plain_bus_json(roms));
  const std::vector<RomNumber> order = test_support::in_search_order(roms);
  const auto members = [&](std::uint8_t family) {
    std::vector<RomNumber> out;
    for (const RomNumber& r : order)
      if (r[0] == family) out.push_back(r);
    return out;
  };
  struct Case {
    const char* name;
    std::uint8_t family;
    std::int16_t max;
    std::int16_t count;
  };
  const Case cases[] = {
      {"all two of a family, room to spare", 0x10, 8, 2},
      {"max 1 makes one step, which reaches the family", 0x28, 1, 1},
      {"max 1 for an absent family", 0x05, 1, 0},
      {"at most max - 1", 0x28, 3, 2},
      {"max - 1 equal to the family's size", 0x28, 4, 3},
      {"absent family", 0x05, 8, 0},
      {"max 0: nothing to store into", 0x10, 0, 0},
  };
  const RomNumber sentinel{0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE, 0xEE};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<RomNumber> output(static_cast<std::size_t>(c.max) + 1, sentinel);
    EXPECT_EQ(collect_family(PORT, output.data(), c.family, c.max), c.count);
    const std::vector<RomNumber> family = members(c.family);
    for (std::int16_t i = 0; i < c.count; ++i) EXPECT_EQ(output[i], family[i]) << i;
    EXPECT_EQ(output[c.max], sentinel) << "nothing stored beyond max numbers";
    EXPECT_EQ(search_failed[PORT], 0) << "a whole list";
    if (c.max > 1 && c.count < c.max - 1) {
      EXPECT_EQ(branch_point[PORT], 0) << "ran to the end of the bus, idle";
      EXPECT_EQ(search_done[PORT], 0);
    }
    drain_errors();
  }
}

TEST_F(SearchOnBus, DeviceThatLeavesIsNotFoundAndOneThatReturnsIs) {
  const std::vector<RomNumber> roms = {rom_of(0x10, 1), rom_of(0x10, 2), rom_of(0x28, 3)};
  start(test_support::plain_bus_json(roms));
  const std::vector<RomNumber> order = test_support::in_search_order(roms);
  ASSERT_EQ(one_pass(), order);
  {
    auto hold = sim->lock();
    sim->find(order[1])->set_present(false);
  }
  EXPECT_EQ(one_pass(), (std::vector<RomNumber>{order[0], order[2]}));
  {
    auto hold = sim->lock();
    sim->find(order[1])->set_present(true);
  }
  EXPECT_EQ(one_pass(), order);
}

}  // namespace

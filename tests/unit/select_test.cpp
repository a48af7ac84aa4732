// Selecting and verifying one device: against the simulated bus for behaviour (both
// sides: the library's result and the chip's state), against the scripted adapter for
// echoes that a healthy bus does not produce.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/adapter.h"
#include "net/search.h"
#include "net/select.h"
#include "sim/simulator.h"
#include "support/attached_adapter.h"
#include "support/pty_peer.h"
#include "support/roms.h"
#include "support/scripted_adapter.h"
#include "util/error.h"

namespace {

using test_support::drain_errors;
using test_support::rom_of;
using Bytes = std::vector<std::uint8_t>;

constexpr PortNumber PORT = 0;

void expect_normal_speed() {
  EXPECT_EQ(adapter_speed[PORT], SPEED_NORMAL);
  EXPECT_EQ(adapter_baud[PORT], BAUD_9600);
}

class SelectOnBus : public ::testing::Test {
 protected:
  void start(const std::vector<test_support::PlainDevice>& devices) {
    std::string error;
    sim::Options options;
    options.timing = sim::Timing::fast;
    sim = sim::Simulator::start(test_support::plain_bus_json(devices), options, error);
    ASSERT_TRUE(sim) << error;
    ASSERT_EQ(port_attach(PORT, sim->slave_path().c_str()), 1);
    drain_errors();
  }
  void TearDown() override {
    port_detach(PORT);
    drain_errors();
  }
  bool chip_selected(const RomNumber& rom) {
    auto hold = sim->lock();
    return sim->find(rom)->selected();
  }

  std::unique_ptr<sim::Simulator> sim;
};

// The crowded bus, every seventh device in alarm; the overdrive-capable ones are the
// devices of family 0x28.
std::vector<test_support::PlainDevice> crowded_devices() {
  std::vector<test_support::PlainDevice> devices;
  const std::vector<RomNumber> roms = test_support::crowded_bus();
  for (std::size_t i = 0; i < roms.size(); ++i)
    devices.push_back({roms[i], i % 7 == 3, roms[i][0] == 0x28});
  return devices;
}

TEST_F(SelectOnBus, SelectsTheNamedDeviceOnly) {
  const auto devices = crowded_devices();
  start(devices);
  for (std::size_t i : {0u, 37u, 99u}) {
    SCOPED_TRACE(i);
    current_rom[PORT] = devices[i].rom;
    EXPECT_EQ(device_select(PORT), 1);
    EXPECT_TRUE(drain_errors().empty());
    EXPECT_TRUE(chip_selected(devices[i].rom));
    EXPECT_FALSE(chip_selected(devices[(i + 1) % devices.size()].rom));
  }
}

TEST_F(SelectOnBus, SelectOnEmptyBusRecordsCode1AboveTheResetCode) {
  start({});
  current_rom[PORT] = rom_of(0x10, 1);
  EXPECT_EQ(device_select(PORT), 0);
  EXPECT_EQ(drain_errors(), (std::vector<ErrorCode>{1, 2}));
}

TEST_F(SelectOnBus, ConfirmFollowsTheDevicesOwnPath) {
  const auto devices = crowded_devices();
  start(devices);
  const RomNumber in_alarm = devices[3].rom;  // i % 7 == 3
  const RomNumber quiet = devices[4].rom;
  // Same family and serial as a present device but for the last serial bit: it shares
  // the first 47 bits of its path with that device.
  const RomNumber near_miss = rom_of(devices[0].rom[0], 0x5A5A5A5A0000ULL | 0x800000000000ULL);
  struct Case {
    const char* name;
    RomNumber target;
    std::int16_t alarm_only;
    std::int16_t result;
  };
  const Case cases[] = {
      {"present, sharing prefixes with others", quiet, 0, 1},
      {"present and in alarm, alarm search", in_alarm, 1, 1},
      {"present and in alarm, normal search", in_alarm, 0, 1},
      {"present but not in alarm, alarm search", quiet, 1, 0},
      {"absent, family of no device", rom_of(0x3A, 0x1234), 0, 0},
      {"absent, sharing a long prefix with a present device", near_miss, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current_rom[PORT] = c.target;
    EXPECT_EQ(device_confirm(PORT, c.alarm_only), c.result);
    EXPECT_TRUE(drain_errors().empty()) << "an answer, not a failure";
    if (c.result) {
      EXPECT_TRUE(chip_selected(c.target)) << "a finished verify selects";
    }
  }
}

TEST_F(SelectOnBus, ConfirmMissesADeviceThatLeft) {
  const auto devices = crowded_devices();
  start(devices);
  current_rom[PORT] = devices[10].rom;
  ASSERT_EQ(device_confirm(PORT, 0), 1);
  {
    auto hold = sim->lock();
    sim->find(devices[10].rom)->set_present(false);
  }
  EXPECT_EQ(device_confirm(PORT, 0), 0);
  EXPECT_TRUE(drain_errors().empty());
}

TEST_F(SelectOnBus, ConfirmOnEmptyBusRecordsCode12AboveTheBlockCodes) {
  start({});
  current_rom[PORT] = rom_of(0x10, 1);
  EXPECT_EQ(device_confirm(PORT, 0), 0);
  EXPECT_EQ(drain_errors(), (std::vector<ErrorCode>{12, 1, 2}));
}

TEST_F(SelectOnBus, OverdriveSelectionRunsPortAndDeviceAtOverdrive) {
  const auto devices = crowded_devices();
  start(devices);
  RomNumber fast{};
  for (const auto& d : devices)
    if (d.overdrive) fast = d.rom;
  for (int round = 0; round < 2; ++round) {  // the second starts from overdrive
    SCOPED_TRACE(round);
    current_rom[PORT] = fast;
    ASSERT_EQ(device_select_overdrive(PORT), 1);
    EXPECT_TRUE(drain_errors().empty());
    EXPECT_EQ(adapter_speed[PORT], SPEED_OVERDRIVE);
    EXPECT_EQ(adapter_baud[PORT], BAUD_115200);
    auto hold = sim->lock();
    EXPECT_EQ(sim->adapter().bit_rate(), 115200);
    EXPECT_EQ(sim->find(fast)->speed(), sim::Speed::overdrive);
    EXPECT_TRUE(sim->find(fast)->selected());
  }
  // A failure from overdrive: the bus has gone quiet.
  {
    auto hold = sim->lock();
    for (const auto& d : devices) sim->find(d.rom)->set_present(false);
  }
  EXPECT_EQ(device_select_overdrive(PORT), 0);
  EXPECT_EQ(drain_errors().front(), 1);
  expect_normal_speed();
  auto hold = sim->lock();
  EXPECT_EQ(sim->adapter().bit_rate(), 9600);
}

// ---- Echoes only a faulty bus gives, against the scripted adapter ----

class SelectScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter.answer_detection();
    ASSERT_EQ(port_attach(PORT, peer.slave_path().c_str()), 1);
    drain_errors();
    current_rom[PORT] = target;
  }
  void TearDown() override {
    port_detach(PORT);
    drain_errors();
  }
  // The reset leads every selection's exchange.
  Bytes match_block() const {
    Bytes block{0xC5, 0xE1, 0x55};
    block.insert(block.end(), target.begin(), target.end());
    return block;
  }
  Bytes echo() const {
    Bytes reply{0xCD, 0x55};
    reply.insert(reply.end(), target.begin(), target.end());
    return reply;
  }

  const RomNumber target = rom_of(0x10, 0x0123456789);
  test_support::PtyPeer peer;
  test_support::ScriptedAdapter adapter{peer};
};

TEST_F(SelectScripted, SelectChecksTheEchoOfNumberAndCommand) {
  struct Case {
    const char* name;
    std::size_t position;  // reply byte to change (0: the reset, 1: the command), or none
    std::size_t reply_length;
    std::int16_t result;
    std::vector<ErrorCode> codes;
  };
  const Case cases[] = {
      {"intact echo", 99, 10, 1, {}},
      {"a number byte echoed differently", 5, 10, 0, {}},
      {"the last number byte echoed differently", 9, 10, 0, {}},
      {"the command echoed differently", 1, 10, 0, {17}},
      {"a short reply", 99, 9, 0, {12, 10}},
      {"no presence", 0, 10, 0, {1, 2}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = echo();
    if (c.position < reply.size()) reply[c.position] ^= 0x02;
    reply.resize(c.reply_length);
    adapter.forget_rules();
    adapter.answer_detection();
    adapter.on(match_block(), reply, 1);
    adapter.clear();
    EXPECT_EQ(device_select(PORT), c.result);
    EXPECT_EQ(drain_errors(), c.codes);
    Bytes sent = adapter.bytes();
    if (!sent.empty() && sent.front() == 0xE3) sent.erase(sent.begin());  // from data mode
    ASSERT_GE(sent.size(), match_block().size());
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + 11), match_block()) << "one exchange";
  }
}

TEST_F(SelectScripted, SelectionWithAPoweredByteJudgesSelectionThenByte) {
  // Reset, match and number, then the pull-up duration and eight bit slots for 0x44
  // (bits 0-7: 0 0 1 0 0 0 1 0), the last one arming the pull-up: one exchange.
  Bytes sent_exchange = match_block();
  sent_exchange.insert(sent_exchange.end(), {0xE3, 0x3F, 0x85, 0x85, 0x95, 0x85, 0x85, 0x85, 0x95, 0x87});
  Bytes good = echo();
  good.insert(good.end(), {0x3E, 0x84, 0x84, 0x85, 0x84, 0x84, 0x84, 0x85, 0x84});
  struct Case {
    const char* name;
    std::size_t position;  // reply byte to change, or none
    std::uint8_t flip;
    std::int16_t result;
    std::vector<ErrorCode> codes;
    std::int16_t level_after;
    bool pull_up_ended;    // an F1 went out after the exchange
  };
  const Case cases[] = {
      {"selected, byte read back", 99, 0, SELECT_DONE, {}, LEVEL_STRONG_PULLUP, false},
      // The byte went out to nobody and armed the pull-up: it is ended at once.
      {"number echoed differently", 5, 0x10, SELECT_NOT_SELECTED, {}, LEVEL_NORMAL, true},
      {"no presence", 0, 0x02, SELECT_NOT_SELECTED, {1, 2}, LEVEL_NORMAL, false},
      {"a slot read back differently", 13, 0x01, SELECT_BYTE_FAILED, {}, LEVEL_STRONG_PULLUP,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = good;
    if (c.position < reply.size()) reply[c.position] ^= c.flip;
    adapter.forget_rules();
    adapter.answer_detection();
    adapter.on(sent_exchange, reply, 1);
    adapter.on({0xF1}, {0xEC});  // the pull-up ended
    adapter_level[PORT] = LEVEL_NORMAL;
    adapter.clear();
    EXPECT_EQ(device_select_powered_byte(PORT, 0x44), c.result);
    EXPECT_EQ(drain_errors(), c.codes);
    Bytes sent = adapter.bytes();
    if (!sent.empty() && sent.front() == 0xE3) sent.erase(sent.begin());  // from data mode
    ASSERT_GE(sent.size(), sent_exchange.size());
    EXPECT_EQ(Bytes(sent.begin(), sent.begin() + static_cast<long>(sent_exchange.size())),
              sent_exchange);
    const bool ended = sent.size() > sent_exchange.size() && sent[sent_exchange.size()] == 0xF1;
    EXPECT_EQ(ended, c.pull_up_ended);
    // After a failed byte the adapter was re-detected; the level is not judged there.
    if (c.result != SELECT_BYTE_FAILED) {
      EXPECT_EQ(adapter_level[PORT], c.level_after);
    }
  }

  // A reply byte lost: the adapter took the byte and may hold the pull-up armed, which
  // no table shows, so it is re-detected before anything else goes out.
  Bytes shortened = good;
  shortened.pop_back();
  adapter.forget_rules();
  adapter.answer_detection();
  adapter.on(sent_exchange, shortened, 1);
  adapter_level[PORT] = LEVEL_NORMAL;
  adapter.clear();
  EXPECT_EQ(device_select_powered_byte(PORT, 0x44), SELECT_NOT_SELECTED);
  EXPECT_EQ(drain_errors(), (std::vector<ErrorCode>{ERROR_BLOCK_FAILED, ERROR_READ_COM}));
  EXPECT_EQ(test_support::detections(adapter.bytes()), 1);
  EXPECT_EQ(adapter_level[PORT], LEVEL_NORMAL);
  adapter_level[PORT] = LEVEL_NORMAL;
}

TEST_F(SelectScripted, FailedOverdriveSelectionLeavesThePortAtNormalSpeed) {
  const Bytes number(target.begin(), target.end());
  Bytes match_number(9, 0xE1);
  std::copy(number.begin(), number.end(), match_number.begin() + 1);
  Bytes wrong = number;
  wrong[7] ^= 0x80;
  Bytes short_reply = number;
  short_reply.pop_back();
  struct Case {
    const char* name;
    Bytes reset_reply;
    std::optional<Bytes> match_reply, number_reply;
    std::vector<ErrorCode> codes;
    std::uint8_t rate_read_back = 0x06;  // what the adapter says after the change
  };
  const Case cases[] = {
      // No presence: the adapter answers the match byte all the same.
      {"reset fails", Bytes{0xCF}, Bytes{0x69}, std::nullopt, {1, 2}},
      {"reply short after the reset", Bytes{0xCD}, std::nullopt, std::nullopt, {15, 10}},
      {"0x69 not echoed", Bytes{0xCD}, Bytes{0x68}, std::nullopt, {15}},
      {"number echoed differently", Bytes{0xCD}, Bytes{0x69}, wrong, {17}},
      {"number block short", Bytes{0xCD}, Bytes{0x69}, short_reply, {12, 10}},
      // The number would be echoed intact at normal speed too: only the failed speed
      // change tells that the device was not reached at overdrive.
      {"adapter refuses 115200 bit/s", Bytes{0xCD}, Bytes{0x69}, number, {6}, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    adapter.forget_rules();
    adapter.answer_detection();
    // The accelerator-off byte of a speed change goes out without a flush or a reply,
    // and the pty may report the next exchange's flush ahead of it: it may lead the
    // pending bytes of that exchange.
    adapter.handle([&](const Bytes& pending, std::uint32_t rate) -> std::optional<Bytes> {
      Bytes body = pending;
      while (!body.empty() && (body.front() == 0xA5 || body.front() == 0xA9))
        body.erase(body.begin());
      if (body.empty()) return Bytes{};
      // The reset and the overdrive match go out together.
      if (!body.empty() && body.front() == 0xE3) body.erase(body.begin());
      if (body == Bytes{0xC5, 0xE1, 0x69}) {
        Bytes reply = c.reset_reply;
        if (c.match_reply) reply.insert(reply.end(), c.match_reply->begin(), c.match_reply->end());
        return reply;
      }
      if (body == Bytes{0xE3, 0x77} || body == Bytes{0x77}) return Bytes{};
      if (body == Bytes{0xE3, 0x71} || body == Bytes{0x71}) return Bytes{};
      if (body == Bytes{0x0F})  // the bit rate read back
        return Bytes{static_cast<std::uint8_t>(rate == 115200 ? c.rate_read_back : 0x00)};
      if (body == match_number && c.number_reply) return *c.number_reply;
      return std::nullopt;
    });
    EXPECT_EQ(device_select_overdrive(PORT), 0);
    EXPECT_EQ(drain_errors(), c.codes);
    expect_normal_speed();
    EXPECT_EQ(peer.line_rate(), 9600u);
  }
}

TEST_F(SelectScripted, ConfirmNeedsEightAgreeingPositionsBeforeAnyoneDropsOut) {
  // Read-back triplets crafted bit by bit: "agree" reads the target's bit and its
  // complement; "other" reads the other value as every device's; "held low" reads
  // 0, 0; "nobody" reads 1, 1.
  enum Slot { agree, other, held_low, nobody };
  struct Case {
    const char* name;
    int agreeing;  // leading triplets that agree
    Slot next;     // the triplet after them
    Slot rest;     // the triplets after that
    std::int16_t result;
  };
  const Case cases[] = {
      {"7 agreeing, then the bus held low", 7, held_low, held_low, 0},
      {"8 agreeing, then the bus held low", 8, held_low, held_low, 1},
      {"7 agreeing, one of the other value, then held low", 7, other, held_low, 0},
      {"all 64 agreeing", 64, agree, agree, 1},
      {"20 agreeing, then nobody answers", 20, nobody, nobody, 0},
      {"nobody from the start", 0, nobody, nobody, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply(25, 0);
    reply[0] = 0xF0;
    for (int i = 0; i < 64; ++i) {
      const bool r = test_support::rom_bit(target, i);
      const Slot slot = i < c.agreeing ? agree : i == c.agreeing ? c.next : c.rest;
      const bool a = slot == nobody || (slot == agree && r) || (slot == other && !r);
      const bool b = slot == nobody || (slot == agree && !r) || (slot == other && r);
      const bool written = r;
      const bool bits[3] = {a, b, written};
      for (int k = 0; k < 3; ++k)
        if (bits[k])
          reply[1 + (3 * i + k) / 8] |= static_cast<std::uint8_t>(1u << ((3 * i + k) % 8));
    }
    adapter.handle([&](const Bytes& pending, std::uint32_t) -> std::optional<Bytes> {
      // The reset leads the verify block: C5, E1, then the block (after E3 from data mode).
      const std::size_t at = !pending.empty() && pending[0] == 0xE3 ? 1 : 0;
      if (pending.size() < at + 27 || pending[at] != 0xC5 || pending[at + 2] != 0xF0)
        return std::nullopt;
      Bytes joined{0xCD};
      joined.insert(joined.end(), reply.begin(), reply.end());
      return joined;
    });
    EXPECT_EQ(device_confirm(PORT, 0), c.result);
    EXPECT_TRUE(drain_errors().empty());
  }
}

}  // namespace

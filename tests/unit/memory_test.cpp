// The memory routines against the simulated scratchpad EEPROM and EPROMs (the chips'
// memory checked after each write), and against the scripted adapter where a healthy
// chip cannot produce the fault.

#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "link/adapter.h"
#include "link/bus.h"
#include "net/memory.h"
#include "net/search.h"
#include "serial/timer.h"
#include "sim/chips/eeprom.h"
#include "sim/chips/eprom.h"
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

const RomNumber EEPROM = rom_of(0x23, 0x2301);
const RomNumber EPROM_CRC8 = rom_of(0x09, 0x0901);
const RomNumber EPROM_CRC16 = rom_of(0x0B, 0x0B01);

std::string memory_bus(bool program_voltage) {
  return std::string(R"({"adapter": {"program_voltage": )") +
         (program_voltage ? "true" : "false") + R"(}, "devices": [)" + R"({"rom": ")" +
         test_support::rom_text(EEPROM) + R"("}, {"rom": ")" + test_support::rom_text(EPROM_CRC8) +
         R"("}, {"rom": ")" + test_support::rom_text(EPROM_CRC16) + R"("}]})";
}

class MemoryOnBus : public ::testing::Test {
 protected:
  void start(bool program_voltage = true) {
    port_detach(PORT);
    sim.reset();
    std::string error;
    sim::Options options;
    options.timing = sim::Timing::fast;
    sim = sim::Simulator::start(memory_bus(program_voltage), options, error);
    ASSERT_TRUE(sim) << error;
    ASSERT_EQ(port_attach(PORT, sim->slave_path().c_str()), 1);
    drain_errors();
  }
  void TearDown() override {
    port_detach(PORT);
    drain_errors();
  }
  template <class Chip>
  Chip& chip(const RomNumber& rom) {
    return *sim->find<Chip>(rom);
  }

  std::unique_ptr<sim::Simulator> sim;
};

Bytes pattern(std::size_t length, std::uint8_t seed) {
  Bytes data(length);
  for (std::size_t i = 0; i < length; ++i) data[i] = static_cast<std::uint8_t>(seed + 37 * i);
  return data;
}

TEST_F(MemoryOnBus, ScratchpadWrittenVerifiedAndCopiedToItsPage) {
  start();
  struct Case {
    std::uint16_t page, length;
    std::uint16_t address;  // where the chip's scratchpad says it is
  };
  const Case cases[] = {
      {3, 8, 0x60},    // TA1 0x60, TA2 0x00
      {8, 32, 0x100},  // TA1 0x00, TA2 0x01, E/S 0x1F
      {15, 1, 0x1E0},
  };
  current_rom[PORT] = EEPROM;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.page);
    const Bytes data = pattern(c.length, static_cast<std::uint8_t>(c.page));
    ASSERT_EQ(scratchpad_write_verify(PORT, data.data(), c.page, c.length), 1);
    EXPECT_TRUE(drain_errors().empty());
    {
      auto hold = sim->lock();
      EXPECT_EQ(chip<sim::Eeprom>(EEPROM).scratch_address(), c.address);
      EXPECT_EQ(chip<sim::Eeprom>(EEPROM).scratch_es(), c.length - 1);
    }
    ASSERT_EQ(scratchpad_copy(PORT, c.page, c.length), 1);
    EXPECT_TRUE(drain_errors().empty());
    timer_delay(10);  // the copy takes 5 ms; the routine does not wait for it
    ASSERT_EQ(bus_reset(PORT), 1);
    auto hold = sim->lock();
    for (std::uint16_t i = 0; i < c.length; ++i)
      EXPECT_EQ(chip<sim::Eeprom>(EEPROM).byte_at(c.address + i), data[i]) << i;
  }
}

TEST_F(MemoryOnBus, ScratchpadRefusalsHaveTheirCodes) {
  start();
  current_rom[PORT] = EEPROM;
  const Bytes data = pattern(SCRATCHPAD_DATA_MAX + 1, 1);
  // 33 bytes from the start of a page: the chip keeps 32, so E/S reads back 0x1F.
  EXPECT_EQ(scratchpad_write_verify(PORT, data.data(), 2, 33), 0);
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{18});
  // More than one block carries is refused before anything is sent.
  const auto received = sim->counters().received;
  EXPECT_EQ(scratchpad_write_verify(PORT, data.data(), 2, SCRATCHPAD_DATA_MAX + 1), 0);
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{11});
  EXPECT_EQ(sim->counters().received, received);
  // A copy whose authorization does not match the scratchpad is not done: the last
  // byte reads 1s instead of the copy's 0s.
  ASSERT_EQ(scratchpad_write_verify(PORT, data.data(), 4, 8), 1);
  EXPECT_EQ(scratchpad_copy(PORT, 4, 9), 0);
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{18});
  timer_delay(10);
  ASSERT_EQ(bus_reset(PORT), 1);
  auto hold = sim->lock();
  EXPECT_EQ(chip<sim::Eeprom>(EEPROM).byte_at(4 * 32), 0xFF) << "memory unchanged";
}

TEST_F(MemoryOnBus, EpromRunProgramsEachByteWithItsCrcRule) {
  start();
  struct Case {
    const char* name;
    RomNumber rom;
    std::int16_t crc16;
    std::uint16_t first_address;
  };
  // Runs that cross a 256-byte boundary: the CRC16 of later bytes is seeded with the
  // whole address, the CRC8 with its low byte.
  const Case cases[] = {
      {"CRC8 replies", EPROM_CRC8, 0, 0x7D},
      {"CRC16 replies", EPROM_CRC16, 1, 0x1FE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    current_rom[PORT] = c.rom;
    const Bytes data = {0x5A, 0x00, 0xC3};
    for (std::size_t i = 0; i < data.size(); ++i) {
      const auto address = static_cast<std::uint16_t>(c.first_address + i);
      EXPECT_EQ(eprom_burn_byte(PORT, data[i], address, 0x0F, c.crc16, i == 0), data[i]) << i;
      EXPECT_TRUE(drain_errors().empty());
    }
    auto hold = sim->lock();
    for (std::size_t i = 0; i < data.size(); ++i)
      EXPECT_EQ(chip<sim::Eprom>(c.rom).byte_at(c.first_address + i), data[i]) << i;
    EXPECT_EQ(chip<sim::Eprom>(c.rom).pulses_seen(), 3);
  }
}

TEST_F(MemoryOnBus, EpromReturnsWhatTheCellHoldsAfterProgramming) {
  start();
  {
    auto hold = sim->lock();
    chip<sim::Eprom>(EPROM_CRC8).load(0x20, 0xF0);
  }
  current_rom[PORT] = EPROM_CRC8;
  // Programming only clears bits: 0xF0 AND 0x0F.
  EXPECT_EQ(eprom_burn_byte(PORT, 0x0F, 0x20, 0x0F, 0, 1), 0x00);
  EXPECT_TRUE(drain_errors().empty());
}

TEST_F(MemoryOnBus, EpromFailuresHaveTheirCodes) {
  struct Case {
    const char* name;
    bool program_voltage;
    RomNumber rom;
    std::int16_t crc16;
    std::vector<ErrorCode> codes;
  };
  const Case cases[] = {
      {"CRC16 expected from a CRC8 chip", true, EPROM_CRC8, 1, {22}},
      {"no program voltage", false, EPROM_CRC8, 0, {13}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    start(c.program_voltage);
    current_rom[PORT] = c.rom;
    EXPECT_EQ(eprom_burn_byte(PORT, 0x12, 0x05, 0x0F, c.crc16, 1), -1);
    EXPECT_EQ(drain_errors(), c.codes);
    auto hold = sim->lock();
    EXPECT_EQ(chip<sim::Eprom>(c.rom).byte_at(0x05), 0xFF) << "nothing programmed";
  }
}

TEST_F(MemoryOnBus, EpromOnEmptyBusIsNotSelected) {
  std::string error;
  sim::Options options;
  sim = sim::Simulator::start(R"({"devices": []})", options, error);
  ASSERT_TRUE(sim) << error;
  ASSERT_EQ(port_attach(PORT, sim->slave_path().c_str()), 1);
  current_rom[PORT] = EPROM_CRC8;
  EXPECT_EQ(eprom_burn_byte(PORT, 0x12, 0x05, 0x0F, 0, 1), -1);
  EXPECT_EQ(drain_errors(), (std::vector<ErrorCode>{4, 1, 2}));
}

// ---- Exact bytes and faults a healthy chip does not produce ----

class MemoryScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    adapter.answer_detection();
    ASSERT_EQ(port_attach(PORT, peer.slave_path().c_str()), 1);
    drain_errors();
    current_rom[PORT] = target;
    adapter.clear();
  }
  void TearDown() override {
    port_detach(PORT);
    drain_errors();
  }
  Bytes header(std::uint8_t command) const {
    Bytes block(10, 0x55);
    std::copy(target.begin(), target.end(), block.begin() + 1);
    block[9] = command;
    return block;
  }
  // A block as the adapter receives it: data mode first, 0xE3 doubled.
  static Bytes on_line(const Bytes& block) {
    Bytes line{0xE1};
    for (std::uint8_t b : block) {
      line.push_back(b);
      if (b == 0xE3) line.push_back(b);
    }
    return line;
  }
  // The reset goes out in the same exchange as the block after it, and its reply
  // (presence) comes first.
  static Bytes after_reset(const Bytes& line) {
    Bytes joined{0xC5};
    joined.insert(joined.end(), line.begin(), line.end());
    return joined;
  }
  static Bytes with_presence(const Bytes& reply) {
    Bytes joined{0xCD};
    joined.insert(joined.end(), reply.begin(), reply.end());
    return joined;
  }

  const RomNumber target = rom_of(0x23, 0x00E3E3);
  test_support::PtyPeer peer;
  test_support::ScriptedAdapter adapter{peer};
};

TEST_F(MemoryScripted, ScratchpadReadBackIsCheckedByteForByte) {
  const Bytes data = {0x11, 0x22, 0xE3, 0x44};
  const std::uint16_t page = 3;  // TA1 0x60, TA2 0x00
  Bytes write = header(0x0F);
  write.insert(write.end(), {0x60, 0x00});
  write.insert(write.end(), data.begin(), data.end());
  Bytes read = header(0xAA);
  read.insert(read.end(), 3 + data.size(), 0xFF);
  Bytes good = header(0xAA);
  good.insert(good.end(), {0x60, 0x00, 0x03});
  good.insert(good.end(), data.begin(), data.end());

  struct Case {
    const char* name;
    std::size_t position;  // byte of the read-back to change
    std::uint8_t flip;
    std::int16_t result;
    std::vector<ErrorCode> codes;
  };
  const Case cases[] = {
      {"intact", 0, 0x00, 1, {}},
      {"TA1 read back wrong", 10, 0x20, 0, {18}},
      {"TA2 read back wrong", 11, 0x01, 0, {18}},
      {"E/S with a flag bit", 12, 0x20, 0, {18}},
      {"first data byte differs", 13, 0x01, 0, {17}},
      {"last data byte differs", 16, 0x80, 0, {17}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = good;
    reply[c.position] ^= c.flip;
    adapter.forget_rules();
    adapter.on(after_reset(on_line(write)), with_presence(write), 1);
    adapter.on(after_reset(on_line(read)), with_presence(reply), 1);
    EXPECT_EQ(scratchpad_write_verify(PORT, data.data(), page, 4), c.result);
    EXPECT_EQ(drain_errors(), c.codes);
  }
}

TEST_F(MemoryScripted, CopyChecksAuthorizationAndTheLastByte) {
  // Page 8, 32 bytes: TA1 0x00, TA2 0x01, E/S 0x1F.
  Bytes copy = header(0x55);
  copy.insert(copy.end(), {0x00, 0x01, 0x1F, 0xFF});
  struct Case {
    const char* name;
    std::size_t position;
    std::uint8_t value;
    std::int16_t result;
    std::vector<ErrorCode> codes;
  };
  const Case cases[] = {
      {"copy under way (0s)", 13, 0x00, 1, {}},
      {"copy done (0xA in the low bits)", 13, 0x0A, 1, {}},
      {"high bits of the last byte set", 13, 0xAA, 0, {18}},
      {"no copy (1s)", 13, 0xFF, 0, {18}},
      {"E/S read back wrong", 12, 0x1E, 0, {18}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bytes reply = copy;
    reply[c.position] = c.value;
    adapter.on(after_reset(on_line(copy)), with_presence(reply), 1);
    EXPECT_EQ(scratchpad_copy(PORT, 8, 32), c.result);
    EXPECT_EQ(drain_errors(), c.codes);
  }
}

TEST_F(MemoryScripted, EpromByteNotEchoedRecordsCode15) {
  // Selection, then command, address and data one byte each; the address's low byte
  // is echoed wrong.
  Bytes match(9, 0x55);
  std::copy(target.begin(), target.end(), match.begin() + 1);
  adapter.on(after_reset(on_line(match)), with_presence(match), 1);
  adapter.on({0x0F}, {0x0F}, 1);
  adapter.on({0x34}, {0x35}, 1);
  EXPECT_EQ(eprom_burn_byte(PORT, 0x99, 0x1234, 0x0F, 0, 1), -1);
  EXPECT_EQ(drain_errors(), std::vector<ErrorCode>{15});
  const Bytes sent = adapter.bytes();
  ASSERT_GE(sent.size(), 3u);
  EXPECT_EQ(Bytes(sent.end() - 1, sent.end()), Bytes{0x34}) << "nothing after the failure";
}

}  // namespace

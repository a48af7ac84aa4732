// The dual switch model, played from the master's side slot by slot.

#include <gtest/gtest.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sim/chips/dual_switch.h"
#include "sim/chips/registry.h"
#include "sim/chips/rom_only.h"
#include "sim/fields.h"
#include "support/chip_master.h"

namespace {

using tessel_test::ChipMaster;
using tessel_test::crc16_good;
using Bytes = std::vector<std::uint8_t>;

// One device sits behind A and two behind B, so the number of ROMs a search finds already tells
// the branches apart: 1 with both off, 2 with A on, 3 with B on, 4 with both.
const sim::Rom SWITCH = sim::make_rom(0x12, 0x00000005A5A5);
const sim::Rom BEHIND_A = sim::make_rom(0x01, 0x0000000000A1);
const sim::Rom BEHIND_B1 = sim::make_rom(0x01, 0x0000000000B1);
const sim::Rom BEHIND_B2 = sim::make_rom(0x01, 0x0000000000B2);

// Takes the first argument by value and appends to that copy, so a caller's covered bytes stay as
// they were and can go on collecting.
Bytes cat(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The master owns the chip once it is added; the chip pointer only observes it and stays usable as
// long as this bench lives. Each helper that selects the switch begins a new command, while
// crc_follows continues the one in progress.
struct Bench {
  ChipMaster master;
  sim::DualSwitch* chip;

  explicit Bench(int channels = 2, bool supply = false) {
    auto sw = std::make_unique<sim::DualSwitch>(SWITCH, channels, supply);
    sw->find_branch("A")->bus->add(std::make_unique<sim::RomOnlyDevice>(BEHIND_A));
    // Branch B is looked up only for a two-channel chip: a one-channel chip has a single branch,
    // and the result of find_branch is dereferenced without a check.
    if (channels == 2) {
      sw->find_branch("B")->bus->add(std::make_unique<sim::RomOnlyDevice>(BEHIND_B1));
      sw->find_branch("B")->bus->add(std::make_unique<sim::RomOnlyDevice>(BEHIND_B2));
    }
    chip = &master.add(std::move(sw));
  }

  // Write status as the host does; true when the CRC16 checks.
  bool write_status(std::uint8_t status, std::uint8_t* read_back = nullptr) {
    EXPECT_TRUE(master.select(SWITCH));
    // Command, then address 0x0007 with the low byte first, then the status byte. The chip's CRC16
    // runs over all four.
    const Bytes covered = {0x55, 0x07, 0x00, status};
    master.exchange(covered);
    const Bytes crc = master.read(2);
    // The read-back byte follows directly after the two CRC bytes, so it can only be fetched here.
    // Without a pointer its slots are not issued at all.
    if (read_back) *read_back = master.byte(0xFF);
    return crc16_good(covered, crc[0], crc[1]);
  }

  // Channel access with the host's control bytes; -1 when the CRC16 fails.
  int query(std::uint8_t control = 0x55) {
    EXPECT_TRUE(master.select(SWITCH));
    const Bytes head = {0xF5, control, 0xFF};
    master.exchange(head);
    // The four bytes are channel_info, one data byte and the CRC16. This layout holds only for
    // control bytes that ask for a CRC after every byte (low bits 01), as 0x55 and 0xD5 do.
    const Bytes reply = master.read(4);
    if (!crc16_good(cat(head, {reply[0], reply[1]}), reply[2], reply[3])) return -1;
    return reply[0];
  }

  // Starts a channel access; returns what the first CRC16 covers so far
  // (command, control bytes, channel_info).
  Bytes start_access(std::uint8_t control) {
    EXPECT_TRUE(master.select(SWITCH));
    Bytes covered = {0xF5, control, 0xFF};
    master.exchange(covered);
    // channel_info belongs to the first CRC, so it is kept with the header. The access stays open
    // on return, and the caller's next slots are already data.
    covered.push_back(master.byte(0xFF));
    return covered;
  }

  // Reads the chip's CRC16 and checks it against what it covers.
  bool crc_follows(const Bytes& covered) {
    // Uses up 16 read slots, so it must be called exactly where the chip owes a CRC; anywhere else
    // it would swallow data bytes.
    const Bytes crc = master.read(2);
    return crc16_good(covered, crc[0], crc[1]);
  }

  // The flip-flops as status bits 5 and 6.
  std::uint8_t flip_flops() const { return chip->status() & 0x60; }

  // Sorted because the vectors are compared element by element and the order in which a search
  // finds devices should not matter.
  std::vector<sim::Rom> on_bus() {
    auto found = master.search();
    std::sort(found.begin(), found.end());
    return found;
  }
};

std::vector<sim::Rom> sorted(std::vector<sim::Rom> roms) {
  std::sort(roms.begin(), roms.end());
  return roms;
}

TEST(SimDualSwitch, StatusByteSetsTheChannelsAndConnectsWhatIsBehindThem) {
  struct Case {
    std::uint8_t status;
    int info_channel_bits;  // channel_info bits 1-0: 1 = off
    std::vector<sim::Rom> bus;
  };
  // A status bit of 0 switches a channel on: bit 5 is A, bit 6 is B. 0x3F clears bit 6, so B
  // conducts, and only A's off bit is left in channel_info (0x1).
  const Case cases[] = {
      {0x7F, 0x3, {SWITCH}},
      {0x3F, 0x1, {SWITCH, BEHIND_B1, BEHIND_B2}},
      {0x5F, 0x2, {SWITCH, BEHIND_A}},
      {0x1F, 0x0, {SWITCH, BEHIND_A, BEHIND_B1, BEHIND_B2}},
  };
  // One bench serves all cases, so each status starts from the one before: 0x3F to 0x5F swaps the
  // branches, and the second round begins by going from both on to both off.
  Bench bench;
  for (int round = 0; round < 2; ++round)  // on and off again, in both orders
    for (const Case& c : cases) {
      SCOPED_TRACE(c.status);
      std::uint8_t read_back = 0;
      EXPECT_TRUE(bench.write_status(c.status, &read_back));
      EXPECT_EQ(read_back, c.status);
      const int info = bench.query();
      // A failed CRC gives -1, whose two low bits are both 1 and would pass for "both off" below,
      // so it has to be ruled out first.
      ASSERT_GE(info, 0);
      EXPECT_EQ(info & 0x03, c.info_channel_bits);
      EXPECT_EQ(bench.on_bus(), sorted(c.bus));
    }
}

TEST(SimDualSwitch, ChannelInfoBits) {
  struct Case {
    const char* name;
    int channels;
    bool supply;
    std::uint8_t status;  // written first (0 = nothing written)
    std::uint8_t control;
    int want;
  };
  // channel_info from bit 7: supply, two channels, activity B and A, pin level B and A, flip-flop
  // B and A. With B on and no supply, bits 7, 3 and 1 are 0, which gives 0x75; the one-channel
  // chip with supply has only bits 7, 4, 2 and 0, which gives 0x95.
  const Case cases[] = {
      // Power-up: both off, pins high, activity latched.
      {"power-up, no supply", 2, false, 0, 0x55, 0x7F},
      {"power-up, supply", 2, true, 0, 0x55, 0xFF},
      {"one channel", 1, true, 0, 0x55, 0x95},
      {"channel B on pulls its pin low", 2, false, 0x3F, 0x55, 0x75},
      {"both on", 2, true, 0x1F, 0x55, 0xF0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench(c.channels, c.supply);
    if (c.status) {
      ASSERT_TRUE(bench.write_status(c.status));
    }
    EXPECT_EQ(bench.query(c.control), c.want);
  }
}

TEST(SimDualSwitch, ActivityLatchesReportThenClear) {
  Bench bench;
  // 0xD5 is 0x55 with bit 7 (ALR) added. The reply still carries the latches as they were, so the
  // clearing shows only in the next query.
  EXPECT_EQ(bench.query(0xD5) & 0x30, 0x30) << "reported as latched, then cleared";
  EXPECT_EQ(bench.query(0x55) & 0x30, 0x00);
  ASSERT_TRUE(bench.write_status(0x3F));  // B's pin goes low
  EXPECT_EQ(bench.query(0x55) & 0x30, 0x20);
  bench.chip->set_external_level(0, false);  // something outside pulls A low
  // Mask 0x34 takes both latches and A's pin level. B's latch is still set because the query
  // before it had ALR clear, and A reads low although its own flip-flop is off.
  EXPECT_EQ(bench.query(0x55) & 0x34, 0x30);
}

TEST(SimDualSwitch, OneChannelBuildHasNoChannelB) {
  Bench bench(1, false);
  // 0x3F would switch B on in a two-channel chip. Here the write still ends in a good CRC but
  // connects nothing.
  ASSERT_TRUE(bench.write_status(0x3F));
  EXPECT_EQ(bench.query() & 0x40, 0) << "bit 6 clear: channel A only";
  EXPECT_FALSE(bench.chip->channel_on(1));
  EXPECT_EQ(bench.on_bus(), std::vector<sim::Rom>{SWITCH});
  ASSERT_TRUE(bench.write_status(0x5F));
  EXPECT_EQ(bench.on_bus(), sorted({SWITCH, BEHIND_A}));
}

// Control byte 1, from bit 7: ALR, IM (1 reading), TOG, IC (1 synchronous),
// CHS1-CHS0 (01 A, 10 B, 11 both), CRC1-CRC0 (none, 1, 8, 32 bytes). Our driver
// sends 0x55; other hosts read both channels with 0x4D and the like.
TEST(SimDualSwitch, ChannelAccessReadsPinLevelsWithCrcPerModeAndChangesNoFlipFlop) {
  struct Case {
    const char* name;
    std::uint8_t control;
    std::size_t crc_every;  // data bytes per CRC, 0: none
    std::uint8_t status;
    std::uint8_t want;      // every data byte
  };
  // With both channels selected the samples alternate, A first, starting at bit 0. A low and B
  // high therefore reads 0,1,0,1 and so on, which is 0xAA; the opposite levels give 0x55.
  const Case cases[] = {
      {"A high, CRC after each byte", 0x55, 1, 0x7F, 0xFF},
      {"A on reads low", 0x55, 1, 0x5F, 0x00},
      {"B low, CRC after 8 bytes", 0x5A, 8, 0x3F, 0x00},
      {"B high, no CRC", 0x58, 0, 0x7F, 0xFF},
      {"both synchronous, A low, B high, CRC after 32", 0x5F, 32, 0x5F, 0xAA},
      {"both asynchronous, A high, B on", 0x4D, 1, 0x3F, 0x55},
      {"both asynchronous, both on, CRC after 8", 0x4E, 8, 0x1F, 0x00},
      {"both asynchronous, both off, no CRC", 0x4C, 0, 0x7F, 0xFF},
      {"A asynchronous, activity cleared", 0xC5, 1, 0x3F, 0xFF},
      {"B asynchronous, CRC after 32", 0x4B, 32, 0x3F, 0x00},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    ASSERT_TRUE(bench.write_status(c.status));
    Bytes covered = bench.start_access(c.control);
    // The second block shows that the CRC repeats and then covers its own data only, without the
    // header.
    for (int block = 0; block < 2; ++block) {
      // With no CRC selected, 40 bytes reach past the longest block of 32, so a CRC sent after 1,
      // 8 or 32 bytes would land inside the run.
      const std::size_t n = c.crc_every ? c.crc_every : 40;
      const Bytes data = bench.master.read(n);
      EXPECT_EQ(data, Bytes(n, c.want));
      if (!c.crc_every) break;
      EXPECT_TRUE(bench.crc_follows(cat(covered, data))) << "block " << block;
      covered.clear();  // the next CRC starts afresh
    }
    // The master reads by sending 1 bits, which in a write access would switch the channels off,
    // so the cases with a channel on are the telling ones.
    EXPECT_EQ(bench.flip_flops(), c.status & 0x60) << "read slots wrote a flip-flop";
  }
}

TEST(SimDualSwitch, ChannelAccessWriteSetsTheFlipFlops) {
  struct Case {
    const char* name;
    std::uint8_t control;
    std::uint8_t data;
    std::uint8_t flip_flops;  // status bits 5 (A) and 6 (B) after the byte
  };
  // Bits go out lowest first, and a 0 makes the channel conduct. 0xAA with both channels gives A
  // all 0s and B all 1s, so only B's bit stays set (0x40). 0x7F ends with a 0, so B ends up on
  // (0x20).
  const Case cases[] = {
      {"B: eight 0 bits, B conducts", 0x09, 0x00, 0x20},
      {"A: eight 0 bits", 0x05, 0x00, 0x40},
      {"A, synchronous (no B to wait for)", 0x15, 0x00, 0x40},
      {"both asynchronous: A bits 0, B bits 1", 0x0D, 0xAA, 0x40},
      {"both asynchronous: A bits 1, B bits 0", 0x0D, 0x55, 0x20},
      {"both synchronous", 0x1D, 0x00, 0x00},
      {"B: the last bit sent (bit 7) counts", 0x09, 0x7F, 0x20},
      {"B: bit 7 set leaves it off", 0x09, 0xFE, 0x60},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    Bytes covered = bench.start_access(c.control);
    EXPECT_EQ(bench.master.byte(c.data), c.data) << "the chip drives nothing while written to";
    EXPECT_TRUE(bench.crc_follows(cat(covered, {c.data})));
    // Checked after the CRC has been read, so it also shows that the CRC's read slots are not
    // taken as written bits.
    EXPECT_EQ(bench.flip_flops(), c.flip_flops);
    // The next byte turns everything written off again, with a CRC of its own.
    bench.master.byte(0xFF);
    EXPECT_TRUE(bench.crc_follows({0xFF}));
    EXPECT_EQ(bench.flip_flops(), 0x60);
  }
  // The branches follow the flip-flops written this way.
  Bench bench;
  bench.start_access(0x0C);  // both, no CRC
  bench.master.byte(0xAA);
  EXPECT_EQ(bench.on_bus(), sorted({SWITCH, BEHIND_A}));
}

TEST(SimDualSwitch, WrittenBitsActSlotBySlot) {
  struct Case {
    const char* name;
    std::uint8_t control;
    std::vector<bool> bits;   // written, then a reset
    std::uint8_t flip_flops;  // after the reset
  };
  // Both flip-flops start off (0x60) after power-up. In synchronous mode a lone bit for A is held
  // until B's arrives, and the reset drops it, hence 0x60; a second 0 bit applies both at once and
  // gives 0x00.
  const Case cases[] = {
      {"one bit to A", 0x05, {false}, 0x40},
      {"asynchronous, both: A's bit at once", 0x0C, {false}, 0x40},
      {"synchronous, both: A's bit waits for B's", 0x1C, {false}, 0x60},
      {"synchronous, both: the pair together", 0x1C, {false, false}, 0x00},
      {"B, three bits, the last decides", 0x08, {false, true, false}, 0x20},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bench bench;
    bench.start_access(c.control);
    for (bool bit : c.bits) bench.master.slot(bit);
    // Ends the access in the middle of a byte; bits that had already taken effect must survive it.
    bench.master.reset();
    EXPECT_EQ(bench.flip_flops(), c.flip_flops);
  }
}

TEST(SimDualSwitch, ToggleTurnsBetweenReadingAndWritingAfterEveryByte) {
  for (bool start_reading : {true, false}) {
    SCOPED_TRACE(start_reading ? "reading first" : "writing first");
    Bench bench;
    // TOG, channel A, CRC after every byte.
    Bytes covered = bench.start_access(start_reading ? 0x65 : 0x25);
    // The extra read block uses up the CRC that covers the header. When writing comes first, the
    // header is still in covered and goes into the CRC of the first written byte instead.
    if (start_reading) {
      const std::uint8_t level = bench.master.byte(0xFF);
      EXPECT_EQ(level, 0xFF) << "A off, pulled up";
      EXPECT_TRUE(bench.crc_follows(cat(covered, {level})));
      covered.clear();
    }
    bench.master.byte(0x00);  // written: A on
    EXPECT_TRUE(bench.chip->channel_on(0));
    EXPECT_TRUE(bench.crc_follows(cat(covered, {0x00})));
    const std::uint8_t level = bench.master.byte(0xFF);
    EXPECT_EQ(level, 0x00) << "read: A on holds its pin low";
    EXPECT_TRUE(bench.chip->channel_on(0)) << "reading wrote nothing";
    EXPECT_TRUE(bench.crc_follows({level}));
    // The same 0xFF was a read two steps earlier. Only the direction the chip has toggled to makes
    // it a write, so one missed byte would swap the meaning of all that follow.
    bench.master.byte(0xFF);  // written: A off
    EXPECT_FALSE(bench.chip->channel_on(0));
    EXPECT_TRUE(bench.crc_follows({0xFF}));
  }
}

TEST(SimDualSwitch, ReadStatusAndMemoryEndWithCrc16) {
  Bench bench(2, true);
  ASSERT_TRUE(bench.write_status(0x3F));
  ASSERT_TRUE(bench.master.select(SWITCH));
  const Bytes head = {0xAA, 0x00, 0x00};
  bench.master.exchange(head);
  const Bytes data = bench.master.read(8);
  // The last byte is the written 0x3F with bit 7 added by the chip because it has a supply.
  EXPECT_EQ(data, (Bytes{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBF})) << "bit 7: supply";
  const Bytes crc = bench.master.read(2);
  EXPECT_TRUE(crc16_good(cat(head, data), crc[0], crc[1]));

  // 0x7F is the last address of the data memory. Reading from 0x7E yields two bytes, and the CRC16
  // follows at the end of the memory, not after a fixed count.
  bench.chip->data_memory()[0x7F] = 0x42;
  ASSERT_TRUE(bench.master.select(SWITCH));
  const Bytes mhead = {0xF0, 0x7E, 0x00};
  bench.master.exchange(mhead);
  const Bytes mdata = bench.master.read(2);
  EXPECT_EQ(mdata, (Bytes{0xFF, 0x42}));
  const Bytes mcrc = bench.master.read(2);
  EXPECT_TRUE(crc16_good(cat(mhead, mdata), mcrc[0], mcrc[1]));
}

TEST(SimDualSwitch, WritingTheSupplyBitChangesNothing) {
  Bench bench(2, false);
  std::uint8_t read_back = 0;
  // The CRC covers the status byte as sent (0xFF), while the read-back shows what the chip holds
  // (0x7F, bit 7 clear without a supply).
  ASSERT_TRUE(bench.write_status(0xFF, &read_back));
  EXPECT_EQ(read_back, 0x7F);
  EXPECT_FALSE(bench.chip->supply());
}

TEST(SimDualSwitch, WithoutSupplyCuttingItOffOpensBothChannels) {
  for (bool supply : {false, true}) {
    Bench bench(2, supply);
    ASSERT_TRUE(bench.write_status(0x3F));
    ASSERT_EQ(bench.on_bus().size(), 3u);
    bench.chip->set_present(false);
    // Time has to pass without power while the chip is away. Without a supply it then comes back
    // with B off and is alone on the bus; with one, B and its two devices are still there.
    bench.master.wait(std::chrono::milliseconds(10), sim::Power::off);
    bench.chip->set_present(true);
    EXPECT_EQ(bench.chip->channel_on(1), supply) << "supply " << supply;
    EXPECT_EQ(bench.on_bus().size(), supply ? 3u : 1u);
  }
}

TEST(SimDualSwitch, ScenarioFields) {
  auto device = sim::make_device(
      {SWITCH, {{"channels", 1}, {"supply", true}, {"channel_a_on", true}, {"level_a", "low"}}});
  auto* chip = dynamic_cast<sim::DualSwitch*>(device.get());
  ASSERT_NE(chip, nullptr);
  EXPECT_EQ(chip->channels(), 1);
  EXPECT_TRUE(chip->supply());
  EXPECT_TRUE(chip->channel_on(0));
  EXPECT_EQ(chip->branch_count(), 1u);

  struct Bad {
    nlohmann::json entry;
    const char* field;
  };
  // One entry for each way to be refused: a number out of range, a field that does not fit the
  // channel count, an unknown word, a number where a boolean belongs, and an unknown field name.
  const Bad bad[] = {
      {{{"channels", 3}}, "channels"},
      {{{"channels", 1}, {"channel_b_on", true}}, "channel_b_on"},
      {{{"level_b", "middle"}}, "level_b"},
      {{{"supply", 1}}, "supply"},
      {{{"pio", 1}}, "pio"},
  };
  for (const Bad& b : bad) {
    // Caught by hand because the test needs the field named in the error. The failure line is
    // reached only when the entry was accepted.
    try {
      sim::make_device({SWITCH, b.entry});
      ADD_FAILURE() << "accepted " << b.entry.dump();
    } catch (const sim::FieldError& e) {
      EXPECT_EQ(e.field(), b.field);
    }
  }
}

}  // namespace

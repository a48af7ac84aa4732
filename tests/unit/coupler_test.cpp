// The branch coupler driver on a pty against the simulated coupler: its five commands
// and their confirmations, refused ops, the branch searches (all devices, alarm only,
// the empty-branch rule), collection limits, the status text, an absent coupler and
// corrupted replies.

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices/coupler.h"
#include "link/bus.h"
#include "net/search.h"
#include "net/select.h"
#include "sim/chips/coupler.h"
#include "support/roms.h"
#include "support/simulated_port.h"

namespace {

using test_support::drain_errors;
using test_support::SimulatedPort;

// Converts the simulator's number type into the library's, since the scenario and the driver calls
// each need their own.
RomNumber rom_of(const sim::Rom& r) {
  RomNumber rom{};
  std::copy(r.begin(), r.end(), rom.begin());
  return rom;
}

const sim::Rom COUPLER = sim::make_rom(0x1F, 0x5150);
// Sits outside the coupler, so it must not turn up in what a branch search collects.
const sim::Rom TRUNK = sim::make_rom(0x10, 0x77);
const sim::Rom MAIN_1 = sim::make_rom(0x10, 0x0201);
const sim::Rom MAIN_2 = sim::make_rom(0x28, 0x0202);
const sim::Rom AUX_1 = sim::make_rom(0x12, 0x0301);
const sim::Rom AUX_ALARM = sim::make_rom(0x3A, 0x0302);  // a number-only device

// Builds one JSON device object. The extra text is pasted in right after the number, so it must
// start with its own comma: passing , "alarm": true gives {"rom": "...", "alarm": true}.
std::string entry(const sim::Rom& rom, const std::string& extra = "") {
  return R"({"rom": ")" + sim::rom_text(rom) + "\"" + extra + "}";
}

// The trunk device, the coupler with MAIN_1 and MAIN_2 on its main branch and, when
// wanted, AUX_1 and AUX_ALARM (in alarm) on its auxiliary branch.
std::string scenario(bool aux_devices, const std::string& coupler_extra = "",
                     bool coupler_present = true) {
  // Without devices this is an empty string, which leaves "aux": [] in the text: the branch exists
  // but nothing is on it.
  const std::string aux =
      aux_devices ? entry(AUX_1) + ", " + entry(AUX_ALARM, R"(, "alarm": true)") : "";
  // coupler_extra lands between the number and "present", so it follows the same leading comma
  // rule as in entry().
  return R"({"devices": [)" + entry(TRUNK) + ", " +
         entry(COUPLER, coupler_extra + R"(, "present": )" +
                            (coupler_present ? "true" : "false") +
                            R"(, "branches": {"main": [)" + entry(MAIN_1) + ", " +
                            entry(MAIN_2) + R"(], "aux": [)" + aux + "]}") +
         "]}";
}

// Which branches are switched on. It serves both as the expected state in a case and as the state
// read from the chip.
struct Branches {
  bool main;
  bool aux;
};

// Asks the simulated chip itself, under the lock, so the check doesn't depend on what the driver
// reports.
Branches branches(SimulatedPort& bus) {
  auto hold = bus.sim().lock();
  auto* c = bus.sim().find<sim::Coupler>(COUPLER);
  return {c->main_on(), c->aux_on()};
}

std::uint8_t chip_status(SimulatedPort& bus) {
  auto hold = bus.sim().lock();
  return bus.sim().find<sim::Coupler>(COUPLER)->status();
}

// A main of 1 collects from the main branch, 0 from the auxiliary one. The buffer holds 20
// numbers, so max must not exceed that. A negative result is turned into an empty list, so a
// caller who needs to tell a failure from an empty branch has to look at branch_failed.
std::vector<RomNumber> collect(std::int16_t main, std::int16_t max) {
  std::array<RomNumber, 20> out{};
  const std::int16_t n = branch_collect(0, rom_of(COUPLER), out.data(), max, main);
  return {out.begin(), out.begin() + std::max<std::int16_t>(n, 0)};
}

// The order of the arguments doesn't matter: the expected list is sorted into the order in which a
// search finds the numbers.
std::vector<RomNumber> in_search_order(std::initializer_list<sim::Rom> roms) {
  std::vector<RomNumber> v;
  for (const auto& r : roms) v.push_back(rom_of(r));
  return test_support::in_search_order(v);
}

TEST(CouplerDriver, CommandsAreConfirmedAndSwitchTheBranches) {
  struct Case {
    const char* name;
    const char* on_before;
    std::int16_t op;
    std::int16_t nread;
    std::vector<std::uint8_t> want_reply;  // reply[0..nread]
    Branches want;                         // after the next bus reset
  };
  // Each case starts from a branch state that differs from the wanted one, so a command that was
  // confirmed but did nothing would still fail.
  const Case cases[] = {
      {"all lines off", "main", COUPLER_ALL_LINES_OFF, 0, {0x66}, {false, false}},
      {"all lines off, two more reads", "aux", COUPLER_ALL_LINES_OFF, 2, {0x66, 0x66, 0x66},
       {false, false}},
      {"direct main on", "none", COUPLER_DIRECT_MAIN_ON, 0, {0xA5}, {true, false}},
      {"direct main on from aux", "aux", COUPLER_DIRECT_MAIN_ON, 2, {0xA5, 0xA5, 0xA5},
       {true, false}},
      // the reset stimulus, then the branch's presence (0 when something answered)
      {"aux on", "main", COUPLER_AUX_ON, 2, {0x33, 0xFF, 0x00}, {false, true}},
      {"main on", "none", COUPLER_MAIN_ON, 2, {0xCC, 0xFF, 0x00}, {true, false}},
  };
  for (const Case& c : cases) {
    SimulatedPort bus(scenario(true, std::string(R"(, "on": ")") + c.on_before + "\""));
    ASSERT_TRUE(bus.ready()) << bus.error();
    std::array<std::uint8_t, 8> reply{};
    // 0xEE occurs in none of the expected replies, so a byte that was never written stands out,
    // both inside the reply and just behind it.
    reply.fill(0xEE);
    EXPECT_EQ(coupler_command(0, rom_of(COUPLER), c.op, c.nread, reply.data(), 1), 1) << c.name;
    // A command stores nread + 1 bytes: with nread 2 they are reply[0] to reply[2], and reply[3]
    // must still hold the filler.
    EXPECT_EQ(std::vector<std::uint8_t>(reply.begin(), reply.begin() + c.nread + 1), c.want_reply)
        << c.name;
    EXPECT_EQ(reply[static_cast<std::size_t>(c.nread) + 1], 0xEE) << c.name << ": reply overrun";
    EXPECT_EQ(drain_errors(), "") << c.name;
    // A direct-on takes effect at the next reset, so the branches are looked at only after one.
    bus_reset(0);
    const Branches now = branches(bus);
    EXPECT_EQ(now.main, c.want.main) << c.name;
    EXPECT_EQ(now.aux, c.want.aux) << c.name;
  }
}

TEST(CouplerDriver, CommandBlocksFollowTheResetByteForByte) {
  struct Case {
    const char* name;
    std::int16_t op;
    std::int16_t nread;
    std::vector<std::uint8_t> tail;  // after match ROM and the number
  };
  // After the bytes that are written come nread + 1 read slots, sent as 0xFF. Main on with nread 2
  // is thus 0xCC and three slots, while the status command puts its control byte 0x00 before its
  // two.
  const Case cases[] = {
      {"all lines off", COUPLER_ALL_LINES_OFF, 0, {0x66, 0xFF}},
      {"status", COUPLER_STATUS_RW, 1, {0x5A, 0x00, 0xFF, 0xFF}},
      {"main on", COUPLER_MAIN_ON, 2, {0xCC, 0xFF, 0xFF, 0xFF}},
  };
  for (const Case& c : cases) {
    // The process id keeps test processes that run at the same time from writing to one another's
    // trace.
    const std::string trace = ::testing::TempDir() + "coupler_trace_" + std::to_string(getpid()) + ".txt";
    std::vector<std::uint8_t> sent;
    {
      // The inner scope destroys the port before the trace is read, so the file is finished by
      // then.
      SimulatedPort bus(scenario(true), 0, trace);
      ASSERT_TRUE(bus.ready()) << bus.error();
      std::array<std::uint8_t, 4> reply{};
      EXPECT_EQ(coupler_command(0, rom_of(COUPLER), c.op, c.nread, reply.data(), 1), 1) << c.name;
    }
    sent = test_support::trace_host_bytes(trace);
    std::remove(trace.c_str());
    // Reset (after the data-mode block of the presence check), then data mode and the
    // block: 0x55, the number, the command, its read slots. (No 0xE3 to double here.)
    std::vector<std::uint8_t> want = {0xE3, 0xC5, 0xE1, 0x55};
    for (std::uint8_t b : COUPLER) want.push_back(b);
    want.insert(want.end(), c.tail.begin(), c.tail.end());
    // A 0xE3 inside the data would be sent twice and the expected bytes would be wrong. The count
    // starts at index 3 to skip the mode bytes in front, where 0xE3 does belong.
    ASSERT_EQ(std::count(want.begin() + 3, want.end(), 0xE3), 0);
    // Has to stop the test: with fewer bytes sent, the iterator below would point before the start
    // of the vector.
    ASSERT_GE(sent.size(), want.size()) << c.name;
    // Only the end of the trace is compared, because attaching the port and the presence check
    // have sent bytes before it.
    EXPECT_EQ(std::vector<std::uint8_t>(sent.end() - static_cast<std::ptrdiff_t>(want.size()),
                                        sent.end()),
              want)
        << c.name;
  }
}

TEST(CouplerDriver, StatusReadGivesTheChipsStatusByte) {
  for (const char* on : {"none", "main", "aux"}) {
    // Control 128 is 0x80, which starts the chip in manual mode. If the driver's 0x00 were not
    // written, bit 7 would still be set in the status and the mask with 0xC0 below would show it.
    SimulatedPort bus(scenario(true, std::string(R"(, "on": ")") + on + R"(", "control": 128)"));
    ASSERT_TRUE(bus.ready()) << bus.error();
    std::array<std::uint8_t, 4> reply{};
    ASSERT_EQ(coupler_command(0, rom_of(COUPLER), COUPLER_STATUS_RW, 1, reply.data(), 1), 1) << on;
    EXPECT_EQ(reply[0], 0x00) << on << ": the control byte written";
    // The control byte 0x00 also puts the chip back to auto-control mode.
    EXPECT_EQ(reply[1], chip_status(bus)) << on;
    EXPECT_EQ(reply[1] & 0xC0, 0x00) << on;
  }
}

// The chip keeps main's event in bit 4 and aux's in bit 5; the words follow.
TEST(CouplerDriver, StatusTextNamesTheBranchThatSawTheEvent) {
  struct Case {
    std::size_t branch;
    const char* main_line;
    const char* aux_line;
  };
  const Case cases[] = {
      {sim::Coupler::MAIN, "Negative edge sensed since inactive on Main\n", "No event on Aux.\n"},
      {sim::Coupler::AUX, "No event on Main\n", "Negative edge sensed since inactive on Aux.\n"},
  };
  for (const Case& c : cases) {
    SimulatedPort bus(scenario(true));
    ASSERT_TRUE(bus.ready()) << bus.error();
    {
      auto hold = bus.sim().lock();
      // The event is set on one branch only, so mixing up bits 4 and 5 would put the words on the
      // wrong line.
      bus.sim().find<sim::Coupler>(COUPLER)->set_event(c.branch, true);
    }
    std::array<std::uint8_t, 4> reply{};
    ASSERT_EQ(coupler_command(0, rom_of(COUPLER), COUPLER_STATUS_RW, 1, reply.data(), 1), 1);
    std::array<char, COUPLER_STATUS_TEXT_SIZE> text{};
    coupler_status_text(reply[1], text.data(), text.size());
    const std::string want = std::string(c.main_line) + c.aux_line;
    // Looks for the two event lines as one piece of the text, which also fixes their order. The
    // other six lines are left to the test of the full text.
    EXPECT_NE(std::string(text.data()).find(want), std::string::npos) << text.data();
  }
}

TEST(CouplerDriver, RefusedOpsSendNothingAfterThePresenceCheck) {
  struct Case {
    const char* name;
    std::int16_t op;
    std::int16_t nread;
  };
  const Case cases[] = {
      {"op 5", 5, 0}, {"op -1", -1, 0}, {"negative nread", COUPLER_MAIN_ON, -1},
      // 9 + command + 54 read slots is one byte over a block
      {"nread over one block", COUPLER_ALL_LINES_OFF, 54},
  };
  for (const Case& c : cases) {
    SimulatedPort bus(scenario(true, R"(, "on": "main")"));
    ASSERT_TRUE(bus.ready()) << bus.error();
    RomNumber coupler = rom_of(COUPLER);
    // device_confirm() checks the number held as current, so the coupler must be set there before
    // its cost can be measured.
    rom_number(0, coupler, ROM_SET);
    // The presence check alone, twice, gives the cost of the one the command makes.
    ASSERT_EQ(device_confirm(0, 0), 1);
    const auto before = bus.sim().counters().received;
    ASSERT_EQ(device_confirm(0, 0), 1);
    // Bytes received by the simulator for one presence check. The first, unmeasured check lets
    // this one start from the same port state as the check inside the command.
    const auto select_cost = bus.sim().counters().received - before;
    std::array<std::uint8_t, 64> reply{};
    EXPECT_EQ(coupler_command(0, rom_of(COUPLER), c.op, c.nread, reply.data(), 1), 0) << c.name;
    // The span since before covers the measured check and the refused command. Taking one check
    // away must leave exactly one more, and a single byte of a command block would make the
    // difference larger.
    EXPECT_EQ(bus.sim().counters().received - before - select_cost, select_cost) << c.name;
    EXPECT_TRUE(branches(bus).main) << c.name << ": the branches stay as they were";
  }
  // The largest nread that fits goes out and is confirmed.
  SimulatedPort bus(scenario(true));
  ASSERT_TRUE(bus.ready()) << bus.error();
  std::array<std::uint8_t, 64> reply{};
  // With 53 there are 54 read slots behind the 9 bytes of selection and the command, 64 bytes in
  // all. The last reply byte is then reply[53].
  EXPECT_EQ(coupler_command(0, rom_of(COUPLER), COUPLER_ALL_LINES_OFF, 53, reply.data(), 1), 1);
  EXPECT_EQ(reply[53], 0x66);
}

TEST(CouplerDriver, CommandsWorkWhileCurrentRomNamesADeviceBehindAnOpenBranch) {
  SimulatedPort bus(scenario(true, R"(, "on": "aux")"));
  ASSERT_TRUE(bus.ready()) << bus.error();
  RomNumber behind = rom_of(AUX_1);
  // Makes a device on the auxiliary branch the current one. The commands below must select the
  // coupler by the number passed to them and leave this one in place.
  rom_number(0, behind, ROM_SET);
  std::array<std::uint8_t, 4> reply{};
  // After all lines off the device named in current_rom is cut off from the bus.
  EXPECT_EQ(coupler_command(0, rom_of(COUPLER), COUPLER_ALL_LINES_OFF, 0, reply.data(), 1), 1);
  // AUX_1 can't answer any more at this point, so a presence check made on the current number
  // instead of the coupler's would fail here.
  EXPECT_EQ(coupler_command(0, rom_of(COUPLER), COUPLER_DIRECT_MAIN_ON, 0, reply.data(), 1), 1);
  EXPECT_EQ(coupler_command(0, rom_of(COUPLER), COUPLER_STATUS_RW, 1, reply.data(), 1), 1);
  RomNumber current{};
  rom_number(0, current, ROM_GET);
  EXPECT_EQ(current, rom_of(AUX_1)) << "a branch search goes on from current_rom";
}

TEST(CouplerDriver, BranchCollectFindsEachBranchsDevicesInSearchOrder) {
  SimulatedPort bus(scenario(true));
  ASSERT_TRUE(bus.ready()) << bus.error();
  // TRUNK and the coupler itself share the bus with the open branch, so equality also shows that
  // neither is reported as a device of the branch.
  EXPECT_EQ(collect(1, 15), in_search_order({MAIN_1, MAIN_2}));
  bus_reset(0);  // the last direct-on waits for the next reset to close the branch
  EXPECT_TRUE(branches(bus).main);
  // The main branch is still on here, so the driver has to switch over before it searches.
  EXPECT_EQ(collect(0, 15), in_search_order({AUX_1, AUX_ALARM}));
  EXPECT_TRUE(branches(bus).aux);
  EXPECT_FALSE(branches(bus).main) << "one branch at a time";
  // And the main branch again, after the auxiliary one.
  EXPECT_EQ(collect(1, 15), in_search_order({MAIN_1, MAIN_2}));
  // Indexed by port. It tells whether the last collection ended early, which the returned list
  // can't show.
  EXPECT_EQ(branch_failed[0], 0) << "ran to the end of the branch";
  EXPECT_EQ(drain_errors(), "");
}

TEST(CouplerDriver, BranchCollectStopsAtMax) {
  SimulatedPort bus(scenario(true));
  ASSERT_TRUE(bus.ready()) << bus.error();
  // The one number kept must be the first in search order, which need not be the first in the
  // scenario.
  EXPECT_EQ(collect(1, 1), std::vector<RomNumber>{in_search_order({MAIN_1, MAIN_2})[0]});
  std::array<RomNumber, 1> untouched{};
  untouched[0].fill(0xAB);
  // Calls the driver directly, because collect() would hide whether the caller's buffer was
  // written.
  EXPECT_EQ(branch_collect(0, rom_of(COUPLER), untouched.data(), 0, 1), 0);
  EXPECT_EQ(untouched[0][0], 0xAB) << "max 0 stores nothing";
}

TEST(CouplerDriver, EmptyBranchYieldsNoDeviceWithoutASearch) {
  SimulatedPort bus(scenario(false));
  ASSERT_TRUE(bus.ready()) << bus.error();
  RomNumber marker = rom_of(TRUNK);
  // A search stores what it finds as the current number, so TRUNK still being there afterwards
  // shows that none was stored.
  rom_number(0, marker, ROM_SET);
  EXPECT_EQ(branch_search_start(0, rom_of(COUPLER), 0, 0), 0);
  // A search on the empty branch would have read all ones and recorded code 3.
  EXPECT_EQ(drain_errors(), "");
  RomNumber current{};
  rom_number(0, current, ROM_GET);
  EXPECT_EQ(current, rom_of(TRUNK));
  EXPECT_TRUE(collect(0, 15).empty());
  // The list is empty after a failure as well, so this flag is what separates the two results.
  EXPECT_EQ(branch_failed[0], 0) << "an empty branch is an answer, not a failure";
  EXPECT_TRUE(branches(bus).aux) << "the branch is on, only empty";
}

TEST(CouplerDriver, AlarmOnlyBranchSearchFindsOnlyDevicesInAlarm) {
  SimulatedPort bus(scenario(true));
  ASSERT_TRUE(bus.ready()) << bus.error();
  // The third argument limits the search to devices in alarm, and the fourth selects the branch, 0
  // being the auxiliary one. AUX_1 is on that branch too but not in alarm, so it must be passed
  // over.
  ASSERT_EQ(branch_search_start(0, rom_of(COUPLER), 1, 0), 1);
  RomNumber found{};
  rom_number(0, found, ROM_GET);
  EXPECT_EQ(found, rom_of(AUX_ALARM));
  EXPECT_EQ(branch_search_continue(0, rom_of(COUPLER), 1, 0), 0);
  // And the plain search continued step by step finds both.
  ASSERT_EQ(branch_search_start(0, rom_of(COUPLER), 0, 0), 1);
  // Each step goes on from the current number that the step before left, so nothing may change it
  // in between. Two devices give 1 from the start, 1 here and 0 at the end.
  EXPECT_EQ(branch_search_continue(0, rom_of(COUPLER), 0, 0), 1);
  EXPECT_EQ(branch_search_continue(0, rom_of(COUPLER), 0, 0), 0);
}

TEST(CouplerDriver, AbsentCouplerOrCorruptedRepliesGiveFailures) {
  struct Case {
    const char* name;
    bool present;
    double corrupt_rate;
  };
  const Case cases[] = {{"coupler gone", false, 0.0}, {"every reply byte corrupted", true, 1.0}};
  for (const Case& c : cases) {
    SimulatedPort bus(scenario(true, "", c.present));
    ASSERT_TRUE(bus.ready()) << bus.error();
    {
      auto hold = bus.sim().lock();
      // Set only after the port is ready, since attaching needs intact replies itself.
      bus.sim().faults().corrupt_rate = c.corrupt_rate;
    }
    std::array<std::uint8_t, 4> reply{};
    for (std::int16_t op : {COUPLER_ALL_LINES_OFF, COUPLER_DIRECT_MAIN_ON, COUPLER_AUX_ON,
                            COUPLER_STATUS_RW, COUPLER_MAIN_ON})
      EXPECT_EQ(coupler_command(0, rom_of(COUPLER), op, 1, reply.data(), 1), 0)
          << c.name << ", op " << op;
    EXPECT_TRUE(collect(1, 15).empty()) << c.name;
    // Both branches have devices in this scenario, so the empty list must come with the failure
    // flag and not pass for an empty branch.
    EXPECT_EQ(branch_failed[0], 1) << c.name;
    EXPECT_TRUE(collect(0, 15).empty()) << c.name;
    EXPECT_EQ(branch_failed[0], 1) << c.name;
  }
}

TEST(CouplerDriver, StatusTextHasEightLinesByBit) {
  struct Case {
    std::uint8_t status;
    const char* text;
  };
  // What bit 6 means depends on bit 7. With bit 7 set it is the transistor, on for 0xC0 and off
  // for 0x80; with bit 7 clear it is the associated branch, Main for 0x00 and the auxiliary one
  // for 0x7F. 0x15 sets bits 0, 2 and 4, giving both Inactive lines and main's event, while 0x2A
  // sets bits 1, 3 and 5, giving both High lines and aux's event.
  const Case cases[] = {
      {0x00,
       "Auto-control mode\nOutput association with Main\nNo event on Main\nNo event on Aux.\n"
       "Voltage Low on Aux. output\nActive status of Aux. output\nVoltage Low on Main output\n"
       "Active status on Main output\n"},
      {0xC0,
       "Manual mode\nOutput transistor on\nNo event on Main\nNo event on Aux.\n"
       "Voltage Low on Aux. output\nActive status of Aux. output\nVoltage Low on Main output\n"
       "Active status on Main output\n"},
      {0x80,
       "Manual mode\nOutput transistor off\nNo event on Main\nNo event on Aux.\n"
       "Voltage Low on Aux. output\nActive status of Aux. output\nVoltage Low on Main output\n"
       "Active status on Main output\n"},
      {0x7F,
       "Auto-control mode\nOutput association with Auxillary\n"
       "Negative edge sensed since inactive on Main\nNegative edge sensed since inactive on Aux.\n"
       "Voltage High on Aux. output\nInactive status of Aux. output\n"
       "Voltage High on Main output\nInactive status on Main output\n"},
      // bit 4: the event on main
      {0x15,
       "Auto-control mode\nOutput association with Main\n"
       "Negative edge sensed since inactive on Main\nNo event on Aux.\n"
       "Voltage Low on Aux. output\nInactive status of Aux. output\n"
       "Voltage Low on Main output\nInactive status on Main output\n"},
      // bit 5: the event on aux
      {0x2A,
       "Auto-control mode\nOutput association with Main\nNo event on Main\n"
       "Negative edge sensed since inactive on Aux.\n"
       "Voltage High on Aux. output\nActive status of Aux. output\nVoltage High on Main output\n"
       "Active status on Main output\n"},
  };
  for (const Case& c : cases) {
    std::array<char, COUPLER_STATUS_TEXT_SIZE> text{};
    const std::int16_t n = coupler_status_text(c.status, text.data(), text.size());
    EXPECT_STREQ(text.data(), c.text) << int(c.status);
    // The return value is the length of the text without its terminating zero.
    EXPECT_EQ(n, static_cast<std::int16_t>(std::strlen(c.text))) << int(c.status);
  }
}

TEST(CouplerDriver, StatusTextFitsItsBufferAndIsCutSafely) {
  std::size_t longest = 0;
  for (int s = 0; s < 256; ++s) {
    // Eight bytes more than the size passed on, so a write past that size lands in the filler and
    // can be seen.
    std::array<char, COUPLER_STATUS_TEXT_SIZE + 8> text{};
    text.fill('#');
    const auto n = static_cast<std::size_t>(
        coupler_status_text(static_cast<std::uint8_t>(s), text.data(), COUPLER_STATUS_TEXT_SIZE));
    EXPECT_EQ(std::strlen(text.data()), n) << s;
    EXPECT_EQ(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(n), '\n'), 8) << s;
    EXPECT_EQ(text[COUPLER_STATUS_TEXT_SIZE], '#') << s << ": written past the size";
    longest = std::max(longest, n);
  }
  // The longest text is that of 0x7F, where each line has its longer wording. With the terminating
  // zero it needs 259 bytes, so a change of wording must be checked against
  // COUPLER_STATUS_TEXT_SIZE.
  EXPECT_EQ(longest, 258u);
  std::array<char, 16> small{};
  small.fill('#');
  // A size of 10 leaves room for 9 characters and the terminating zero at index 9. The return
  // value counts what was stored, not the full text, and index 10 stays untouched.
  EXPECT_EQ(coupler_status_text(0x00, small.data(), 10), 9);
  EXPECT_STREQ(small.data(), "Auto-cont");
  EXPECT_EQ(small[10], '#');
}

}  // namespace

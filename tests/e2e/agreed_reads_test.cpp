// Answers without a check code, on a noisy line: sha_eeprom_test's "Read memory" at 1e-3
// and coupler_test's branch lists at 1e-2, each over several fixed seeds. Memory is
// printed only as the chip holds it, or the read says it failed; a branch list shown
// without the "may be missing" line holds exactly the branch's devices.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/roms.h"
#include "support/truth_checker.h"

namespace {

using namespace std::chrono_literals;
using namespace test_support;

// Gives a bare "faults" member without outer braces, so the caller splices it into its own
// scenario object and closes that object itself. std::to_string writes a double with six decimals:
// 0.001 becomes 0.001000, and a rate below 0.0000005 would come out as zero.
std::string faults_json(double corrupt, double loss, int seed) {
  return R"("faults": {"corrupt_rate": )" + std::to_string(corrupt) + R"(, "loss_rate": )" +
         std::to_string(loss) + R"(, "seed": )" + std::to_string(seed) + "}";
}

// ---------------------------------------------------------------- sha_eeprom_test

// Page 0 all 0xFF (where the flipped bits first showed), pages 1-3 bytes of every kind.
std::vector<std::uint8_t> sha_memory() {
  std::vector<std::uint8_t> memory(0x80, 0xFF);
  // 37 is odd, so the 96 bytes from 0x20 to 0x7F all differ, and none of them is 0xFF: address
  // 0x20 gives 1189 mod 256 = 0xA5, address 0x21 gives 0xCA. A byte taken from another address in
  // these pages, or an idle 0xFF, therefore cannot pass for the right one.
  for (std::size_t a = 0x20; a < 0x80; ++a) memory[a] = static_cast<std::uint8_t>(a * 37 + 5);
  return memory;
}

// The whole dialogue is prepared as standard input, and the output is judged after the program has
// ended, against the same bytes that the scenario loaded into the chip.
TEST(AgreedReads, ShaReadMemoryOnANoisyLinePrintsOnlyWhatTheChipHolds) {
  const std::vector<std::uint8_t> memory = sha_memory();
  std::string memory_hex;
  for (std::uint8_t b : memory) {
    // Two hex digits and the terminating null.
    char digits[3];
    std::snprintf(digits, sizeof digits, "%02X", b);
    memory_hex += digits;
  }
  // Secret and pages protected: the start-up only asks for the secret and writes nothing,
  // so memory stays as the scenario sets it.
  const std::string chip = R"({"rom": ")" + rom_text(rom_of(0x33, 0xC0FFEE02)) +
                           R"(", "secret": "0123456789ABCDEF", "memory": ")" + memory_hex +
                           R"(", "protect_secret": true, "protect_pages": true})";
  // The four page starts, then one address inside page 0 and one inside page 2.
  const std::vector<std::uint16_t> per_round = {0x00, 0x20, 0x40, 0x60, 0x08, 0x45};
  constexpr int ROUNDS = 8;
  std::vector<std::uint16_t> addresses;
  // The same eight bytes as the chip's "secret" in the scenario.
  std::string input = "01 23 45 67 89 AB CD EF\n";
  for (int r = 0; r < ROUNDS; ++r) {
    for (std::uint16_t a : per_round) {
      addresses.push_back(a);
      // The address is typed in decimal: 0x45 goes in as 69. Eight rounds of six addresses make 48
      // reads a run.
      input += "1\n" + std::to_string(a) + "\n";
    }
  }
  input += "15\n";

  CheckResult all;
  for (int seed : {21, 22, 23, 24, 25, 26}) {
    // Declared before the simulator and the program, so it is destroyed after both and the
    // scenario file outlives its reader.
    TempDir dir;
    SimulatorProcess sim(dir.write("sha.json", R"({"devices": [{"family": 16, "serial": 77}, )" +
                                                   chip + "], " + faults_json(0.001, 0.001, seed) +
                                                   "}"));
    ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
    Process program(bin_path("sha_eeprom_test"), {sim.pty_path()},
                    ProcessOptions{"", input, false});
    const auto status = program.wait_exit(120s);
    // A detection reply damaged on the line ends the start (status 1, nothing read).
    ASSERT_TRUE(status) << "seed " << seed << " did not end";
    const CheckResult checked = check_sha_read_output(program.out(), memory, addresses);
    // An EXPECT, so that wrong bytes under one seed do not keep the later seeds from running; the
    // message names the seed to repeat.
    EXPECT_TRUE(checked.wrong.empty()) << "seed " << seed << ": " << describe(checked);
    all.values += checked.values;
    all.passes += checked.passes;
    all.failures += checked.failures;
  }
  std::printf("sha_eeprom_test read memory at 1e-3: %zu reads, %zu failed, %zu bytes judged\n",
              all.passes, all.failures, all.values);
  // Six runs ask for 288 reads, and the total must exceed 192. One run that ends at its start
  // still leaves 240; two leave 192, which is too few.
  EXPECT_GT(all.passes, 4 * addresses.size()) << "most runs must reach the menu";
  // Without this a program that reported every read as failed would pass, since it prints no wrong
  // byte. Of 240 reads at most 23 may fail.
  EXPECT_GT(all.passes, 10 * all.failures) << "most reads must still succeed";
}

// ---------------------------------------------------------------- coupler_test

TEST(AgreedReads, CouplerListsOnANoisyLineAreCompleteOrSayTheyMayNotBe) {
  // Several devices a branch, so that the search meets discrepancies to damage.
  const CouplerTruth truth{
      in_search_order({rom_of(0x01, 0x4101), rom_of(0x01, 0x4102), rom_of(0x28, 0x4103)}),
      in_search_order({rom_of(0x01, 0x4201), rom_of(0x10, 0x4202)})};
  // Writes a branch as a JSON array of registration numbers; an empty branch becomes [].
  const auto devices = [](const std::vector<RomNumber>& roms) {
    std::string text;
    for (const RomNumber& rom : roms)
      text += std::string(text.empty() ? "" : ", ") + R"({"rom": ")" + rom_text(rom) + R"("})";
    return "[" + text + "]";
  };
  // Ends after the comma that follows the device array, leaving the object open for the faults and
  // the closing brace added for each seed. The family 1 device sits outside both branches and is
  // in neither truth list.
  const std::string bus = R"({"devices": [{"family": 1, "serial": 4001}, {"rom": ")" +
                          rom_text(rom_of(0x1F, 0x4001)) + R"(", "branches": {"main": )" +
                          devices(truth.main) + R"(, "aux": )" + devices(truth.aux) + "}}], ";

  std::size_t lists = 0, complete = 0;
  for (int seed = 31; seed < 43; ++seed) {
    TempDir dir;
    const ProgramRun run = run_once_on_simulator(
        "coupler_test", dir.write("bus.json", bus + faults_json(0.01, 0.001, seed) + "}"), 60s);
    ASSERT_TRUE(run.status) << "seed " << seed << " did not end";
    const CheckResult checked = check_coupler_output(run.out, truth);
    EXPECT_TRUE(checked.wrong.empty()) << "seed " << seed << ": " << describe(checked) << "\n"
                                       << run.out;
    lists += checked.passes;
    for (const std::string heading :
         {"The device on the main branch\n", "The device on the Auxiliary branch\n"}) {
      const std::size_t at = run.out.find(heading);
      // A run that ended before this list was printed counts neither for nor against completeness.
      if (at == std::string::npos) continue;
      // A blank line closes a list. If there is none, the length computed below is larger than the
      // text left, and substr takes everything to the end.
      const std::size_t end = run.out.find("\n\n", at);
      const std::string list = run.out.substr(at, end - at);
      if (list.find(LIST_MAYBE_INCOMPLETE) == std::string::npos) ++complete;
    }
  }
  std::printf("coupler_test at 1e-2: %zu branch lists, %zu shown as complete (all true)\n", lists,
              complete);
  // Twelve seeds with two branches each give at most 24 lists, so at least 17 must appear.
  EXPECT_GT(lists, 16u) << "most runs must reach the lists";
  EXPECT_GT(2 * complete, lists) << "most lists must still come out complete";
}

// ---------------------------------------------------------------- switch_test

TEST(AgreedReads, SwitchMenusOnANoisyLineAreCompleteOrSayTheyMayNotBe) {
  // The serial numbers differ in their two lowest bits (01, 10, 11), so the search has to branch
  // at both and has discrepancies to damage.
  const std::vector<SwitchTruth> truth = {{rom_of(0x12, 0x5101), 2, true, true, true},
                                          {rom_of(0x12, 0x5102), 2, true, true, true},
                                          {rom_of(0x12, 0x5103), 2, true, true, true}};
  std::string devices;
  for (const SwitchTruth& sw : truth)
    devices += std::string(devices.empty() ? "" : ", ") + R"({"rom": ")" + rom_text(sw.rom) +
               R"(", "supply": true})";
  std::size_t menus = 0, complete = 0;
  for (int seed = 51; seed < 59; ++seed) {
    TempDir dir;
    const std::string scenario = dir.write(
        "bus.json", R"({"devices": [)" + devices + "], " + faults_json(0.01, 0.001, seed) + "}");
    SimulatorProcess sim(scenario);
    ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
    // No input: the menu is shown once, then the end of input ends the program.
    Process program(bin_path("switch_test"), {sim.pty_path()}, ProcessOptions{"", "", false});
    ASSERT_TRUE(program.wait_exit(60s)) << "seed " << seed << " did not end";
    const std::string out = program.out();
    const CheckResult checked = check_switch_output(out, truth);
    EXPECT_TRUE(checked.wrong.empty()) << "seed " << seed << ": " << describe(checked) << "\n" << out;
    // Tested after the check above, so the output of a run without a menu is still judged but does
    // not enter the totals.
    if (out.find("Pick a device\n") == std::string::npos) continue;
    ++menus;
    if (out.find(LIST_MAYBE_INCOMPLETE) == std::string::npos) ++complete;
  }
  std::printf("switch_test at 1e-2: %zu menus, %zu shown as complete (all true)\n", menus,
              complete);
  // At least six of the eight runs.
  EXPECT_GT(menus, 5u) << "most runs must reach the menu";
  // Keeps a program that always adds the warning line from passing: of six menus, at least four
  // must come without it.
  EXPECT_GT(2 * complete, menus) << "most menus must still come out complete";
}

}  // namespace

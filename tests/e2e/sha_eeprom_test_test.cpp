// sha_eeprom_test as a process against tessel_sim, with scripted standard input: the
// start-up paths for each protection state, every menu choice, refused entries, input
// that is not a number and the end of input.

#include <gtest/gtest.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/roms.h"

#ifndef TESSEL_SHA_DEFAULT_SECRET
#error "the build passes the program's default bus master secret"
#endif

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::exited_with;
using test_support::ExitStatus;
using test_support::Process;
using test_support::SimulatorProcess;
using test_support::TempDir;
using Bytes = std::vector<std::uint8_t>;

// The limit for one whole run of the program: start-up, its block writes and the scripted session
// together, not for a single answer.
constexpr auto TIMEOUT = 60s;

// This text does two jobs: it is expected output, and it is the separator at which run_with cuts
// that output. It has to match the program byte for byte, since with one character different no
// cut is made and the whole output lands in parts[0].
const char* const MENU =
    "PICK AN OPERATION:\n\n"
    "(1)  Read memory\n"
    "(2)  Write scratchpad\n"
    "(3)  Read scratchpad\n"
    "(4)  Copy scratchpad\n"
    "(5)  Load First Secret with Address\n"
    "(6)  Compute Next Secret\n"
    "(7)  Read Auth page\n"
    "(8)  Change/Load Secret Only\n"
    "(9)  Change Bus Master Secret\n"
    "(10) Write Protect Secret\n"
    "(11) Write Protect pages 0 to 3\n"
    "(12) EPROM mode control for page 1\n"
    "(13) Write Protect page 0 only\n"
    "(14) Print Current Bus Master Secret.\n"
    "(15) QUIT\n";

// The hint the program prints after each prompt for eight bytes. The expected texts append it to
// the prompt itself.
const char* const EXAMPLE = "AA AA AA AA AA AA AA AA  <- Example\n";

// Takes hex digits in pairs without separators, so "F00D" gives F0 0D. A last digit without a
// partner is dropped, and std::stoi throws on a pair that does not start as a number.
Bytes from_hex(const std::string& text)
{
    Bytes bytes;
    for (std::size_t i = 0; i + 1 < text.size(); i += 2) {
        bytes.push_back(static_cast<std::uint8_t>(std::stoi(text.substr(i, 2), nullptr, 16)));
    }
    return bytes;
}

// The same secret that Chip carries as text, here as bytes for comparing with printed output. It
// is computed during static initialization, before a test body runs.
const Bytes DEFAULT_SECRET = from_hex(TESSEL_SHA_DEFAULT_SECRET);
const Bytes OTHER_SECRET = {0x5E, 0xC2, 0xE7, 0x00, 0x42, 0x99, 0x17, 0xA3};
// Goes into the scenario as text and is expected back as bytes when MenuChoices reads the register
// page, so both sides have to use this one constant.
const RomNumber SHA_ROM = test_support::rom_of(0x33, 0x0000C0FFEE01);

// Bytes as the program prints them: "%02X " each.
std::string printed(const Bytes& bytes)
{
    std::string text;
    // Two hex digits, the space and the terminating null fill the four bytes exactly.
    char digits[4];
    for (auto b : bytes) {
        std::snprintf(digits, sizeof digits, "%02X ", b);
        text += digits;
    }
    return text;
}

// The same bytes as an entry types them.
std::string typed(const Bytes& bytes)
{
    std::string text = printed(bytes);
    // Replaces the trailing space that printed leaves, so {0x11, 0x22} becomes "11 22" and a
    // newline. It needs at least one byte, because back() on an empty string is undefined.
    text.back() = '\n';
    return text;
}

Bytes fill(std::uint8_t value, std::size_t count = 8) { return Bytes(count, value); }

// The data pages the scenarios start with: byte a holds a.
Bytes pattern(std::uint16_t from, std::size_t count = 32)
{
    Bytes bytes;
    for (std::size_t i = 0; i < count; ++i) {
        const auto a = static_cast<std::size_t>(from) + i;
        // Byte values equal to their addresses make a shifted or unwritten block visible:
        // pattern(0x20) is 20 to 3F, quite unlike the 0xFF that start-up writes. Addresses from
        // 0x80 on are not data pages and give 0xFF.
        bytes.push_back(a < 0x80 ? static_cast<std::uint8_t>(a) : 0xFF);
    }
    return bytes;
}

// Choice 1's output for 32 bytes.
std::string read_output(const Bytes& bytes)
{
    std::string text = "\nEnter memory address to read as integer\n\n";
    for (int line = 0; line < 4; ++line) {
        // Each line takes eight bytes by iterator without a bounds check, so the caller must pass
        // at least 32. The space after a line's last byte stays in front of the newline.
        text += printed(Bytes(bytes.begin() + 8 * line, bytes.begin() + 8 * line + 8)) + "\n";
    }
    return text + "Read Complete\n\n\n";
}

// What a scenario can vary about the simulated chip. The defaults describe one that is on the bus,
// unprotected, and holds the secret the program assumes, so a test sets just the fields it is
// about.
struct Chip {
    // Sixteen hex digits for the eight bytes. They are pasted into the JSON as they are, with no
    // escaping.
    std::string secret = TESSEL_SHA_DEFAULT_SECRET;
    bool protect_secret = false;
    bool protect_pages = false;
    bool protect_page0 = false;
    // The start value of the byte at 0x8B. The start-up test sets it to 0x55 and expects the
    // program to ask for the secret although nothing is protected.
    int factory_byte = 0;
    bool present = true;
};

// Builds the simulator's JSON by joining strings. The memory field holds the 0x80 data bytes of
// pattern as 256 hex digits, so a block the program fails to write still shows its own address
// values.
std::string scenario(const Chip& chip)
{
    std::string memory;
    for (auto b : pattern(0, 0x80)) {
        char digits[3];
        std::snprintf(digits, sizeof digits, "%02X", b);
        memory += digits;
    }
    std::string sha = R"({"rom": ")" + test_support::rom_text(SHA_ROM) + R"(", "secret": ")" +
                      chip.secret + R"(", "memory": ")" + memory + R"(")";
    sha += std::string(R"(, "protect_secret": )") + (chip.protect_secret ? "true" : "false");
    sha += std::string(R"(, "protect_pages": )") + (chip.protect_pages ? "true" : "false");
    sha += std::string(R"(, "protect_page0": )") + (chip.protect_page0 ? "true" : "false");
    sha += R"(, "factory_byte": )" + std::to_string(chip.factory_byte) + "}";
    // This second device is there in every scenario. With the chip absent the bus is therefore not
    // empty, and the program has to tell that none of the devices on it is the one it wants.
    std::string devices = R"({"family": 16, "serial": 77})";
    if (chip.present) {
        devices += ", " + sha;
    }
    return R"({"devices": [)" + devices + "]}";
}

struct ProgramRun {
    // The complete output, uncut, for comparing runs that never reach the menu and for showing
    // with a failure.
    std::string out;
    // Empty when the wait gave no exit status. Comparing that with exited_with(0) fails the
    // expectation, so callers need no separate check.
    std::optional<ExitStatus> status;
    // The output cut at every menu: [0] is the start-up, [k] what the k-th choice printed.
    std::vector<std::string> parts;
};

// Hands the whole session over as standard input in one go, waits for the program to end and only
// then cuts the output. The simulator belongs to the caller, so several runs can share one port
// and one chip.
ProgramRun run_with(const std::string& port, const std::string& input)
{
    Process program(bin_path("sha_eeprom_test"), {port}, {.working_dir = {}, .stdin_text = input,
                                                          .keep_stdin_open = false});
    ProgramRun run;
    run.status = program.wait_exit(TIMEOUT);
    run.out = program.out();
    std::size_t from = 0;
    // Each menu found closes one part, and the search goes on behind it. With output "S MENU A
    // MENU" the parts are "S ", " A " and an empty rest.
    for (std::size_t at = run.out.find(MENU); at != std::string::npos;
         at = run.out.find(MENU, from)) {
        run.parts.push_back(run.out.substr(from, at - from));
        from = at + std::string(MENU).size();
    }
    // The rest after the last menu is stored even when empty, so n menus always give n + 1 parts
    // and parts.back() is valid without any menu.
    run.parts.push_back(run.out.substr(from));
    return run;
}

// Starts a fresh simulator for each call, so nothing written or protected in one run reaches the
// next. The directory is declared first and thus outlives the simulator that was given a file in
// it.
ProgramRun run_program(const Chip& chip, const std::string& input)
{
    TempDir dir;
    SimulatorProcess sim(dir.write("sha.json", scenario(chip)));
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot
    // stand in a function that returns one.
    EXPECT_FALSE(sim.pty_path().empty());
    return run_with(sim.pty_path(), input);
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

// Start-up output when no secret has to be entered: the program shows its built-in secret.
// Refusals of single blocks, if there are any, come before this text.
std::string startup_unprotected() { return "Current Bus Master Secret Is:\n" + printed(DEFAULT_SECRET) + "\n"; }

}  // namespace

// The ways to end with status 1 before a menu is shown: a wrong number of arguments, a port that
// cannot be opened, and a bus without the chip.
TEST(ShaEepromProgram, ArgumentsAndNoDevice)
{
    const std::string usage =
        "Tessel Net name required on command line!\n"
        " (example: \"COM1\" (Win32 KT139),\"/dev/cua0\" (Linux KT139),\"1\" (Win32 Zenrac)\n";
    // Exactly one argument is accepted, so both none and two must give the usage text.
    for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"COM1", "COM2"}}) {
        Process program(bin_path("sha_eeprom_test"), args);
        EXPECT_EQ(program.wait_exit(TIMEOUT), exited_with(1));
        EXPECT_EQ(program.out(), usage);
    }

    Process no_port(bin_path("sha_eeprom_test"), {"COM9"});
    EXPECT_EQ(no_port.wait_exit(TIMEOUT), exited_with(1));
    EXPECT_EQ(no_port.out(), "Error 8: Open COM Failed\r\nCould not acquire the port.\n");

    Chip absent;
    absent.present = false;
    // The input would read memory if a menu came up. The exact comparison below shows that none
    // does.
    const ProgramRun run = run_program(absent, "1\n0\n");
    EXPECT_EQ(run.status, exited_with(1));
    EXPECT_EQ(run.out, "KT956 not found on Tessel Network\n");
}

// At start-up the program fills the data pages with 0xFF in blocks of eight bytes, as far as
// protection and the secret allow. Each case compares what it prints meanwhile and then reads
// pages 0 and 1 back to see what really reached the chip.
TEST(ShaEepromProgram, StartUpPaths)
{
    const std::string ask = "Please Enter the Current Secret\n" + std::string(EXAMPLE);
    const std::string not_matching = "ERROR DUE TO NOT MATCHING MAC.\n";
    const std::string page0_refused = "PAGE 0 IS WRITE PROTECTED\n";
    // One refusal per block, not per page: page 0 has blocks at 0, 8, 16 and 24, so its protection
    // alone yields four of these pairs of lines.
    auto refused_block = [&](int address) {
        return page0_refused + "MEMORY ADDRESS " + std::to_string(address) + " DIDN'T WRITE\n";
    };
    Chip secret_locked;
    secret_locked.secret = "F00DF00DF00DF00D";
    secret_locked.protect_secret = true;
    Chip secret_and_page0 = secret_locked;
    // With the secret locked as well, the program leaves page 0 out instead of trying it, so the
    // expected start-up for this chip has no refusal lines.
    secret_and_page0.protect_page0 = true;
    Chip secret_and_pages = secret_locked;
    secret_and_pages.protect_pages = true;
    Chip factory_byte;
    factory_byte.secret = "F00DF00DF00DF00D";
    factory_byte.factory_byte = 0x55;
    Chip page0;
    page0.protect_page0 = true;

    struct Case {
        const char* name;
        Chip chip;
        std::string input;
        std::string startup;
        // Contents of addresses 0 to 31 and 32 to 63 after start-up: 0xFF where the blocks were
        // written, the address pattern where they were not.
        Bytes page0_after, page1_after;
    };
    const std::string right = typed(from_hex("F00DF00DF00DF00D"));
    const Case cases[] = {
        {"nothing protected: every block gets eight 0xFF", Chip{}, "", startup_unprotected(),
         fill(0xFF, 32), fill(0xFF, 32)},
        {"page 0 protected", page0, "",
         refused_block(0) + refused_block(8) + refused_block(16) + refused_block(24) +
             startup_unprotected(),
         pattern(0x00), fill(0xFF, 32)},
        {"secret protected: rewritten under the secret entered", secret_locked, right,
         ask + "The secret read was:\n" + printed(from_hex("F00DF00DF00DF00D")) + "\n\n",
         fill(0xFF, 32), fill(0xFF, 32)},
        {"secret protected, a wrong secret entered", secret_locked, typed(OTHER_SECRET),
         ask + "The secret read was:\n" + printed(OTHER_SECRET) + "\n\n" + [&] {
             std::string s;
             // One line for every block: four pages of 32 bytes are 128 bytes, and 128 / 8 = 16. A
             // wrong secret does not stop the loop at the first failure.
             for (int i = 0; i < 16; ++i) s += not_matching;
             return s;
         }(),
         pattern(0x00), pattern(0x20)},
        {"secret protected, entry refused", secret_locked, "F0 0D F0 0D F0 0D F0 XY\n",
         ask + "DIDN'T PARSE\n\n" + [&] {
             std::string s;
             // An entry that does not parse is not asked for again. The program goes on to the
             // writes, and all 16 fail just as with a wrong secret.
             for (int i = 0; i < 16; ++i) s += not_matching;
             return s;
         }(),
         pattern(0x00), pattern(0x20)},
        {"secret and page 0 protected: pages 1 to 3 only", secret_and_page0, right,
         ask + "The secret read was:\n" + printed(from_hex("F00DF00DF00DF00D")) + "\n\n",
         pattern(0x00), fill(0xFF, 32)},
        {"secret and pages protected: nothing written", secret_and_pages, right,
         ask + "The secret that was read:\n" + printed(from_hex("F00DF00DF00DF00D")) + "\n",
         pattern(0x00), pattern(0x20)},
        {"byte 0x8B set: the secret is asked for as well", factory_byte, right,
         ask + "The secret read was:\n" + printed(from_hex("F00DF00DF00DF00D")) + "\n\n",
         fill(0xFF, 32), fill(0xFF, 32)},
    };
    for (const auto& c : cases) {
        // The start-up entry, two reads and quit. Cases without a secret prompt have an empty
        // entry; if the program asked anyway, it would take the menu choices as its answer and the
        // number of parts would no longer fit.
        const ProgramRun run = run_program(c.chip, c.input + "1\n0\n1\n32\n15\n");
        EXPECT_EQ(run.status, exited_with(0)) << c.name;
        // Three choices mean three menus and so four parts. This has to be fatal, as the lines
        // below index up to parts[3].
        ASSERT_EQ(run.parts.size(), 4u) << c.name << "\n" << run.out;
        EXPECT_EQ(run.parts[0], c.startup) << c.name;
        EXPECT_EQ(run.parts[1], read_output(c.page0_after)) << c.name;
        EXPECT_EQ(run.parts[2], read_output(c.page1_after)) << c.name;
        EXPECT_EQ(run.parts[3], "") << c.name;
    }
}

// Every choice, in the order a session would use them, each followed by what shows
// its effect on the chip.
TEST(ShaEepromProgram, MenuChoices)
{
    const Bytes data = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const Bytes challenge = {0xC0, 0xC1, 0xC2, 0xC3, 0xC4, 0xC5, 0xC6, 0xC7};
    const std::string write_prompt = "\nEnter the 8 bytes of data to be written.\n" + std::string(EXAMPLE);

    // One menu choice with its answers, and what it must print before the next menu. All steps run
    // in one process on one chip, so each depends on the secrets, data and protection left by
    // those before it.
    struct Step {
        std::string input;
        std::string output;  // empty: checked separately
    };
    Bytes page2 = fill(0xFF, 32);
    // Page 2 starts at 64 and the first step writes at 72, hence offset 72 - 64 = 8. The other 24
    // bytes are the 0xFF from start-up.
    std::copy(data.begin(), data.end(), page2.begin() + 8);
    const std::vector<Step> steps = {
        // 2, 3, 4: write at 72, look at it, copy it under the default secret
        {"2\n" + typed(data) + "72\n",
         write_prompt + "\nNow enter the address as an integer.\nWrite complete\n\n\n"},
        {"3\n", "\nAddress is:   72\nE/S Data is:  07\nScratch pad data is:\n" + printed(data) + "\n\n\n"},
        {"4\n72\n", "\nEnter address to copy to as an integer.\nCopy Scratch Pad Complete\n\n\n"},
        {"1\n64\n", read_output(page2)},
        // 7: authenticated read mid-page returns the whole page from its start
        {"7\n" + typed(challenge) + "69\n",
         "\nEnter the 8 bytes of challenge to use.\n" + std::string(EXAMPLE) +
             "\nEnter address of page to read authenticate\n\n" + printed(Bytes(page2.begin(), page2.begin() + 8)) +
             "\n" + printed(Bytes(page2.begin() + 8, page2.begin() + 16)) + "\n" +
             printed(Bytes(page2.begin() + 16, page2.begin() + 24)) + "\n" +
             printed(Bytes(page2.begin() + 24, page2.end())) + "\n\nRead Authenticate Complete\n\n\n"},
        // 5 below 0x80 writes data and leaves the bus master secret
        {"5\n" + typed(challenge) + "16\n",
         write_prompt + "\nEnter the address where you want to load the secret as an integer.\nLoad Complete\n\n\n"},
        {"14\n", "\nThe Current Bus Master Secret is:\n" + printed(DEFAULT_SECRET) + "\n\n\n"},
        // 5 at 128 loads the secret and the bus master's copy follows
        {"5\n" + typed(OTHER_SECRET) + "128\n",
         write_prompt + "\nEnter the address where you want to load the secret as an integer.\nLoad Complete\n\n\n"},
        {"14\n", "\nThe Current Bus Master Secret is:\n" + printed(OTHER_SECRET) + "\n\n\n"},
        // 6: next secret, then an authenticated read proves both sides agree
        {"6\n0\n", ""},
        {"7\n" + typed(challenge) + "0\n", ""},
        // 9: a wrong bus master secret makes the chip refuse a copy
        {"9\n" + typed(data) + "",
         "\nEnter 8 byte secret you wish to load for Bus Master\n" + std::string(EXAMPLE) +
             "Bus Master Secret Changed.\n"},
        {"2\n" + typed(challenge) + "40\n",
         write_prompt + "\nNow enter the address as an integer.\nWrite complete\n\n\n"},
        {"4\n40\n",
         "\nEnter address to copy to as an integer.\nERROR DUE TO NOT MATCHING MAC.\nCOPY DIDN'T WORK\n\n\n"},
        // 8: load a new secret on both sides; copies work again
        {"8\n" + typed(OTHER_SECRET),
         "\nEnter 8 byte secret you wish to load/change\n" + std::string(EXAMPLE) + "Secret Loaded\n\n\n"},
        {"2\n" + typed(challenge) + "40\n",
         write_prompt + "\nNow enter the address as an integer.\nWrite complete\n\n\n"},
        {"4\n40\n", "\nEnter address to copy to as an integer.\nCopy Scratch Pad Complete\n\n\n"},
        // 12 and 13 set their control bytes
        {"12\n", "\nEPROM mode control activated for page 1.\n\n\n"},
        {"13\n", "\nPage 0 Write-protected\n\n\n"},
        {"5\n" + typed(data) + "8\n",
         write_prompt + "\nEnter the address where you want to load the secret as an integer.\n"
                        "PAGE 0 IS WRITE PROTECTED\nLOAD DIDN'T WORK\n\n\n"},
        // 11 protects every data page, 10 the secret
        {"11\n", "\nPages 0 to 3 write protected\n\n\n"},
        {"5\n" + typed(data) + "96\n",
         write_prompt + "\nEnter the address where you want to load the secret as an integer.\n"
                        "PAGE 0 TO 3 WRITE PROTECTED\nLOAD DIDN'T WORK\n\n\n"},
        {"10\n", "\nSecret Locked\n\n\n"},
        {"8\n" + typed(data),
         "\nEnter 8 byte secret you wish to load/change\n" + std::string(EXAMPLE) +
             "SECRET IS WRITE PROTECTED CAN NOT LOAD FIRST SECRET\nSECRET NOT LOADED\n\n\n"},
        {"1\n128\n", ""},
        // 0 and 16 show the menu again and do nothing
        {"0\n", ""},
        {"16\n", ""},
    };
    std::string input;
    for (const auto& s : steps) {
        input += s.input;
    }
    const ProgramRun run = run_program(Chip{}, input + "15\n");
    EXPECT_EQ(run.status, exited_with(0));
    // One part for start-up, one per step and one after quit: 27 steps give 29 parts. An input
    // that took one line too many or too few would show here, before the fixed indices below are
    // used.
    ASSERT_EQ(run.parts.size(), steps.size() + 2) << run.out;
    EXPECT_EQ(run.parts[0], startup_unprotected());
    for (std::size_t i = 0; i < steps.size(); ++i) {
        if (!steps[i].output.empty()) {
            // Step i is parts[i + 1], since parts[0] is the start-up. The fixed indices below
            // follow the same rule, so adding or removing a step means shifting those that come
            // after it: parts[10] is step 9, choice 6.
            EXPECT_EQ(run.parts[i + 1], steps[i].output) << "step " << i << ": " << steps[i].input;
        }
    }
    // 6: the new secret is printed, and the next authenticated read succeeds with it.
    const std::string& next = run.parts[10];
    // rfind with position 0 can match only at the very start, so this tests for a prefix.
    EXPECT_EQ(next.rfind("\nEnter the address for the page of data to use in computation\n", 0), 0u) << next;
    EXPECT_NE(next.find("Next secret is complete\n\n\n"), std::string::npos) << next;
    // The computed secret cannot be predicted here, but it must differ from the one loaded before
    // it; finding the old bytes would mean nothing was computed.
    EXPECT_EQ(next.find(printed(OTHER_SECRET)), std::string::npos) << next;
    EXPECT_NE(run.parts[11].find("Read Authenticate Complete\n\n\n"), std::string::npos) << run.parts[11];
    // The register page shows the four control bytes the menu set, the secret hidden.
    Bytes registers = fill(0xFF, 8);
    // Addresses 136 to 143. The 0xAA at 136, 137, 140 and 141 come from choices 10 to 13, while
    // 139, which is 0x8B, keeps the zero of Chip's factory_byte.
    const Bytes row = {0xAA, 0xAA, 0x00, 0x00, 0xAA, 0xAA, 0x00, 0x00};
    registers.insert(registers.end(), row.begin(), row.end());
    registers.insert(registers.end(), SHA_ROM.begin(), SHA_ROM.end());
    const Bytes tail = fill(0xFF, 8);
    registers.insert(registers.end(), tail.begin(), tail.end());
    // Step 24 reads from 128: eight bytes of 0xFF in place of the secret, the control row, the ROM
    // number and eight more 0xFF, together the 32 bytes read_output needs.
    EXPECT_EQ(run.parts[25], read_output(registers));
    EXPECT_EQ(run.parts[26], "");
    EXPECT_EQ(run.parts[27], "");
    EXPECT_EQ(run.parts.back(), "");
}

// Each case enters something malformed and then uses choice 14 to show which secret the program
// holds afterwards.
TEST(ShaEepromProgram, EntriesAndNumbersThatDoNotParse)
{
    const std::string change = "\nEnter 8 byte secret you wish to load for Bus Master\n" + std::string(EXAMPLE);
    const std::string show = "\nThe Current Bus Master Secret is:\n";
    struct Case {
        const char* name;
        std::string input;
        std::vector<std::string> parts;  // after the start-up
    };
    // A bad line is consumed whole: in "abc 14" the 14 is not taken as a choice, and what follows
    // the single C in the third entry does not reach the menu. Tokens are cut, not rejected, for
    // length, so 1122 counts as 11 and the next byte is 33. A non-hex token refuses the entry,
    // whereas a single character ends it early and leaves the remaining bytes at 0xFF.
    const Case cases[] = {
        {"a character that is not hex", "9\n12 34 ZZ 56 78 9A BC DE\n14\n",
         {change + "DIDN'T PARSE\n", show + printed(DEFAULT_SECRET) + "\n\n\n"}},
        {"an overlong token is cut to two characters", "9\n1122 33 44 55 66 77 88 99\n14\n",
         {change + "Bus Master Secret Changed.\n",
          show + printed({0x11, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88, 0x99}) + "\n\n\n"}},
        // Only two of the entry bytes change; all eight become the bus master secret.
        {"a single character ends the entry: two bytes change", "9\nA1 B2 C D4 E5 F6 07 18\n14\n",
         {change + "Bus Master Secret Changed.\n",
          show + printed({0xA1, 0xB2, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}) + "\n\n\n"}},
        {"a choice that is not a number", "abc 14\n14\n", {"", show + printed(DEFAULT_SECRET) + "\n\n\n"}},
        {"a choice with letters after it", "14x\n14\n", {"", show + printed(DEFAULT_SECRET) + "\n\n\n"}},
        {"an address that is not a number", "1\nsixty four\n14\n",
         {"\nEnter memory address to read as integer\n", show + printed(DEFAULT_SECRET) + "\n\n\n"}},
        {"a refused entry touches nothing", "8\nGG GG GG GG GG GG GG GG\n14\n",
         {"\nEnter 8 byte secret you wish to load/change\n" + std::string(EXAMPLE) + "DIDN'T PARSE\n",
          show + printed(DEFAULT_SECRET) + "\n\n\n"}},
    };
    for (const auto& c : cases) {
        const ProgramRun run = run_program(Chip{}, c.input + "15\n");
        EXPECT_EQ(run.status, exited_with(0)) << c.name;
        // The listed parts plus the start-up and the empty rest after quit.
        ASSERT_EQ(run.parts.size(), c.parts.size() + 2) << c.name << "\n" << run.out;
        for (std::size_t i = 0; i < c.parts.size(); ++i) {
            EXPECT_EQ(run.parts[i + 1], c.parts[i]) << c.name << " part " << i + 1;
        }
        EXPECT_EQ(run.parts.back(), "") << c.name;
    }
}

TEST(ShaEepromProgram, EndOfInputEndsLikeQuit)
{
    struct Case {
        const char* name;
        std::string input;
        // How often the menu must appear. Input that ends inside a choice abandons only that
        // choice: the menu comes once more, and there the end of input quits, giving 2.
        std::size_t menus;
    };
    const Case cases[] = {
        {"no input at all", "", 1},
        {"after a choice", "14\n", 2},
        {"inside an eight-byte entry", "9\n11 22 33\n", 2},
        {"where an address belongs", "4\n", 2},
    };
    TempDir dir;
    // One simulator serves all the runs, so the chip keeps its contents from run to run, while
    // each process starts again with its built-in secret.
    SimulatorProcess sim(dir.write("sha.json", scenario(Chip{})));
    ASSERT_FALSE(sim.pty_path().empty());
    for (const auto& c : cases) {
        // The same port for every run: each one must have released it.
        const ProgramRun run = run_with(sim.pty_path(), c.input);
        EXPECT_EQ(run.status, exited_with(0)) << c.name;
        EXPECT_EQ(occurrences(run.out, MENU), c.menus) << c.name << "\n" << run.out;
        EXPECT_EQ(run.parts.back(), "") << c.name;
    }
    // An entry cut short by the end of input changes nothing.
    const ProgramRun run = run_with(sim.pty_path(), "9\n11 22 33\n");
    // Three of eight bytes followed by the end of input count as a refusal, unlike an entry ended
    // by a single character, which is accepted.
    EXPECT_EQ(run.parts[1], "\nEnter 8 byte secret you wish to load for Bus Master\n" + std::string(EXAMPLE) +
                                "DIDN'T PARSE\n");
}

// The example buses shipped for this program start up as their descriptions say, and
// the secret they name works for an authenticated read.
TEST(ShaEepromProgram, ShippedExamples)
{
    const std::string ask = "Please Enter the Current Secret\n" + std::string(EXAMPLE);
    const Bytes known = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
    const Bytes zeros = fill(0x00);
    std::string page0_refused;
    // The blocks of page 0 at 0, 8, 16 and 24, each refused with its own pair of lines.
    for (int address = 0; address < 32; address += 8) {
        page0_refused += "PAGE 0 IS WRITE PROTECTED\nMEMORY ADDRESS " + std::to_string(address) + " DIDN'T WRITE\n";
    }
    struct Case {
        const char* file;
        std::string input;    // the start-up entry, if any, then choice 9 where needed
        std::string startup;
    };
    // Choice 9 changes the program's copy of the secret, not the chip's. The files that ask for a
    // secret at start-up do not need it, because the entry there already sets that copy.
    const std::string use_zeros = "9\n" + typed(zeros);
    const Case cases[] = {
        {"sha_eeprom_test.json", use_zeros, startup_unprotected()},
        {"sha_eeprom_page0_protected.json", use_zeros, page0_refused + startup_unprotected()},
        {"sha_eeprom_secret_protected.json", typed(known), ask + "The secret read was:\n" + printed(known) + "\n\n"},
        {"sha_eeprom_secret_page0_protected.json", typed(known),
         ask + "The secret read was:\n" + printed(known) + "\n\n"},
        {"sha_eeprom_secret_pages_protected.json", typed(known),
         ask + "The secret that was read:\n" + printed(known) + "\n"},
    };
    for (const auto& c : cases) {
        SimulatorProcess sim(test_support::examples_path(c.file));
        ASSERT_FALSE(sim.pty_path().empty()) << c.file;
        // The authenticated read is of page 1, which starts at 32, with eight bytes of 0x5A as the
        // challenge.
        const ProgramRun run = run_with(sim.pty_path(), c.input + "7\n" + typed(fill(0x5A)) + "32\n15\n");
        EXPECT_EQ(run.status, exited_with(0)) << c.file;
        EXPECT_EQ(run.parts[0], c.startup) << c.file;
        // Counted from the end because choice 9 adds a part: the read is parts[1] of 3 without it
        // and parts[2] of 4 with it, in both cases the one before the empty rest after quit.
        EXPECT_NE(run.parts[run.parts.size() - 2].find("Read Authenticate Complete\n\n\n"), std::string::npos)
            << c.file << "\n" << run.out;
    }
}

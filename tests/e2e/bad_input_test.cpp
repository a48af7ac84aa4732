// Bad input to the programs, as processes against tessel_sim: port names that name no
// serial line, "ini.txt" files that are cut, binary, huge, CR-LF or of the wrong shape,
// and console input that is random, overlong, not a number or ends early. Each run
// ends within a bound with the program's own result and a clear reason, and loses
// nothing (files are left as they were).

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::examples_path;
using test_support::exited_with;
using test_support::ExitStatus;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::SimulatorProcess;
using test_support::TempDir;

// Far above what any of these runs needs; reaching it means a hang.
constexpr auto BOUND = 30s;

bool built(const std::string& program) { return std::filesystem::exists(bin_path(program)); }

#define SKIP_UNLESS_BUILT(program)                                                          \
    if (!built(program)) GTEST_SKIP() << (program) << " is not built in " << TESSEL_BIN_DIR

std::string file_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream all;
    all << in.rdbuf();
    return all.str();
}

std::size_t entries_in(const std::string& dir)
{
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        (void)entry;
        ++n;
    }
    return n;
}

bool ends_with(const std::string& text, const std::string& tail)
{
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

std::size_t occurrences(const std::string& text, const std::string& what)
{
    std::size_t count = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
        ++count;
    }
    return count;
}

std::string random_bytes(std::uint32_t seed, std::size_t count)
{
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::string bytes(count, '\0');
    for (char& c : bytes) {
        c = static_cast<char>(byte(generator));
    }
    return bytes;
}

// ---------------------------------------------------------------------------------------
// Port names that name no serial line.

struct PortProgram {
    const char* name;
    const char* refused;  // how standard output ends when the port cannot be opened
    int status;
};

std::ostream& operator<<(std::ostream& out, const PortProgram& p) { return out << p.name; }

constexpr const char* OPEN_FAILED = "Error 8: Open COM Failed\r\n";

const PortProgram PORT_PROGRAMS[] = {
    {"weather_station", OPEN_FAILED, 1},
    {"bus_scan", OPEN_FAILED, 1},
    {"atod_test", OPEN_FAILED, 1},
    {"switch_test", OPEN_FAILED, 1},
    {"addr_switch_test", OPEN_FAILED, 1},
    {"coupler_test", OPEN_FAILED, 1},
    {"humidity_test", "Failed to acquire port.\n", 1},
    {"sha_eeprom_test", "Error 8: Open COM Failed\r\nCould not acquire the port.\n", 1},
};

class BadPortName : public testing::TestWithParam<PortProgram> {};

TEST_P(BadPortName, RefusedWithTheReasonAndTheProgramsStatus)
{
    const PortProgram& p = GetParam();
    SKIP_UNLESS_BUILT(p.name);
    TempDir places;
    const std::string regular = places.write("regular_file", "keep me\n");
    const std::string directory = places.path();
    struct Case {
        const char* label;
        std::string port;
        const char* reason;  // what standard error must say
    };
    const Case cases[] = {
        {"empty", "", "the port name is empty"},
        {"5000 characters", std::string(5000, 'C'), "... (5000 characters): device path too long"},
        {"a 5000-character path", "/dev/" + std::string(4995, 'p'), "device path too long"},
        {"non-existent", "/dev/tessel-no-such-adapter", "no such device"},
        {"a directory", directory, "a directory, not a serial line"},
        {"a regular file", regular, "not a serial line"},
        {"/dev/null", "/dev/null", "not a serial line"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir work;
        Process program(bin_path(p.name), {c.port}, ProcessOptions{work.path(), "", false});
        const std::optional<ExitStatus> status = program.wait_exit(BOUND);
        ASSERT_TRUE(status.has_value()) << "no end within the bound";
        EXPECT_EQ(*status, exited_with(p.status));
        const std::string out = program.out();
        EXPECT_TRUE(ends_with(out, p.refused)) << out;
        EXPECT_EQ(occurrences(out, "Error "), occurrences(p.refused, "Error ")) << out;
        EXPECT_EQ(out.find("Port opened"), std::string::npos) << out;
        const std::string err = program.err();
        EXPECT_NE(err.find(c.reason), std::string::npos) << err;
        EXPECT_LT(err.size(), 300u) << "a name of thousands of characters is not echoed whole";
        // Nothing written: no ini.txt or anything else in the working directory, the
        // file that was named as a port unchanged.
        EXPECT_EQ(entries_in(work.path()), 0u);
        EXPECT_EQ(file_text(regular), "keep me\n");
    }
}

INSTANTIATE_TEST_SUITE_P(Programs, BadPortName, testing::ValuesIn(PORT_PROGRAMS),
                         [](const testing::TestParamInfo<PortProgram>& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------
// ini.txt of every bad shape, read by weather_station against the A/D example station.

const std::regex RECORD(R"(\d\d:\d\d:\d\d, *-?\d+\.\d, \d\d, *\d+\.\d\n)");

constexpr const char* KT617 = "F00000000AA00120";
constexpr const char* KT315 = "EA000801E5A00110";
constexpr const char* KT551 = "4600000005A0011D";

std::string found(const char* kind, const char* rom) { return std::string("Found ") + kind + "\n" + rom + "\n"; }

TEST(BadIniFile, WeatherStationGivesTheFilesResult)
{
    SKIP_UNLESS_BUILT("weather_station");
    SKIP_UNLESS_BUILT("tessel_sim");
    const std::string good = file_text(examples_path("weather_ad.ini.txt"));
    ASSERT_EQ(good, std::string(KT617) + "\n" + KT315 + "\n" + KT551 + "\n0\n");
    const std::string all_three = found("KT617", KT617) + found("KT315", KT315) + found("KT551", KT551);

    std::string crlf;
    for (char c : good) {
        crlf += c == '\n' ? std::string("\r\n") : std::string(1, c);
    }
    std::string binary;
    for (int i = 0; i < 16 * 1024; ++i) {
        binary += static_cast<char>(i % 256);  // starts with a NUL
    }
    std::string hex_run;
    while (hex_run.size() < 10u * 1024 * 1024) {
        hex_run += "0123456789ABCDEF";
    }
    std::string huge = good;
    while (huge.size() < 10u * 1024 * 1024) {
        huge += "ZZZZZZZZZZZZZZZZ\n";
    }
    // Every device line one digit short: the digits pair up across the line ends, and the
    // first group ends in 0x2E, which is no station family.
    std::string short_lines;
    for (const char* rom : {KT617, KT315, KT551}) {
        short_lines += std::string(rom).substr(0, 15) + "\n";
    }
    short_lines += "0\n";

    struct Case {
        const char* name;
        std::string file;
        std::string found;  // the Found lines, in order
        bool complete;      // the station runs and logs records
    };
    const Case cases[] = {
        {"empty", "", "", false},
        {"cut inside line 2", good.substr(0, 30), found("KT617", KT617), false},
        // Without the direction line the default direction is 0; the station is complete.
        {"cut before the direction line", good.substr(0, 51), all_three, true},
        {"binary from the first byte", binary, "", false},
        {"binary after a good station", good + binary, all_three, true},
        {"10 MB after a good station", huge, all_three, true},
        {"10 MB of hex digits without a line end", hex_run, "", false},
        {"CR-LF line ends", crlf, all_three, true},
        {"device lines one digit short", short_lines, "", false},
        // The extra digit shifts every later group: only the first device is read.
        {"first line one digit long", std::string(KT617) + "0\n" + KT315 + "\n" + KT551 + "\n0\n",
         found("KT617", KT617), false},
        {"a line of a thousand digits", std::string(KT617) + std::string(1000, '0') + "\n", found("KT617", KT617),
         false},
    };

    SimulatorProcess sim(examples_path("weather_ad.json"));
    ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
    const std::string opened = "Port opened: " + sim.pty_path() + "\n";
    const std::string closing = "Closing port " + sim.pty_path() + ".\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const std::string ini = dir.write("ini.txt", c.file);
        Process program(bin_path("weather_station"), {sim.pty_path()}, ProcessOptions{dir.path(), "", false});
        if (c.complete) {
            ASSERT_TRUE(program.wait_for("The Found Weather Station\n", BOUND)) << program.out();
            const auto until = std::chrono::steady_clock::now() + BOUND;
            while (!std::regex_search(program.out(), RECORD) && std::chrono::steady_clock::now() < until) {
                program.wait_for("\x01never\x01", 100ms);
            }
            EXPECT_TRUE(std::regex_search(program.out(), RECORD)) << program.out();
            program.send_signal(SIGINT);
        }
        const std::optional<ExitStatus> status = program.wait_exit(BOUND);
        ASSERT_TRUE(status.has_value()) << "no end within the bound\n" << program.out();
        // A file that describes no whole station is not tried again: status 2 at once.
        EXPECT_EQ(*status, exited_with(c.complete ? 0 : 2));
        const std::string out = program.out();
        const std::size_t at = out.find(opened);
        ASSERT_NE(at, std::string::npos) << out;
        const std::string setup = out.substr(at + opened.size());
        if (c.complete) {
            EXPECT_EQ(setup.rfind(c.found + "The Found Weather Station\n", 0), 0u) << setup;
        } else {
            EXPECT_EQ(setup, c.found + closing);
        }
        EXPECT_TRUE(ends_with(out, closing)) << out;
        // A file that exists is never rewritten, whatever it holds.
        EXPECT_TRUE(file_text(ini) == c.file) << "ini.txt changed";
        EXPECT_EQ(entries_in(dir.path()), 1u);
    }
}

// ---------------------------------------------------------------------------------------
// The SHA program's menu fed what a console should never send.

constexpr const char* SECRET_SHOWN = "\nThe Current Bus Master Secret is:\n";

struct ShaRun {
    std::optional<ExitStatus> status;
    std::string out;
};

ShaRun run_sha(const std::string& port, const std::string& input)
{
    Process program(bin_path("sha_eeprom_test"), {port}, ProcessOptions{"", input, false});
    ShaRun run;
    run.status = program.wait_exit(BOUND);
    run.out = program.out();
    return run;
}

// What choice 14 prints last in the output: the bus master secret.
std::string last_secret(const std::string& out)
{
    const std::size_t at = out.rfind(SECRET_SHOWN);
    if (at == std::string::npos) {
        return "";
    }
    const std::size_t from = at + std::string(SECRET_SHOWN).size();
    return out.substr(from, out.find('\n', from) - from);
}

TEST(BadConsoleInput, ShaMenuEndsAndKeepsItsState)
{
    SKIP_UNLESS_BUILT("sha_eeprom_test");
    SKIP_UNLESS_BUILT("tessel_sim");
    SimulatorProcess sim(examples_path("sha_eeprom_test.json"));
    ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();

    // The secret the program starts with, as choice 14 shows it.
    const ShaRun first = run_sha(sim.pty_path(), "14\n15\n");
    ASSERT_EQ(first.status, exited_with(0)) << first.out;
    const std::string start_secret = last_secret(first.out);
    ASSERT_EQ(start_secret.size(), 24u) << first.out;

    const std::string long_token = std::string(100000, 'A');
    std::string long_tokens;
    for (const char* pair : {"11", "22", "33", "44", "55", "66", "77", "88"}) {
        long_tokens += pair + std::string(5000, '9') + " ";
    }
    struct Case {
        const char* name;
        std::string input;
        std::string secret;  // what choice 14 shows at the end; "" for the start secret
    };
    const Case cases[] = {
        // Tokens keep two characters, however long they are.
        {"a token of 100000 characters", "9\n" + long_token + " BB CC DD EE FF 01 02\n14\n15\n",
         "AA BB CC DD EE FF 01 02 "},
        {"eight tokens of 5002 characters", "9\n" + long_tokens + "\n14\n15\n", "11 22 33 44 55 66 77 88 "},
        // Not numbers: the line is dropped and the menu shown again; nothing runs.
        {"a menu line of a megabyte of letters", std::string(1 << 20, 'q') + "\n14\n15\n", ""},
        {"binary at the menu", std::string("\x00\x01\xFF\xFE 9\x00\n", 8) + "14\n15\n", ""},
        {"numbers beyond 16 bits", "99999999999999999999\n-40000\n32768\n14\n15\n", ""},
        {"an address that is not a number", "1\n0x10\n14\n15\n", ""},
        // The end of input ends the program as quit does.
        {"end inside a 100000-character token", "9\nAA BB " + long_token, ""},
        {"end at the address prompt", "1\n", ""},
        {"end right after a choice without its line end", "14", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ShaRun run = run_sha(sim.pty_path(), c.input);
        ASSERT_TRUE(run.status.has_value()) << "no end within the bound";
        EXPECT_EQ(*run.status, exited_with(0)) << run.out.substr(0, 2000);
        if (c.input.find("14") != std::string::npos) {
            EXPECT_EQ(last_secret(run.out), c.secret.empty() ? start_secret : c.secret);
        }
        if (c.secret.empty()) {
            // Nothing was changed on the device either.
            EXPECT_EQ(run.out.find("Secret Loaded"), std::string::npos);
            EXPECT_EQ(run.out.find("Write complete"), std::string::npos);
            EXPECT_EQ(run.out.find("Copy Scratch Pad Complete"), std::string::npos);
        }
    }
    // Random bytes: whatever they pick, the program ends, and the port is free again.
    for (std::uint32_t seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        const ShaRun run = run_sha(sim.pty_path(), random_bytes(seed, 4096));
        ASSERT_TRUE(run.status.has_value()) << "no end within the bound";
        EXPECT_EQ(*run.status, exited_with(0));
    }
    const ShaRun after = run_sha(sim.pty_path(), "15\n");
    EXPECT_EQ(after.status, exited_with(0)) << after.out;
    EXPECT_EQ(after.out.find("Error"), std::string::npos) << after.out;
}

// switch_test ends at the end of its input, wherever it comes.
TEST(BadConsoleInput, SwitchTestEndsAtTheEndOfInput)
{
    SKIP_UNLESS_BUILT("switch_test");
    SKIP_UNLESS_BUILT("tessel_sim");
    SimulatorProcess sim(examples_path("switch_test.json"));
    ASSERT_FALSE(sim.pty_path().empty()) << sim.process().err();
    const std::string closing = "Closing port " + sim.pty_path() + ".\n";
    const std::string menu_end = "Pick a device\n";
    struct Case {
        const char* name;
        std::string input;
        int picks;         // device answers printed before the end; -1: not known
        std::string tail;  // what comes right before the closing line
    };
    const Case cases[] = {
        {"nothing at all", "", 0, menu_end},
        {"after a pick", "0\n", 1, menu_end},
        {"after a pick without its line end", "1", 1, menu_end},
        {"after a number out of range", "7\n", 0, "Try again:\n"},
        {"after a line that is not a number", "switch\n", 0, "Value (switch) is not a number\nTry again:\n"},
        {"after a megabyte without a line end", std::string(1 << 20, 'x'), 0,
         "Value (" + std::string(32, 'x') + ") is not a number\nTry again:\n"},
        // Entries that read as the lowest number without being one pick nothing.
        {"after a sign without digits", "-\n", 0, "Not a number\nTry again:\n"},
        {"after a sign, a space and digits", "- 1\n", 0, "Not a number\nTry again:\n"},
        {"after text that follows a number out of range", "7\nabc\n", 0, "Not a number\nTry again:\n"},
        {"after random bytes", random_bytes(7, 4096), -1, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Process program(bin_path("switch_test"), {sim.pty_path()}, ProcessOptions{"", c.input, false});
        const std::optional<ExitStatus> status = program.wait_exit(BOUND);
        ASSERT_TRUE(status.has_value()) << "no end within the bound";
        EXPECT_EQ(*status, exited_with(0));
        const std::string out = program.out();
        EXPECT_TRUE(ends_with(out, c.tail + closing)) << out.substr(0, 2000);
        if (c.picks >= 0) {
            // Both state texts end with this line.
            EXPECT_EQ(occurrences(out, "Channel A off\n"), static_cast<std::size_t>(c.picks)) << out;
        }
    }
}

}  // namespace

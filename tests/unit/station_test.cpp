// Station setup ("ini.txt" and the bus) and station readings against simulated
// stations of both vane methods on a pty.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "apps/weather/station.h"
#include "sim/chips/counter.h"
#include "sim/chips/dual_switch.h"
#include "sim/chips/quad_converter.h"
#include "sim/chips/serial_number.h"
#include "sim/chips/temperature_sensor.h"
#include "support/console_capture.h"
#include "support/process.h"
#include "support/roms.h"
#include "support/simulated_bus.h"

namespace {

using test_support::capture_stdout;
using test_support::rom_of;
using test_support::rom_text;
using test_support::SimulatedBus;

// Runs station setup and the station readings against a simulated bus and compares return values,
// the station record, the console text and ini.txt itself. JSON builders describe the bus and
// matching text builders describe the file, so a test can make the two agree or disagree on
// purpose. Setup uses the working directory, so a test enters a scratch directory before it calls
// run_setup or builds a fixture that does so. The readings then take the WeatherStation record
// that setup filled, and the later-attempt tests pass the same record to station_setup_again.
// Simulated chips are touched directly under the simulation's lock, in short scopes that end
// before the station code runs again.
constexpr PortNumber PORT = STATION_PORT;

const RomNumber THERMOMETER = rom_of(0x10, 0x000801E5A001);
const RomNumber ANEMOMETER = rom_of(0x1D, 0x00000005A001);
const RomNumber CONVERTER = rom_of(0x20, 0x0000000AA001);
// Shares the family code with CONVERTER and differs in the serial number alone, so a file or bus
// can hold two converters that are told apart by their ROM.
const RomNumber SECOND_CONVERTER = rom_of(0x20, 0x0000000AA002);
const RomNumber SWITCH = rom_of(0x12, 0x00000005B773);
// Named in ini.txt by one case but put on no simulated bus here, so setup reads a well-formed line
// for a chip that cannot answer.
const RomNumber ABSENT_COUNTER = rom_of(0x1D, 0x0000000DEAD1);
// Has the same family code as the vane chips but a serial outside their range. It overwrites a
// vane_roms entry so that the chip really on the bus is no longer in the list.
const RomNumber STRANGER = rom_of(0x01, 0x000000000BAD);

// Adds the position to a base serial, so position 0 ends in B000 and position 7 in B007. Position
// 8 gives a ninth ROM that a file can name although switch_station holds only 0 to 7.
RomNumber vane_chip(int position) {
    return rom_of(0x01, 0x00000738B000 + static_cast<std::uint64_t>(position));
}

// The extra text is pasted in directly after the quoted ROM, so it must bring its own leading
// comma, as in `, "start_count": 1000`.
std::string entry(const RomNumber& rom, const std::string& extra = "") {
    std::ostringstream out;
    out << R"({"rom": ")" << rom_text(rom) << '"' << extra << '}';
    return out.str();
}

// Expects devices that are already rendered as JSON objects and joins them with commas; an empty
// list still gives a valid empty array. Temperature is given in Celsius, although the station
// reports Fahrenheit.
std::string station_json(const std::vector<std::string>& devices, double celsius, double mph,
                         double direction) {
    std::ostringstream out;
    out << R"({"devices": [)";
    for (std::size_t i = 0; i < devices.size(); ++i) out << (i ? ", " : "") << devices[i];
    out << R"(], "environment": {"temperature": )" << celsius << R"(, "wind_speed": )" << mph
        << R"(, "wind_direction": )" << direction << "}}";
    return out.str();
}

// Entries in `more` go on the bus after the three standard devices. Tests use this to make a
// second converter or a switch answer, without giving it the wind_vane flag that CONVERTER
// carries.
std::string atod_station(double celsius = 20.0, double mph = 10.0, double direction = 0.0,
                         std::vector<std::string> more = {}) {
    std::vector<std::string> devices = {entry(THERMOMETER), entry(ANEMOMETER, R"(, "start_count": 1000)"),
                                        entry(CONVERTER, R"(, "wind_vane": true)")};
    devices.insert(devices.end(), more.begin(), more.end());
    return station_json(devices, celsius, mph, direction);
}

// The eight vane chips are nested under branch B of the switch and are not listed at the top
// level, so they belong to that branch and not to the main bus. Chip k carries vane_position k,
// the same numbering that vane_chip and switch_file_roms use.
std::string switch_station(double celsius = 20.0, double mph = 10.0, double direction = 0.0) {
    std::ostringstream vanes;
    for (int k = 0; k < 8; ++k) {
        vanes << (k ? ", " : "") << entry(vane_chip(k), R"(, "vane_position": )" + std::to_string(k));
    }
    const std::string dual = R"({"rom": ")" + rom_text(SWITCH) + R"(", "branches": {"B": [)" +
                             vanes.str() + "]}}";
    return station_json({entry(THERMOMETER), entry(ANEMOMETER), dual}, celsius, mph, direction);
}

// Puts `end` after the direction too, so an empty direction still leaves a blank last line.
// Passing "\r\n" changes every line end in the text, not just the last.
std::string lines(const std::vector<RomNumber>& roms, const std::string& direction,
                  const char* end = "\n") {
    std::string text;
    for (const auto& rom : roms) text += rom_text(rom) + end;
    return text + direction + end;
}

std::vector<RomNumber> switch_file_roms(int vanes = 8) {
    std::vector<RomNumber> roms;
    for (int k = 0; k < vanes; ++k) roms.push_back(vane_chip(k));
    roms.push_back(SWITCH);
    roms.push_back(THERMOMETER);
    roms.push_back(ANEMOMETER);
    return roms;
}

// Builds the exact two lines setup prints for one chip. Tests join these in file order and compare
// the whole output, so an extra, lost or reordered line fails them.
std::string found(const char* kind, const RomNumber& rom) {
    return std::string("Found ") + kind + "\n" + rom_text(rom) + "\n";
}

// The test runs in a fresh working directory, where the station keeps "ini.txt".
class InScratchDirectory {
public:
    // Members are initialised in declaration order, so the temporary directory exists and the old
    // working directory is saved before the switch. The working directory belongs to the whole
    // process, so two of these objects may only be nested, never interleaved.
    InScratchDirectory() : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir_.path());
    }
    // Leaves the directory before dir_ is destroyed, because members go only after this body has
    // run.
    ~InScratchDirectory() { std::filesystem::current_path(previous_); }
    const std::string& path() const { return dir_.path(); }
    void write_ini(const std::string& text) const { dir_.write("ini.txt", text); }
    // Opens in binary mode and copies the bytes as they are, so CRLF line ends and control bytes
    // compare equal to what write_ini was given. A file that does not exist reads as an empty
    // string.
    std::string read_ini() const {
        std::ifstream in(dir_.path() + "/ini.txt", std::ios::binary);
        std::stringstream all;
        all << in.rdbuf();
        return all.str();
    }
    // Lists names in no fixed order, which is enough here because the tests expect one file or
    // none.
    std::vector<std::string> files() const {
        std::vector<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(dir_.path()))
            names.push_back(e.path().filename().string());
        return names;
    }

private:
    test_support::TempDir dir_;
    std::filesystem::path previous_;
};

// The result starts at -1, a value the tests never expect from setup, so a call that did not
// happen cannot pass for a 0 or a 1.
struct SetupRun {
    std::int16_t result = -1;
    std::string out;
};

// The return value leaves through the captured reference while the console text is the result of
// capture_stdout, so one call yields both.
SetupRun run_setup(WeatherStation& station) {
    SetupRun s;
    s.out = capture_stdout([&] { s.result = station_setup(PORT, station); });
    return s;
}

// Returns a copy, made while the lock is still held, so the caller can compare bytes after the
// simulation has moved on. The ROM must belong to a converter on this bus, since the chip pointer
// is used unchecked.
std::array<std::uint8_t, 32> converter_memory(SimulatedBus& bus, const RomNumber& rom) {
    auto hold = bus.sim().lock();
    return bus.chip<sim::QuadConverter>(rom)->memory();
}

// Checks the byte pairs for four channels at addresses 8 to 15: channel 0 uses 8 and 9, channel 3
// uses 14 and 15. The first byte must match exactly, but in the second only bit 0 counts, so other
// bits there may change.
bool configured(const std::array<std::uint8_t, 32>& memory) {
    for (int k = 0; k < 4; ++k) {
        if (memory[8 + 2 * k] != 0x08 || (memory[9 + 2 * k] & 0x01) != 0x01) return false;
    }
    return true;
}

// ---- SetupRun ----

TEST(StationSetup, MissingFileFindsTheStationWritesTheFileAndReadsItBack) {
    InScratchDirectory dir;
    SimulatedBus bus(atod_station(), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();

    WeatherStation station;
    const SetupRun first = run_setup(station);
    EXPECT_EQ(first.result, 1);
    // The Found lines come from reading the new file, not from the search: FileThatCannotBeCreated
    // finds the same three chips and prints none of them.
    EXPECT_EQ(first.out, "error opening file but try to create file\n" + found("KT617", CONVERTER) +
                             found("KT315", THERMOMETER) + found("KT551", ANEMOMETER) +
                             "The Default Wind Direction is 0\n");
    EXPECT_EQ(dir.read_ini(), lines({CONVERTER, THERMOMETER, ANEMOMETER}, "0"));
    EXPECT_EQ(dir.files(), std::vector<std::string>{"ini.txt"});  // no temporary left
    EXPECT_EQ(station.atod_method, 1);
    EXPECT_EQ(station.switch_method, 0);
    EXPECT_EQ(station.direction_rom, CONVERTER);
    EXPECT_EQ(station.temperature_rom, THERMOMETER);
    EXPECT_EQ(station.counter_rom, ANEMOMETER);
    EXPECT_TRUE(configured(converter_memory(bus, CONVERTER)));

    // The next start reads the file.
    {
        auto hold = bus.sim().lock();
        // Clears the bit that configured() looks for, so the check after the second start can only
        // pass if setup wrote the settings again.
        bus.chip<sim::QuadConverter>(CONVERTER)->poke(9, 0x00);
    }
    WeatherStation again;
    // A preset 9 shows that the 0 expected below was taken from the file and was not just left
    // over in the record.
    again.direction_offset = 9;
    const SetupRun second = run_setup(again);
    EXPECT_EQ(second.result, 1);
    EXPECT_EQ(second.out, found("KT617", CONVERTER) + found("KT315", THERMOMETER) +
                              found("KT551", ANEMOMETER));
    EXPECT_EQ(again.direction_offset, 0);
    EXPECT_EQ(again.atod_method, 1);
    EXPECT_EQ(again.control, station.control);
    EXPECT_TRUE(configured(converter_memory(bus, CONVERTER)));  // written at every start
}

// The bus has no anemometer, so the search cannot complete a station. The empty directory shows
// that setup leaves no partial ini.txt, which the next start would read instead of searching
// again.
TEST(StationSetup, MissingFileAndAnIncompleteBus) {
    InScratchDirectory dir;
    const std::string no_counter = station_json(
        {entry(THERMOMETER), entry(CONVERTER, R"(, "wind_vane": true)")}, 20, 0, 0);
    SimulatedBus bus(no_counter, PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    WeatherStation station;
    const SetupRun s = run_setup(station);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.out, "error opening file but try to create file\n");
    EXPECT_TRUE(dir.files().empty());
}

TEST(StationSetup, FileThatCannotBeCreated) {
    // The working directory is gone: nothing can be created in it.
    auto dir = std::make_unique<InScratchDirectory>();
    // The directory is entered first and removed afterwards, so the process stands in a directory
    // that no longer has a name. Creating files there fails whatever the user's permissions, which
    // a read-only directory would not ensure for root.
    const std::string gone = dir->path() + "/gone";
    std::filesystem::create_directory(gone);
    std::filesystem::current_path(gone);
    std::filesystem::remove(gone);

    SimulatedBus bus(atod_station(), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    WeatherStation station;
    const SetupRun s = run_setup(station);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.out, "error opening file but try to create file\nerror tring to create file\n");
    // The record still holds the three devices found.
    EXPECT_EQ(station.direction_rom, CONVERTER);
    EXPECT_EQ(station.temperature_rom, THERMOMETER);
    EXPECT_EQ(station.counter_rom, ANEMOMETER);
    EXPECT_EQ(station.direction_found + station.temperature_found + station.counter_found, 3);
}

TEST(StationSetup, FileThatCannotBeReadIsNeitherReplacedNorACrash) {
    struct Case {
        const char* name;
        void (*make)(const std::string& path);
        std::string out;
    };
    const Case cases[] = {
        // Opens, but reads as nothing: the A/D method with no device.
        {"a directory", [](const std::string& p) { std::filesystem::create_directory(p); }, ""},
        // Nobody writes into it: it must not hang the start.
        {"a FIFO", [](const std::string& p) { ASSERT_EQ(mkfifo(p.c_str(), 0644), 0); }, ""},
        // Cannot be opened although it exists: searched for, but never replaced.
        {"a symbolic link loop", [](const std::string& p) { std::filesystem::create_symlink("ini.txt", p); },
         "error opening file but try to create file\nerror tring to create file\n"},
    };
    for (const auto& c : cases) {
        InScratchDirectory dir;
        const std::string path = dir.path() + "/ini.txt";
        // The symbolic link case gives the relative target ini.txt to a link that is itself called
        // ini.txt, so resolving it never ends. An ASSERT inside one of these lambdas returns from
        // the lambda only, and the loop body goes on.
        c.make(path);
        SimulatedBus bus(atod_station(), PORT);
        ASSERT_TRUE(bus.attached()) << bus.error();
        WeatherStation station;
        const SetupRun s = run_setup(station);
        EXPECT_EQ(s.result, 0) << c.name;
        EXPECT_EQ(s.out, c.out) << c.name;
        EXPECT_EQ(dir.files(), std::vector<std::string>{"ini.txt"}) << c.name;
        // symlink_status looks at the link itself. A plain status call would follow the link and
        // fail on the loop. The check shows that the odd entry was not replaced by a regular file.
        EXPECT_FALSE(std::filesystem::is_regular_file(std::filesystem::symlink_status(path))) << c.name;
    }
}

// One ini.txt text with the record expected from it. switch_method also chooses which simulated
// bus the test builds, and a default RomNumber in direction_rom means that this field is not
// compared.
struct FileCase {
    const char* name;
    std::string text;
    std::int16_t result;
    std::int16_t switch_method;
    std::int16_t offset;
    std::int16_t vane_count;
    RomNumber direction_rom;
    std::string out;  // empty: not compared
};

// Shown by name in test listings.
void PrintTo(const FileCase& c, std::ostream* os) { *os << c.name; }

class StationFiles : public ::testing::TestWithParam<FileCase> {};

TEST_P(StationFiles, GiveTheirStation) {
    const FileCase& c = GetParam();
    InScratchDirectory dir;
    dir.write_ini(c.text);
    const bool switch_bus = c.switch_method != 0;
    // The converter bus also carries a second converter and a switch, so the cases that name those
    // chips fail or pass because of the file's lines and not because a chip is absent.
    SimulatedBus bus(switch_bus ? switch_station()
                                : atod_station(20, 0, 0, {entry(SECOND_CONVERTER), entry(SWITCH)}),
                     PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    WeatherStation station;
    // Presets of 99 match no case, so an offset or vane count of 0 in the table proves that setup
    // wrote the field.
    station.direction_offset = 99;
    station.vane_count = 99;
    const SetupRun s = run_setup(station);
    EXPECT_EQ(s.result, c.result);
    EXPECT_EQ(station.switch_method, c.switch_method);
    EXPECT_EQ(station.atod_method, c.switch_method == 0 ? 1 : 0);
    EXPECT_EQ(station.direction_offset, c.offset);
    EXPECT_EQ(station.vane_count, c.vane_count);
    if (c.direction_rom != RomNumber{}) {
        EXPECT_EQ(station.direction_rom, c.direction_rom);
    }
    if (!c.out.empty()) {
        // An empty `out` already means "not compared", so this marker stands for "compared, and
        // nothing may be printed".
        EXPECT_EQ(s.out, c.out == "__nothing__" ? "" : c.out);
    }
    if (c.switch_method != 0) {
        // The nine-vane case reports a vane_count of 9, but only the first eight entries of
        // vane_roms are checked, so the limit keeps the loop from going past them.
        for (int k = 0; k < std::min<int>(c.vane_count, 8); ++k) {
            EXPECT_EQ(station.vane_roms[static_cast<std::size_t>(k)], vane_chip(k)) << k;
        }
    }
    EXPECT_EQ(dir.read_ini(), c.text);  // a file that exists is never rewritten
}

std::string found_atod() {
    return found("KT617", CONVERTER) + found("KT315", THERMOMETER) + found("KT551", ANEMOMETER);
}

// Stops at eight vane chips, then lists the switch, thermometer and anemometer in the order of
// switch_file_roms.
std::string found_switch(int vanes) {
    std::string out;
    for (int k = 0; k < std::min(vanes, 8); ++k) out += found("KT738", vane_chip(k));
    return out + found("KT773", SWITCH) + found("KT315", THERMOMETER) + found("KT551", ANEMOMETER);
}

// Has to stand above FILE_CASES: objects at namespace scope in one source file are initialised
// from top to bottom, and the table reads this vector while it is being built.
const std::vector<RomNumber> ATOD_LINES = {CONVERTER, THERMOMETER, ANEMOMETER};

const FileCase FILE_CASES[] = {
    {"direction_12", lines(ATOD_LINES, "12"), 1, 0, 12, 0, CONVERTER, found_atod()},
    {"direction_7", lines(ATOD_LINES, "7"), 1, 0, 7, 0, CONVERTER, found_atod()},
    {"direction_x", lines(ATOD_LINES, "x"), 1, 0, 0, 0, CONVERTER, found_atod()},
    {"no_direction_line", lines(ATOD_LINES, ""), 1, 0, 0, 0, CONVERTER, found_atod()},
    // Characters up to 0x40 count as digits: ':' is worth 10.
    {"direction_colon", lines(ATOD_LINES, ":"), 1, 0, 10, 0, CONVERTER, found_atod()},
    {"crlf_line_ends", lines(ATOD_LINES, "12", "\r\n"), 1, 0, 12, 0, CONVERTER, found_atod()},
    {"lower_case_digits", [] {
         // Lower-cases the hex digits of the ROM numbers. The expected output is still built with
         // rom_text, so what setup prints must not depend on the letter case in the file.
         std::string t = lines(ATOD_LINES, "3");
         for (auto& ch : t) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
         return t;
     }(), 1, 0, 3, 0, CONVERTER, found_atod()},
    {"switch_method_8_vanes", lines(switch_file_roms(8), "5"), 1, 1, 5, 8, SWITCH, found_switch(8)},
    {"switch_method_offset_12", lines(switch_file_roms(8), "12"), 1, 1, 12, 8, SWITCH, ""},
    {"switch_method_7_vanes", lines(switch_file_roms(7), "5"), 0, 1, 0, 7, SWITCH, found_switch(7)},
    // The default direction stands at a fixed position (the start of line 12 or 4): with
    // more device lines, that is where the counter's line begins ("46...").
    {"switch_method_9_vanes", lines(switch_file_roms(9), "5"), 0, 1, 46, 9, RomNumber{}, ""},
    {"two_converters", lines({CONVERTER, SECOND_CONVERTER, THERMOMETER, ANEMOMETER}, "0"), 1, 0, 46, 0,
     CONVERTER, found_atod()},
    {"switch_before_converter", lines({SWITCH, CONVERTER, THERMOMETER, ANEMOMETER}, "0"), 1, 0, 46, 0,
     SWITCH, found("KT773", SWITCH) + found("KT315", THERMOMETER) + found("KT551", ANEMOMETER)},
    {"empty_file", "", 0, 0, 0, 0, RomNumber{}, "__nothing__"},
    {"device_listed_but_absent", lines({CONVERTER, THERMOMETER, ABSENT_COUNTER}, "0"), 0, 0, 0, 0,
     CONVERTER, found("KT617", CONVERTER) + found("KT315", THERMOMETER) + found("KT551", ABSENT_COUNTER)},
    {"missing_counter_line", lines({CONVERTER, THERMOMETER}, "0"), 0, 0, 0, 0, CONVERTER, ""},
    {"garbage_ends_the_device_lines", rom_text(CONVERTER) + "\nnot a number\n" + rom_text(THERMOMETER) +
         "\n" + rom_text(ANEMOMETER) + "\n0\n", 0, 0, 0, 0, CONVERTER, found("KT617", CONVERTER)},
    {"unknown_family_ends_the_device_lines",
     lines({CONVERTER, rom_of(0x28, 0x1234), THERMOMETER, ANEMOMETER}, "0"), 0, 0, 46, 0, CONVERTER,
     found("KT617", CONVERTER)},
    {"binary_junk", std::string("\x01\xFF\x00\x7F garbage", 12), 0, 0, 0, 0, RomNumber{}, ""},
};

// The case names become part of the test names, where GoogleTest allows only letters, digits and
// underscores and wants each name once. That is why the table has names such as direction_colon.
INSTANTIATE_TEST_SUITE_P(IniTxt, StationFiles, ::testing::ValuesIn(FILE_CASES),
                         [](const auto& info) { return std::string(info.param.name); });

// The bus is complete, so the failure comes from the file alone. The lack of the "error opening
// file" line shows that an empty file counts as a file and starts no search of the bus.
TEST(StationSetup, EmptyFilePrintsNothing) {
    InScratchDirectory dir;
    dir.write_ini("");
    SimulatedBus bus(atod_station(), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    WeatherStation station;
    const SetupRun s = run_setup(station);
    EXPECT_EQ(s.result, 0);
    EXPECT_EQ(s.out, "");
}

// Both converters are on the bus and in the file, and setup succeeds. The second one's bytes must
// stay as they were, so naming a chip is not enough to have it configured.
TEST(StationSetup, OnlyTheFirstOfTwoConvertersIsConfigured) {
    InScratchDirectory dir;
    dir.write_ini(lines({CONVERTER, SECOND_CONVERTER, THERMOMETER, ANEMOMETER}, "0"));
    SimulatedBus bus(atod_station(20, 0, 0, {entry(SECOND_CONVERTER)}), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    WeatherStation station;
    EXPECT_EQ(run_setup(station).result, 1);
    EXPECT_TRUE(configured(converter_memory(bus, CONVERTER)));
    EXPECT_FALSE(configured(converter_memory(bus, SECOND_CONVERTER)));
}

// ---- Readings ----

// A station set up from its file, as the program does at start.
// Fast timing jumps the simulated clock over slots, which the host's clock does not see;
// the wind speed is measured in real timing, where both clocks agree.
struct Station {
    // The scratch directory is declared first and so exists before the bus, and ini.txt is written
    // before setup reads it. If the bus did not attach, setup is skipped and its result stays -1;
    // tests check both before they read anything.
    Station(const std::string& json, const std::string& ini, sim::Timing timing = sim::Timing::fast)
        : bus(json, PORT, timing) {
        dir.write_ini(ini);
        if (bus.attached()) setup = run_setup(station);
    }
    InScratchDirectory dir;
    SimulatedBus bus;
    WeatherStation station;
    SetupRun setup;

    // Takes the lock itself and releases it on return, so the reading that follows sees the new
    // direction and runs with the lock free.
    void set_direction(double direction) {
        auto hold = bus.sim().lock();
        bus.sim().context().environment.wind_direction = sim::Signal(direction);
    }
};

std::string atod_ini(const std::string& offset = "0") { return lines(ATOD_LINES, offset); }
std::string switch_ini(const std::string& offset = "0") { return lines(switch_file_roms(8), offset); }

// The raw value ignores the offset and the corrected one wraps within 0 to 15. With offset 5, raw
// 3 gives (3 - 5 + 16) % 16 = 14; adding 16 keeps the remainder from going negative.
TEST(StationReadings, AllSixteenDirectionsByTheConverter) {
    for (const std::string offset : {"0", "5"}) {
        Station s(atod_station(), atod_ini(offset));
        ASSERT_TRUE(s.bus.attached()) << s.bus.error();
        ASSERT_EQ(s.setup.result, 1) << s.setup.out;
        const int o = std::stoi(offset);
        for (int d = 0; d < 16; ++d) {
            s.set_direction(d);
            EXPECT_EQ(wind_direction_raw(PORT, s.station), d) << "offset " << offset;
            EXPECT_EQ(wind_direction(PORT, s.station), (d - o + 16) % 16) << "offset " << offset;
        }
    }
}

// Repeats the check through the switch with offset 12, where raw 0 becomes 4. The lock taken at
// the end of the loop body is released on each pass, before set_direction takes it again.
TEST(StationReadings, AllSixteenDirectionsByTheSwitch) {
    for (const std::string offset : {"0", "12"}) {
        Station s(switch_station(), switch_ini(offset));
        ASSERT_TRUE(s.bus.attached()) << s.bus.error();
        ASSERT_EQ(s.setup.result, 1) << s.setup.out;
        const int o = std::stoi(offset);
        for (int d = 0; d < 16; ++d) {
            s.set_direction(d);
            EXPECT_EQ(wind_direction_raw(PORT, s.station), d) << "offset " << offset;
            EXPECT_EQ(wind_direction(PORT, s.station), (d - o + 16) % 16) << "offset " << offset;
            auto hold = s.bus.sim().lock();
            EXPECT_FALSE(s.bus.chip<sim::DualSwitch>(SWITCH)->channel_on(1)) << "left on at " << d;
        }
    }
}

TEST(StationReadings, SwitchMethodCasesOfOneAndTwoChips) {
    struct Case {
        const char* name;
        double direction;
        int replaced;  // vane_roms entry replaced by a chip not on the bus, or -1
        std::int16_t raw;
    };
    // By this table chip 1 alone means 14 and chip 3 alone means 10, and two neighbours give the
    // value between them: chips 0 and 1 give 15, chips 2 and 3 give 11. The list closes on itself,
    // so chips 0 and 7 give 1.
    const Case cases[] = {
        {"chip 3 alone", 10, -1, 10},
        {"chips 0 and 1", 15, -1, 15},
        {"chips 0 and 7", 1, -1, 1},
        {"chips 2 and 3", 11, -1, 11},
        {"one chip not among vane_roms", 14, 1, NO_DIRECTION},
        {"two chips, the first not among vane_roms", 15, 0, NO_DIRECTION},
        {"two chips, the second not among vane_roms", 15, 1, NO_DIRECTION},
    };
    Station s(switch_station(), switch_ini("12"));
    ASSERT_TRUE(s.bus.attached()) << s.bus.error();
    ASSERT_EQ(s.setup.result, 1) << s.setup.out;
    for (const auto& c : cases) {
        // Works on a copy of the record, so a replaced vane chip affects one case and the shared
        // station keeps its full list for the next.
        WeatherStation station = s.station;
        if (c.replaced >= 0) station.vane_roms[static_cast<std::size_t>(c.replaced)] = STRANGER;
        s.set_direction(c.direction);
        EXPECT_EQ(wind_direction_raw(PORT, station), c.raw) << c.name;
    }
    // With the default direction 12, chip 3's 10 becomes 14.
    s.set_direction(10);
    EXPECT_EQ(wind_direction(PORT, s.station), 14);
}

// Separates two failures that both end in NO_DIRECTION. Finding no vane chip prints nothing,
// whereas a switch that does not answer prints one message for setting it up and another for
// closing the channel.
TEST(StationReadings, NoVaneChipOrNoSwitch) {
    Station s(switch_station(), switch_ini());
    ASSERT_TRUE(s.bus.attached()) << s.bus.error();
    ASSERT_EQ(s.setup.result, 1) << s.setup.out;
    {
        auto hold = s.bus.sim().lock();
        for (int k = 0; k < 8; ++k) {
            auto* chip = s.bus.chip<sim::SerialNumberChip>(vane_chip(k));
            chip->set_vane_position(std::nullopt);
            chip->set_present(false);
        }
    }
    std::int16_t d = 0;
    EXPECT_EQ(capture_stdout([&] { d = wind_direction(PORT, s.station); }), "");
    EXPECT_EQ(d, NO_DIRECTION);

    s.bus.set_present(SWITCH, false);
    const std::string out = capture_stdout([&] { d = wind_direction(PORT, s.station); });
    EXPECT_EQ(d, NO_DIRECTION);
    EXPECT_EQ(out, "Error on setting up the switch\nFailed to close channel B\n");
}

TEST(StationReadings, ConverterThatCannotBeRead) {
    Station s(atod_station(), atod_ini());
    ASSERT_TRUE(s.bus.attached()) << s.bus.error();
    ASSERT_EQ(s.setup.result, 1) << s.setup.out;
    s.bus.set_present(CONVERTER, false);
    std::int16_t d = 0;
    // The conversion fails first, without a message.
    EXPECT_EQ(capture_stdout([&] { d = wind_direction(PORT, s.station); }), "");
    EXPECT_EQ(d, NO_DIRECTION);
    // With neither method set, nothing is read.
    WeatherStation none = s.station;
    none.atod_method = 0;
    EXPECT_EQ(wind_direction_raw(PORT, none), NO_DIRECTION);
}

// The starting values lie outside what the tests expect from a good reading, so a field that
// station_read left alone can be recognised. SensorLeavingAndComingBack relies on this for the
// temperature.
struct Reading {
    std::int16_t result = -1;
    float temperature = -1000.0f;
    std::int16_t direction = -1;
    double speed = -1.0;
    std::string out;
};

Reading read_station(Station& s) {
    Reading r;
    r.out = capture_stdout(
        [&] { r.result = station_read(PORT, s.station, r.temperature, r.direction, r.speed); });
    return r;
}

TEST(StationReadings, TemperatureDirectionAndSpeedOfTheSimulatedWeather) {
    struct Case {
        const char* name;
        bool switch_method;
        double celsius, mph, direction;
        std::uint32_t start_count;
    };
    // The second start count is 0xFFFFFFF0, so sixteen more counts bring the 32-bit counter to 0.
    // The speed must still come out near 20, which a plain comparison of a small later count with
    // a huge earlier one would not give.
    const Case cases[] = {
        {"A/D method", false, 21.5, 12.0, 6, 1000},
        {"switch method, counter wrapping", true, -3.2, 20.0, 9, 0xFFFFFFFFu - 15},
    };
    for (const auto& c : cases) {
        Station s(c.switch_method ? switch_station(c.celsius, c.mph, c.direction)
                                  : atod_station(c.celsius, c.mph, c.direction),
                  c.switch_method ? switch_ini() : atod_ini(), sim::Timing::real);
        ASSERT_TRUE(s.bus.attached()) << s.bus.error();
        ASSERT_EQ(s.setup.result, 1) << s.setup.out;
        {
            auto hold = s.bus.sim().lock();
            // Set after setup, so the count is still just below the wrap when the reading is about
            // to start.
            s.bus.chip<sim::Counter>(ANEMOMETER)->set_count(15, c.start_count);
        }
        const Reading r = read_station(s);
        EXPECT_EQ(r.result, 1) << c.name << ": " << r.out;
        EXPECT_EQ(r.out, "") << c.name;
        // Converts the simulated Celsius to the Fahrenheit the station reports: 21.5 gives 70.7
        // and -3.2 gives 26.24. Speed is allowed 5 percent, which is 0.6 at 12 mph and 1.0 at 20
        // mph.
        EXPECT_NEAR(r.temperature, 1.8 * c.celsius + 32.0, 0.2) << c.name;
        EXPECT_EQ(r.direction, c.direction) << c.name;
        EXPECT_NEAR(r.speed, c.mph, 0.05 * c.mph) << c.name;
        // True only for the case that starts near the top of the range. A count below 1000
        // afterwards proves that the counter did pass zero and that the case tested what it
        // claims.
        if (c.start_count > 0xFFFF0000u) {
            auto hold = s.bus.sim().lock();
            EXPECT_LT(s.bus.chip<sim::Counter>(ANEMOMETER)->count(15), 1000u) << "did not wrap";
        }
    }
}

// A lost thermometer makes the result 0 but does not stop the other readings. The second pass
// shows that the failure repeats in the same way, and the last reading shows that the same record
// works again once the chip is back, with no new setup.
TEST(StationReadings, SensorLeavingAndComingBack) {
    Station s(atod_station(15.0, 8.0, 3), atod_ini(), sim::Timing::real);
    ASSERT_TRUE(s.bus.attached()) << s.bus.error();
    ASSERT_EQ(s.setup.result, 1) << s.setup.out;

    s.bus.set_present(THERMOMETER, false);
    for (int pass = 0; pass < 2; ++pass) {
        const Reading r = read_station(s);
        EXPECT_EQ(r.result, 0) << pass;
        EXPECT_EQ(r.out, "\nError reading temperature, verify device present:0\n") << pass;
        EXPECT_EQ(r.temperature, -1000.0f) << "written although not read";
        // Direction and speed are still taken.
        EXPECT_EQ(r.direction, 3) << pass;
        EXPECT_TRUE(std::isfinite(r.speed)) << pass;
    }
    s.bus.set_present(THERMOMETER, true);
    const Reading back = read_station(s);
    EXPECT_EQ(back.result, 1) << back.out;
    // 15 degrees Celsius is 59.0 Fahrenheit, and 0.4 is 5 percent of 8 mph.
    EXPECT_NEAR(back.temperature, 59.0, 0.2);
    EXPECT_NEAR(back.speed, 8.0, 0.4);
}

TEST(StationReadings, EverythingGone) {
    Station s(atod_station(), atod_ini());
    ASSERT_TRUE(s.bus.attached()) << s.bus.error();
    ASSERT_EQ(s.setup.result, 1) << s.setup.out;
    for (const RomNumber& rom : {THERMOMETER, ANEMOMETER, CONVERTER}) s.bus.set_present(rom, false);
    const Reading r = read_station(s);
    EXPECT_EQ(r.result, 0);
    // The order of the messages shows the order of the work: the counter is read, then the
    // temperature, then the counter a second time, because speed needs two counts. The last
    // message has no leading newline. The direction fails without a message.
    EXPECT_EQ(r.out,
              "\nError reading counter, verify device present:0\n"
              "\nError reading temperature, verify device present:0\n"
              "Error reading counter, verify device present:0\n");
    EXPECT_EQ(r.direction, NO_DIRECTION);
    // Both readings failed fast: no rise, and no division by a zero interval.
    EXPECT_EQ(r.speed, 0.0);
}

// ---- A later setup attempt (station_setup_again) ----
// It keeps what the earlier attempt found: only the chip that did not answer (or was not
// found) is asked again, the converter's settings are not written again, nothing found
// before is printed again, and the failure text names the chip and the step.

SetupRun run_setup_again(WeatherStation& station) {
    SetupRun s;
    s.out = capture_stdout([&] { s.result = station_setup_again(PORT, station); });
    return s;
}

// A/D station with the anemometer away at the first attempt.
struct CounterAway {
    InScratchDirectory dir;
    std::unique_ptr<SimulatedBus> bus;
    WeatherStation station;
    SetupRun first;
    // An empty `ini` means that no file is written, so the first attempt searches the bus instead.
    // The bus is built in the body because the file must be in place and the anemometer switched
    // off before setup runs. EXPECT is used because GoogleTest's ASSERT macros return from the
    // function, which a constructor does not allow.
    explicit CounterAway(const std::string& ini) {
        if (!ini.empty()) dir.write_ini(ini);
        bus = std::make_unique<SimulatedBus>(atod_station(), PORT);
        EXPECT_TRUE(bus->attached()) << bus->error();
        bus->set_present(ANEMOMETER, false);
        first = run_setup(station);
    }
};

TEST(StationSetupAgain, FromTheFileAsksOnlyTheChipThatDidNotAnswer) {
    CounterAway away(lines({CONVERTER, THERMOMETER, ANEMOMETER}, "0"));
    SimulatedBus& bus = *away.bus;
    WeatherStation& station = away.station;
    EXPECT_EQ(away.first.result, 0);
    // The anemometer is listed as found although it is away: with a file, the Found lines follow
    // the names in it, and whether a chip answers shows in the result and in setup_failure.
    EXPECT_EQ(away.first.out, found("KT617", CONVERTER) + found("KT315", THERMOMETER) +
                       found("KT551", ANEMOMETER));
    EXPECT_EQ(station.setup_may_succeed_later, 1);
    EXPECT_EQ(std::string(station.setup_failure), "KT551 " + rom_text(ANEMOMETER) + " does not answer");
    ASSERT_EQ(converter_memory(bus, CONVERTER)[9] & 0x01, 0x01);  // the 5.12 V range, as written

    // A value the setup would overwrite, were it to write the settings again.
    {
        auto hold = bus.sim().lock();
        bus.chip<sim::QuadConverter>(CONVERTER)->poke(9, 0x00);
    }
    // Still away: the same reason.
    SetupRun again = run_setup_again(station);
    EXPECT_EQ(again.result, 0);
    EXPECT_EQ(again.out, "");
    EXPECT_EQ(std::string(station.setup_failure), "KT551 " + rom_text(ANEMOMETER) + " does not answer");

    bus.set_present(ANEMOMETER, true);
    again = run_setup_again(station);
    EXPECT_EQ(again.result, 1);
    EXPECT_EQ(again.out, "");
    // Success clears the failure text, so a reason left from an earlier attempt does not remain in
    // the record.
    EXPECT_EQ(std::string(station.setup_failure), "");
    EXPECT_EQ(converter_memory(bus, CONVERTER)[9], 0x00);  // not written again
    EXPECT_EQ(station.counter_rom, ANEMOMETER);
    EXPECT_EQ(station.atod_method, 1);
}

// The first attempt finds two of three chips and so writes no file and prints no Found lines. The
// second succeeds with the thermometer now away, which is possible only if its ROM was kept from
// the first search, and then prints all three chips and writes the file.
TEST(StationSetupAgain, FromTheBusKeepsWhatItFoundAndWritesTheFileOnce) {
    CounterAway away("");
    SimulatedBus& bus = *away.bus;
    WeatherStation& station = away.station;
    EXPECT_EQ(away.first.result, 0);
    EXPECT_EQ(away.first.out, "error opening file but try to create file\n");
    EXPECT_EQ(std::string(station.setup_failure), "no KT551 found on the bus");
    EXPECT_EQ(station.setup_may_succeed_later, 1);
    EXPECT_FALSE(std::filesystem::exists("ini.txt"));

    // The sensor found before stays found even when it has gone meanwhile.
    bus.set_present(THERMOMETER, false);
    bus.set_present(ANEMOMETER, true);
    const SetupRun again = run_setup_again(station);
    EXPECT_EQ(again.result, 1);
    EXPECT_EQ(again.out, found("KT617", CONVERTER) + found("KT315", THERMOMETER) +
                       found("KT551", ANEMOMETER) + "The Default Wind Direction is 0\n");
    EXPECT_EQ(away.dir.read_ini(), lines({CONVERTER, THERMOMETER, ANEMOMETER}, "0"));
}

// All three chips are on the bus, so the fault lies in the file, and asking the chips again could
// not mend it. setup_may_succeed_later is therefore 0, while a chip that merely does not answer
// leaves it at 1.
TEST(StationSetupAgain, AFileThatNamesNoWholeStationIsNotTriedAgain) {
    InScratchDirectory dir;
    dir.write_ini(lines({CONVERTER, THERMOMETER}, "0"));
    SimulatedBus bus(atod_station(), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    WeatherStation station;
    EXPECT_EQ(run_setup(station).result, 0);
    EXPECT_EQ(station.setup_may_succeed_later, 0);
    EXPECT_EQ(std::string(station.setup_failure), "ini.txt names no KT551");
}

}  // namespace

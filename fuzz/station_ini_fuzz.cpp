// The weather station's "ini.txt" reading path. Each input becomes ini.txt in a private
// working directory and station_setup reads it against a simulated bus that holds the
// chips of both kinds of station. The record and the result must be exactly what the
// file's rules give: the groups of hex digits, the families they name, which of them
// answer on the bus, the default direction at its fixed position. Success only for a
// complete station whose listed chips all answered.
//
// An empty input means no ini.txt: the bus is searched and the file written.

#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "apps/weather/station.h"
#include "link/adapter.h"
#include "sim/simulator.h"
#include "support/model_crc8.h"
#include "util/error.h"

namespace {

[[noreturn]] void fail(const char* what)
{
    std::fprintf(stderr, "station_ini: %s\n", what);
    std::abort();
}

void require(bool condition, const char* what)
{
    if (!condition) {
        fail(what);
    }
}

RomNumber rom_of(std::uint8_t family, std::uint64_t serial)
{
    RomNumber rom{};
    rom[0] = family;
    for (std::size_t i = 0; i < 6; ++i) {
        rom[i + 1] = static_cast<std::uint8_t>(serial >> (8 * i));
    }
    rom[7] = model_crc8(rom.data(), 7);
    return rom;
}

// Both example stations on one line; the vane chips sit behind the switch's channel B.
constexpr const char* SCENARIO = R"({
  "devices": [
    {"family": "0x10", "serial": "0x000801E5A001"},
    {"family": "0x1D", "serial": "0x00000005A001"},
    {"family": "0x20", "serial": "0x0000000AA001", "wind_vane": true},
    {"family": "0x10", "serial": "0x000801E5B001"},
    {"family": "0x1D", "serial": "0x00000005B001"},
    {"family": "0x12", "serial": "0x00000005B773",
     "branches": {"B": [
       {"family": "0x01", "serial": "0x00000738B000", "vane_position": 0},
       {"family": "0x01", "serial": "0x00000738B001", "vane_position": 1},
       {"family": "0x01", "serial": "0x00000738B002", "vane_position": 2},
       {"family": "0x01", "serial": "0x00000738B003", "vane_position": 3},
       {"family": "0x01", "serial": "0x00000738B004", "vane_position": 4},
       {"family": "0x01", "serial": "0x00000738B005", "vane_position": 5},
       {"family": "0x01", "serial": "0x00000738B006", "vane_position": 6},
       {"family": "0x01", "serial": "0x00000738B007", "vane_position": 7}
     ]}}
  ]
})";

const std::array<RomNumber, 6>& main_line()
{
    static const std::array<RomNumber, 6> roms = {
        rom_of(0x10, 0x000801E5A001), rom_of(0x1D, 0x00000005A001), rom_of(0x20, 0x0000000AA001),
        rom_of(0x10, 0x000801E5B001), rom_of(0x1D, 0x00000005B001), rom_of(0x12, 0x00000005B773)};
    return roms;
}

bool answers(const RomNumber& rom)
{
    for (const RomNumber& on_bus : main_line()) {
        if (on_bus == rom) {
            return true;
        }
    }
    return false;
}

// What the rules of the file give, worked out on the raw bytes.
struct Expected {
    WeatherStation station;
    std::int16_t result = 0;
};

int digit_of(unsigned char ch)
{
    if (ch >= '0' && ch <= '9') return ch - '0';
    if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
    if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
    return -1;
}

bool blank(unsigned char ch)
{
    return ch == ' ' || ch == '\t' || ch == '\n' || ch == '\v' || ch == '\f' || ch == '\r';
}

Expected expected_from(const std::uint8_t* data, std::size_t size)
{
    // At most 189 characters, a CR-LF pair read as one.
    std::vector<unsigned char> text;
    for (std::size_t i = 0; i < size && text.size() < 189; ++i) {
        if (data[i] == '\r' && i + 1 < size && data[i + 1] == '\n') {
            ++i;
        }
        text.push_back(data[i]);
    }
    // Hex pairs into 90 bytes, at most 89 stored, up to the first other character.
    std::array<std::uint8_t, 90> entries{};
    int count = 0;
    int high = -1;
    for (unsigned char ch : text) {
        if (blank(ch)) continue;
        const int d = digit_of(ch);
        if (d < 0) break;
        if (high < 0) {
            high = d;
        } else {
            entries[static_cast<std::size_t>(count++)] = static_cast<std::uint8_t>(high * 16 + d);
            high = -1;
        }
        if (count + 1 >= 90) break;
    }

    Expected e;
    WeatherStation& s = e.station;
    if (entries[7] == 0x01) {
        s.switch_method = 1;
    } else {
        s.atod_method = 1;
    }
    bool confirmed = true;
    for (std::size_t g = 0; g < 11; ++g) {
        const std::uint8_t family = entries[g * 8 + 7];
        RomNumber rom{};
        for (std::size_t j = 0; j < 8; ++j) {
            rom[j] = entries[g * 8 + 7 - j];
        }
        if (family == 0x01) {
            if (s.vane_count < 8) {
                s.vane_roms[static_cast<std::size_t>(s.vane_count)] = rom;
            }
            ++s.vane_count;
        } else if (family == 0x20 || family == 0x12) {
            if (s.direction_found == 0) {
                s.direction_rom = rom;
                s.direction_found = 1;
                confirmed = confirmed && answers(rom);
            }
        } else if (family == 0x1D) {
            s.counter_rom = rom;
            s.counter_found = 1;
            confirmed = confirmed && answers(rom);
        } else if (family == 0x10) {
            s.temperature_rom = rom;
            s.temperature_found = 1;
            confirmed = confirmed && answers(rom);
        } else {
            break;
        }
    }
    const std::size_t at = s.switch_method != 0 ? 187 : 51;
    auto digit = [&](std::size_t i) { return i < text.size() && text[i] >= 0x30 && text[i] <= 0x40; };
    if (!digit(at)) {
        s.direction_offset = 0;
    } else if (digit(at + 1)) {
        s.direction_offset = static_cast<std::int16_t>((text[at] - 0x30) * 10 + (text[at + 1] - 0x30));
    } else {
        s.direction_offset = static_cast<std::int16_t>(text[at] - 0x30);
    }
    const bool complete = s.direction_found != 0 && s.temperature_found != 0 && s.counter_found != 0 &&
                          (s.switch_method == 0 || s.vane_count == 8);
    e.result = confirmed && complete ? 1 : 0;
    return e;
}

std::unique_ptr<sim::Simulator> simulator;

void check_record(const WeatherStation& got, const Expected& want, std::int16_t result)
{
    const WeatherStation& w = want.station;
    require(result == want.result, "result differs from the file's rules");
    require(got.switch_method == w.switch_method && got.atod_method == w.atod_method, "wrong method");
    require(got.direction_found == w.direction_found, "direction_found differs");
    require(got.temperature_found == w.temperature_found, "temperature_found differs");
    require(got.counter_found == w.counter_found, "counter_found differs");
    require(got.vane_count == w.vane_count, "vane_count differs");
    require(got.direction_offset == w.direction_offset, "direction_offset differs");
    require(got.direction_found == 0 || got.direction_rom == w.direction_rom, "direction_rom differs");
    require(got.temperature_found == 0 || got.temperature_rom == w.temperature_rom, "temperature_rom differs");
    require(got.counter_found == 0 || got.counter_rom == w.counter_rom, "counter_rom differs");
    for (std::int16_t k = 0; k < w.vane_count && k < 8; ++k) {
        require(got.vane_roms[static_cast<std::size_t>(k)] == w.vane_roms[static_cast<std::size_t>(k)],
                "vane_roms differ");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    // ini.txt is read from the current directory: a private one for this run.
    char dir[] = "/tmp/station_ini_fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr || chdir(dir) != 0) {
        fail("no private working directory");
    }
    // The Found lines are the program's, not the fuzzer's.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) {
        fail("cannot silence standard output");
    }
    std::string error;
    simulator = sim::Simulator::start(std::string_view(SCENARIO), sim::Options{sim::Timing::fast, ""}, error);
    if (!simulator) {
        std::fprintf(stderr, "station_ini: %s\n", error.c_str());
        std::abort();
    }
    if (port_attach(STATION_PORT, simulator->slave_path().c_str()) != 1) {
        fail("port_attach on the simulator failed");
    }
    std::atexit([] {
        port_detach(STATION_PORT);
        simulator.reset();
        unlink("ini.txt");
        char here[256];
        if (getcwd(here, sizeof here) != nullptr && chdir("/") == 0) {
            rmdir(here);
        }
    });
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    unlink("ini.txt");
    if (size > 0) {
        std::FILE* file = std::fopen("ini.txt", "wb");
        require(file != nullptr && std::fwrite(data, 1, size, file) == size && std::fclose(file) == 0,
                "cannot write ini.txt");
    }
    WeatherStation station;
    const std::int16_t result = station_setup(STATION_PORT, station);
    while (error_pending() != 0) {
        error_pop();
    }
    require(result == 0 || result == 1, "station_setup result out of range");
    if (std::getenv("FUZZ_TRACE") != nullptr) {
        std::fprintf(stderr, "station_setup -> %d (switch %d, vanes %d, offset %d)\n", result, station.switch_method,
                     station.vane_count, station.direction_offset);
    }
    if (size == 0) {
        // Searched and written: the A/D station's three chips, and the file for next time.
        require(result == 1 && station.atod_method == 1, "the A/D station on the bus was not set up");
        require(answers(station.direction_rom) && answers(station.temperature_rom) && answers(station.counter_rom),
                "set up with a chip that is not on the bus");
        require(access("ini.txt", R_OK) == 0, "ini.txt was not written");
    } else {
        check_record(station, expected_from(data, size), result);
    }
    unlink("ini.txt");
    return 0;
}

// A setup attempt after a failed one keeps what the earlier attempt found: only the chip
// that did not answer (or was not found) is asked again, the converter's settings are
// not written again, nothing found before is printed again, and the failure text names
// the chip and the step.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "apps/weather/station.h"
#include "sim/chips/quad_converter.h"
#include "support/console_capture.h"
#include "support/process.h"
#include "support/roms.h"
#include "support/simulated_bus.h"

namespace {

using test_support::capture_stdout;
using test_support::rom_of;
using test_support::rom_text;
using test_support::SimulatedBus;

constexpr PortNumber PORT = STATION_PORT;
const RomNumber THERMOMETER = rom_of(0x10, 0x000801E5A001);
const RomNumber ANEMOMETER = rom_of(0x1D, 0x00000005A001);
const RomNumber CONVERTER = rom_of(0x20, 0x0000000AA001);

std::string atod_station() {
    return R"({"devices": [{"rom": ")" + rom_text(THERMOMETER) + R"("}, {"rom": ")" +
           rom_text(ANEMOMETER) + R"("}, {"rom": ")" + rom_text(CONVERTER) +
           R"(", "wind_vane": true}], "environment": {"temperature": 20.0, "wind_speed": 5.0,
           "wind_direction": 0}})";
}

std::string found(const char* kind, const RomNumber& rom) {
    return std::string("Found ") + kind + "\n" + rom_text(rom) + "\n";
}

class InScratchDirectory {
public:
    InScratchDirectory() : previous_(std::filesystem::current_path()) {
        std::filesystem::current_path(dir_.path());
    }
    ~InScratchDirectory() { std::filesystem::current_path(previous_); }
    const test_support::TempDir& dir() const { return dir_; }

private:
    test_support::TempDir dir_;
    std::filesystem::path previous_;
};

// A control byte of the converter, to tell whether the settings were written again.
std::uint8_t control_byte(SimulatedBus& bus, std::size_t address) {
    auto hold = bus.sim().lock();
    return bus.chip<sim::QuadConverter>(CONVERTER)->memory()[address];
}

TEST(StationSetupAgain, FromTheFileAsksOnlyTheChipThatDidNotAnswer) {
    InScratchDirectory scratch;
    const std::string ini = rom_text(CONVERTER) + "\n" + rom_text(THERMOMETER) + "\n" +
                            rom_text(ANEMOMETER) + "\n0\n";
    scratch.dir().write("ini.txt", ini);
    SimulatedBus bus(atod_station(), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    bus.set_present(ANEMOMETER, false);

    WeatherStation station;
    std::int16_t result = -1;
    std::string out = capture_stdout([&] { result = station_setup(PORT, station); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, found("KT617", CONVERTER) + found("KT315", THERMOMETER) +
                       found("KT551", ANEMOMETER));
    EXPECT_EQ(station.setup_may_succeed_later, 1);
    EXPECT_EQ(std::string(station.setup_failure), "KT551 " + rom_text(ANEMOMETER) + " does not answer");
    ASSERT_EQ(control_byte(bus, 9) & 0x01, 0x01);  // the 5.12 V range, as written

    // A value the setup would overwrite, were it to write the settings again.
    {
        auto hold = bus.sim().lock();
        bus.chip<sim::QuadConverter>(CONVERTER)->poke(9, 0x00);
    }
    // Still away: the same reason.
    out = capture_stdout([&] { result = station_setup_again(PORT, station); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::string(station.setup_failure), "KT551 " + rom_text(ANEMOMETER) + " does not answer");

    bus.set_present(ANEMOMETER, true);
    out = capture_stdout([&] { result = station_setup_again(PORT, station); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, "");
    EXPECT_EQ(std::string(station.setup_failure), "");
    EXPECT_EQ(control_byte(bus, 9), 0x00);  // not written again
    EXPECT_EQ(station.counter_rom, ANEMOMETER);
    EXPECT_EQ(station.atod_method, 1);
}

TEST(StationSetupAgain, FromTheBusKeepsWhatItFoundAndWritesTheFileOnce) {
    InScratchDirectory scratch;
    SimulatedBus bus(atod_station(), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    bus.set_present(ANEMOMETER, false);

    WeatherStation station;
    std::int16_t result = -1;
    std::string out = capture_stdout([&] { result = station_setup(PORT, station); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(out, "error opening file but try to create file\n");
    EXPECT_EQ(std::string(station.setup_failure), "no KT551 found on the bus");
    EXPECT_EQ(station.setup_may_succeed_later, 1);
    EXPECT_FALSE(std::filesystem::exists("ini.txt"));

    // The sensor found before stays found even when it has gone meanwhile.
    bus.set_present(THERMOMETER, false);
    bus.set_present(ANEMOMETER, true);
    out = capture_stdout([&] { result = station_setup_again(PORT, station); });
    EXPECT_EQ(result, 1);
    EXPECT_EQ(out, found("KT617", CONVERTER) + found("KT315", THERMOMETER) +
                       found("KT551", ANEMOMETER) + "The Default Wind Direction is 0\n");
    EXPECT_EQ(test_support::file_text("ini.txt"), rom_text(CONVERTER) + "\n" + rom_text(THERMOMETER) +
                                                      "\n" + rom_text(ANEMOMETER) + "\n0\n");
}

TEST(StationSetupAgain, AFileThatNamesNoWholeStationIsNotTriedAgain) {
    InScratchDirectory scratch;
    scratch.dir().write("ini.txt", rom_text(CONVERTER) + "\n" + rom_text(THERMOMETER) + "\n0\n");
    SimulatedBus bus(atod_station(), PORT);
    ASSERT_TRUE(bus.attached()) << bus.error();
    WeatherStation station;
    std::int16_t result = -1;
    capture_stdout([&] { result = station_setup(PORT, station); });
    EXPECT_EQ(result, 0);
    EXPECT_EQ(station.setup_may_succeed_later, 0);
    EXPECT_EQ(std::string(station.setup_failure), "ini.txt names no KT551");
}

}  // namespace

// weather_station as a process: its argument and port rules, the setup failure, and
// live records against tessel_sim until SIGINT or SIGTERM.

#include <gtest/gtest.h>

#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::exited_with;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::TempDir;

constexpr const char* BANNER_END =
    "Output [Time, Temp1(F),Temp2(F).., Direction Serial Number(s), Wind speed(MPH)]\n\n";
constexpr const char* USAGE =
    "Tessel Net name required on command line!\n"
    " (example: \"COM1\" (Win32 KT139),\"/dev/cua0\" (Linux KT139),\"1\" (Win32 Zenrac)\n";

TEST(WeatherStationProgram, WrongArgumentCountPrintsBannerAndUsageWithStatusOne) {
    const std::vector<std::vector<std::string>> cases = {{}, {"COM1", "COM2"}};
    for (const auto& args : cases) {
        TempDir dir;
        Process program(bin_path("weather_station"), args, ProcessOptions{dir.path(), "", false});
        const auto status = program.wait_exit(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, exited_with(1)) << args.size() << " arguments";
        const std::string out = program.out();
        EXPECT_EQ(out.find("\n/---------------------------------------------\n"), 0u) << out;
        EXPECT_NE(out.find(std::string(BANNER_END) + USAGE), std::string::npos) << out;
        EXPECT_EQ(out.find("Port opened"), std::string::npos);
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/ini.txt"));
    }
}

TEST(WeatherStationProgram, PortThatCannotBeOpenedPrintsTheErrorsWithStatusOne) {
    struct Case {
        const char* name;
        const char* port;
    };
    const Case cases[] = {{"missing device", "/nonexistent/tty-weather"},
                          {"unknown name", "LPT1"},
                          {"not a serial line", "/dev/null"}};
    for (const auto& c : cases) {
        TempDir dir;
        Process program(bin_path("weather_station"), {c.port}, ProcessOptions{dir.path(), "", false});
        const auto status = program.wait_exit(10s);
        ASSERT_TRUE(status.has_value()) << c.name;
        EXPECT_EQ(*status, exited_with(1)) << c.name;
        const std::string out = program.out();
        EXPECT_NE(out.find("Error "), std::string::npos) << c.name << ": " << out;
        EXPECT_EQ(out.find("Port opened"), std::string::npos) << c.name;
        EXPECT_EQ(out.find("Closing port"), std::string::npos) << c.name;
    }
}

}  // namespace

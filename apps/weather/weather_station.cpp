// weather_station: logs temperature, wind direction and wind speed of a Tessel Net
// weather station, one line per reading, until Ctrl-C (or SIGTERM).

#include <cstdio>
#include <ctime>

#include "apps/common/program.h"
#include "apps/weather/outputs.h"
#include "apps/weather/record.h"
#include "apps/weather/station.h"
#include "serial/timer.h"

namespace {

void print_banner() {
    std::printf("\n/---------------------------------------------\n");
    std::printf(
        "  Ventora - V2.00\n"
        "  The following is a test to excersize the two\n"
        "  Tessel Net Weather Station containing\n"
        "    KT315 - temperature measurement (at least 1)\n"
        "    KT551 - counter for reading wind speed (page 15)\n"
        "    KT617 - Isolate direction for wind\n"
        "       or the\n"
        "    KT773 - switch to isolate 8 KT738's for wind\n"
        "             direction on channel B.\n");
    std::printf("  Press any CTRL-C to stop this program.\n\n");
    std::printf(
        "Output [Time, Temp1(F),Temp2(F).., Direction Serial Number(s), Wind speed(MPH)]\n\n");
}

void print_record(std::time_t now, float temperature, std::int16_t direction, double speed) {
    std::tm local{};
    localtime_r(&now, &local);
    std::printf("%02d:%02d:%02d,", local.tm_hour, local.tm_min, local.tm_sec);
    std::printf("%5.1f, ", static_cast<double>(temperature));
    std::printf("%02d,", direction);
    std::printf("%5.1f\n", speed);
}

// A setup that failed on the line (a damaged reply, a device that did not answer) is
// tried again after a pause that doubles each time; a wrong station is not.
constexpr int SETUP_ATTEMPTS = 4;
constexpr int SETUP_FIRST_PAUSE_S = 1;
constexpr std::int32_t STOP_POLL_MS = 100;

// Waits, ending early on Ctrl-C or SIGTERM. false when the program should stop.
bool pause_unless_stopped(int seconds) {
    for (std::int32_t waited = 0; waited < seconds * 1000; waited += STOP_POLL_MS) {
        if (program_stop_requested() != 0) {
            return false;
        }
        timer_delay(STOP_POLL_MS);
    }
    return program_stop_requested() == 0;
}

enum class Setup { complete, failed, stopped };

// Each attempt after the first redoes only what failed before. The messages name what
// failed (which chip, which step).
Setup set_up(WeatherStation& station) {
    int pause = SETUP_FIRST_PAUSE_S;
    for (int attempt = 1;; ++attempt) {
        const std::int16_t done = attempt == 1 ? station_setup(STATION_PORT, station)
                                               : station_setup_again(STATION_PORT, station);
        if (done != 0) {
            return Setup::complete;
        }
        if (program_stop_requested() != 0) {
            return Setup::stopped;
        }
        if (station.setup_may_succeed_later == 0 || attempt == SETUP_ATTEMPTS) {
            std::fprintf(stderr, "weather_station: the station setup failed: %s\n",
                         station.setup_failure);
            return Setup::failed;
        }
        std::printf("Station setup failed: %s; trying again in %d s (attempt %d of %d)\n",
                    station.setup_failure, pause, attempt + 1, SETUP_ATTEMPTS);
        if (!pause_unless_stopped(pause)) {
            return Setup::stopped;
        }
        pause *= 2;
    }
}

}  // namespace

int main(int argc, char** argv) {
    StationOutputs outputs;
    const ProgramInfo info{"weather_station",
                           "Logs a Tessel Net weather station: time, temperature (F), wind\n"
                           "direction and wind speed (MPH), one line every two seconds, until\n"
                           "Ctrl-C or SIGTERM. The station's chips are listed in ini.txt.",
                           "  0  after Ctrl-C or SIGTERM\n"
                           "  1  wrong arguments or options, or the port cannot be acquired\n"
                           "  2  the station setup failed (after retries, when the failure came\n"
                           "     from the bus)\n" PROGRAM_COMMON_EXIT_STATUSES,
                           outputs.options};
    const char* port_name = program_port_argument(argc, argv, info);
    print_banner();
    if (port_name == nullptr || !outputs_settings_valid(outputs)) {
        program_usage_exit(PROGRAM_EXIT_USAGE_OR_PORT);
    }
    if (program_attach(STATION_PORT, port_name) == 0) {
        return PROGRAM_EXIT_USAGE_OR_PORT;
    }
    program_print_opened(port_name);

    WeatherStation station;
    const Setup setup = program_stop_requested() != 0 ? Setup::stopped : set_up(station);
    if (setup == Setup::complete) {
        std::printf("The Found Weather Station\n");
        outputs_open(outputs, station);
        // Checked first too: a stop asked for during the setup ends before any pass.
        while (program_stop_requested() == 0) {
            float temperature = 0.0f;
            std::int16_t direction = NO_DIRECTION;
            double speed = 0.0;
            if (station_read(STATION_PORT, station, temperature, direction, speed) != 0) {
                // Stored before it is printed: a printed record is always in the archive.
                const WeatherRecord record =
                    record_make(std::time(nullptr), temperature, direction, speed);
                outputs_store(outputs, record);
                print_record(record.time, temperature, direction, speed);
            }
        }
    }
    outputs_close(outputs);
    const int status = program_close(STATION_PORT, port_name);
    return setup == Setup::failed ? PROGRAM_EXIT_SETUP_FAILED : status;
}

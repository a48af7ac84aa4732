// weather_station: logs temperature, wind direction and wind speed of a Tessel Net
// weather station, one line per reading, until Ctrl-C (or SIGTERM).

#include <cstdio>
#include <ctime>

#include "apps/common/program.h"
#include "apps/weather/outputs.h"
#include "apps/weather/record.h"
#include "apps/weather/station.h"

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

}  // namespace

int main(int argc, char** argv) {
    StationOutputs outputs;
    const ProgramInfo info{"weather_station",
                           "Logs a Tessel Net weather station: time, temperature (F), wind\n"
                           "direction and wind speed (MPH), one line every two seconds, until\n"
                           "Ctrl-C or SIGTERM. The station's chips are listed in ini.txt.",
                           "  0  after Ctrl-C or SIGTERM, and when the station setup fails\n"
                           "  1  wrong number of arguments, or the port cannot be acquired\n",
                           outputs.options};
    const char* port_name = program_port_argument(argc, argv, info);
    print_banner();
    if (port_name == nullptr || !outputs_settings_valid(outputs)) {
        program_usage_exit(1);
    }
    if (program_attach(STATION_PORT, port_name) == 0) {
        return 1;
    }
    program_print_opened(port_name);

    WeatherStation station;
    if (station_setup(STATION_PORT, station) != 0) {
        std::printf("The Found Weather Station\n");
        outputs_open(outputs, station);
        // The handler goes in before the first pass, so that Ctrl-C or SIGTERM at any
        // time ends the loop after the pass and the port is released.
        program_stop_requested(StopOn::interrupt_or_terminate);
        do {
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
        } while (program_stop_requested(StopOn::interrupt_or_terminate) == 0);
    }
    outputs_close(outputs);
    program_close(STATION_PORT, port_name);
    return 0;
}

// The archive and MQTT behind one call each for weather_station's setup, loop and end.

#include "apps/weather/outputs.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

const char* archive_path(const StationOutputs& o) { return o.options[0].value; }

// The value of the option of that name; nullptr when it was not given.
const char* given(const StationOutputs& o, const char* name) {
    for (const ProgramOption& option : o.options) {
        if (std::strcmp(option.name, name) == 0) return option.value;
    }
    return nullptr;
}

MqttSettings mqtt_settings(const StationOutputs& o) {
    MqttSettings s;
    s.server = given(o, "mqtt");
    s.prefix = given(o, "mqtt-topic");
    s.discovery = given(o, "mqtt-discovery") != nullptr;
    s.interval = given(o, "mqtt-interval");
    s.user = given(o, "mqtt-user");
    s.password_file = given(o, "mqtt-password-file");
    s.cafile = given(o, "mqtt-cafile");
    s.tls = given(o, "mqtt-tls") != nullptr;
    return s;
}

// A whole decimal number from low to high, nothing before or after it.
bool whole_number(const char* text, long low, long high, long& value) {
    char* end = nullptr;
    errno = 0;
    value = std::strtol(text, &end, 10);
    return *text >= '0' && *text <= '9' && *end == '\0' && errno == 0 && value >= low && value <= high;
}

// The archive's settings from its options; false, with a message, for a wrong value.
bool archive_settings(const StationOutputs& o, ArchiveSettings& settings) {
    const char* interval = given(o, "archive-interval");
    const char* keep = given(o, "keep-readings");
    for (const char* name : {"archive-interval", "keep-readings"}) {
        if (given(o, name) && !archive_path(o)) {
            std::fprintf(stderr, "weather_station: --%s works with --archive FILE only\n", name);
            return false;
        }
    }
    long value = 0;
    if (interval) {
        if (!whole_number(interval, ARCHIVE_INTERVAL_MIN_S, ARCHIVE_INTERVAL_MAX_S, value) ||
            !archive_interval_valid(value)) {
            std::fprintf(stderr,
                         "weather_station: --archive-interval %s: the length is a number of seconds from %ld "
                         "to %ld that divides a day (86400), such as 60, 300 or 600\n",
                         interval, static_cast<long>(ARCHIVE_INTERVAL_MIN_S), static_cast<long>(ARCHIVE_INTERVAL_MAX_S));
            return false;
        }
        settings.interval_s = value;
    }
    if (keep) {
        if (!whole_number(keep, 1, ARCHIVE_KEEP_DAYS_MAX, value)) {
            std::fprintf(stderr, "weather_station: --keep-readings %s: the number of days is a whole number from 1 to %ld\n",
                         keep, ARCHIVE_KEEP_DAYS_MAX);
            return false;
        }
        settings.keep_readings_days = value;
    }
    return true;
}

}  // namespace

bool outputs_settings_valid(StationOutputs& outputs) {
    // SQLite would take an empty name for a database of its own that vanishes at exit.
    if (archive_path(outputs) && *archive_path(outputs) == '\0') {
        std::fprintf(stderr, "weather_station: --archive : a file name is needed\n");
        return false;
    }
    ArchiveSettings settings;
    if (!archive_settings(outputs, settings)) return false;
    return mqtt_configure(outputs.mqtt, mqtt_settings(outputs));
}

void outputs_open(StationOutputs& outputs, const WeatherStation& station) {
    ArchiveSettings settings;
    (void)archive_settings(outputs, settings);  // checked before, by outputs_settings_valid
    archive_open(outputs.archive, archive_path(outputs), station, settings);
    mqtt_open(outputs.mqtt, station);
}

void outputs_store(StationOutputs& outputs, const WeatherRecord& record) {
    archive_store(outputs.archive, record);
    mqtt_publish(outputs.mqtt, record);
}

void outputs_close(StationOutputs& outputs) {
    archive_close(outputs.archive);
    mqtt_close(outputs.mqtt);
}

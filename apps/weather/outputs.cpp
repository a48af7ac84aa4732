// The archive and MQTT behind one call each for weather_station's setup, loop and end.

#include "apps/weather/outputs.h"

#include <cstdio>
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

}  // namespace

bool outputs_settings_valid(StationOutputs& outputs) {
    // SQLite would take an empty name for a database of its own that vanishes at exit.
    if (archive_path(outputs) && *archive_path(outputs) == '\0') {
        std::fprintf(stderr, "weather_station: --archive : a file name is needed\n");
        return false;
    }
    return mqtt_configure(outputs.mqtt, mqtt_settings(outputs));
}

void outputs_open(StationOutputs& outputs, const WeatherStation& station) {
    archive_open(outputs.archive, archive_path(outputs), station);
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

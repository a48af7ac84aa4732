// The archive and MQTT behind one call each for weather_station's setup, loop and end.

#include "apps/weather/outputs.h"

#include <cstdio>

namespace {

const char* archive_path(const StationOutputs& o) { return o.options[0].value; }
const char* mqtt_server(const StationOutputs& o) { return o.options[1].value; }
const char* mqtt_prefix(const StationOutputs& o) { return o.options[2].value; }
bool mqtt_discovery(const StationOutputs& o) { return o.options[3].value != nullptr; }

}  // namespace

bool outputs_settings_valid(const StationOutputs& outputs) {
    // SQLite would take an empty name for a database of its own that vanishes at exit.
    if (archive_path(outputs) && *archive_path(outputs) == '\0') {
        std::fprintf(stderr, "weather_station: --archive : a file name is needed\n");
        return false;
    }
    return mqtt_settings_valid(mqtt_server(outputs), mqtt_prefix(outputs));
}

void outputs_open(StationOutputs& outputs, const WeatherStation& station) {
    archive_open(outputs.archive, archive_path(outputs), station);
    mqtt_open(outputs.mqtt, mqtt_server(outputs), mqtt_prefix(outputs), mqtt_discovery(outputs), station);
}

void outputs_store(StationOutputs& outputs, const WeatherRecord& record) {
    archive_store(outputs.archive, record);
    mqtt_publish(outputs.mqtt, record);
}

void outputs_close(StationOutputs& outputs) {
    archive_close(outputs.archive);
    mqtt_close(outputs.mqtt);
}

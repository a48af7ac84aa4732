// The discovery configs of the station's three sensors.

#include "apps/weather/mqtt_discovery.h"

namespace {

// Where Home Assistant looks for configs unless told otherwise.
constexpr const char* DISCOVERY_PREFIX = "homeassistant";

struct Sensor {
    const char* key;
    const char* name;
    const char* unit;
    const char* device_class;  // nullptr: none
    const char* value_template;
};

// The direction is sent in sixteenths of a turn or null; "None" is what the sensor
// takes for an unknown state.
constexpr Sensor SENSORS[] = {
    {"temperature", "Temperature", "°C", "temperature", "{{ value_json.temperature_c }}"},
    {"wind_speed", "Wind speed", "mph", "wind_speed", "{{ value_json.wind_mph }}"},
    {"wind_direction", "Wind direction", "°", nullptr,
     "{{ value_json.direction * 22.5 if value_json.direction is not none else None }}"},
};

}  // namespace

std::vector<MqttMessage> mqtt_discovery_messages(const std::string& station_id, const std::string& state_topic) {
    std::vector<MqttMessage> messages;
    const std::string device = "tessel_" + station_id;
    for (const Sensor& s : SENSORS) {
        const std::string unique = device + "_" + s.key;
        std::string payload = "{\"name\":\"" + std::string(s.name) + "\",\"unique_id\":\"" + unique +
                              "\",\"state_topic\":\"" + state_topic + "\",\"value_template\":\"" +
                              s.value_template + "\",\"unit_of_measurement\":\"" + s.unit + "\"";
        if (s.device_class) payload += ",\"device_class\":\"" + std::string(s.device_class) + "\"";
        payload += ",\"state_class\":\"measurement\",\"device\":{\"identifiers\":[\"" + device +
                   "\"],\"name\":\"Weather station " + station_id + "\",\"manufacturer\":\"Tessel Net\"}}";
        messages.push_back({std::string(DISCOVERY_PREFIX) + "/sensor/" + unique + "/config", payload});
    }
    return messages;
}

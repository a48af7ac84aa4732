// The discovery configs of the station's three sensors, to Home Assistant's schema of
// MQTT sensors: direction as an angle (device class wind_direction, state class
// measurement_angle, so that long-term statistics take a circular mean, not 180° for
// 350° and 10°).

#include "apps/weather/mqtt_discovery.h"

#include <algorithm>

#include <nlohmann/json.hpp>

namespace {

// Where Home Assistant looks for configs unless told otherwise.
constexpr const char* DISCOVERY_PREFIX = "homeassistant";
constexpr int EXPIRE_INTERVALS = 3;
constexpr int EXPIRE_MIN_S = 300;

struct Sensor {
    const char* key;
    const char* name;
    const char* unit;
    const char* device_class;
    const char* state_class;
    int display_precision;  // decimals shown: the sensors' resolution, not the JSON's digits
    const char* value_template;
};

// The state holds interval means; a direction is null when no reading had one (or they
// cancelled out), which Home Assistant shows as unknown.
constexpr Sensor SENSORS[] = {
    {"temperature", "Temperature", "°C", "temperature", "measurement", 1, "{{ value_json.temperature_c }}"},
    {"wind_speed", "Wind speed", "mph", "wind_speed", "measurement", 1, "{{ value_json.wind_mph }}"},
    {"wind_direction", "Wind direction", "°", "wind_direction", "measurement_angle", 0,
     "{{ value_json.direction_deg }}"},
};

}  // namespace

int mqtt_expire_after(int interval_s) { return std::max(EXPIRE_INTERVALS * interval_s, EXPIRE_MIN_S); }

std::vector<MqttMessage> mqtt_discovery_messages(const MqttDiscovery& d) {
    std::vector<MqttMessage> messages;
    const std::string device = "tessel_" + d.station_id;
    nlohmann::ordered_json device_block;
    device_block["identifiers"] = {device};
    device_block["name"] = "Weather station " + d.station_id;
    device_block["manufacturer"] = "Tessel Net";
    device_block["model"] = d.model;
    device_block["sw_version"] = TESSEL_VERSION;
    device_block["serial_number"] = d.station_id;
    nlohmann::ordered_json origin;
    origin["name"] = "weather_station (Tessel Net tools)";
    origin["sw_version"] = TESSEL_VERSION;
    for (const Sensor& s : SENSORS) {
        const std::string unique = device + "_" + s.key;
        nlohmann::ordered_json j;
        j["name"] = s.name;
        j["unique_id"] = unique;
        j["state_topic"] = d.state_topic;
        j["value_template"] = s.value_template;
        j["unit_of_measurement"] = s.unit;
        j["device_class"] = s.device_class;
        j["state_class"] = s.state_class;
        j["suggested_display_precision"] = s.display_precision;
        j["availability_topic"] = d.availability_topic;
        j["payload_available"] = "online";
        j["payload_not_available"] = "offline";
        j["expire_after"] = d.expire_after_s;
        j["device"] = device_block;
        j["origin"] = origin;
        messages.push_back({std::string(DISCOVERY_PREFIX) + "/sensor/" + unique + "/config",
                            j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)});
    }
    return messages;
}

#pragma once
// Home Assistant's MQTT discovery: one retained config message per sensor of the
// station (temperature, wind speed, wind direction), each reading the station's state
// topic, so that the sensors appear without configuration.

#include <string>
#include <vector>

struct MqttMessage {
    std::string topic;
    std::string payload;
};

// The config messages for the station whose records go to state_topic.
std::vector<MqttMessage> mqtt_discovery_messages(const std::string& station_id, const std::string& state_topic);

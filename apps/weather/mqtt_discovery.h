#pragma once
// Home Assistant's MQTT discovery: one retained config message per sensor of the
// station (temperature, wind speed, wind direction), each reading the station's
// interval state, so that the sensors appear without configuration, with the
// station's availability and a device block that names it.

#include <string>
#include <vector>

struct MqttMessage {
    std::string topic;
    std::string payload;
};

struct MqttDiscovery {
    std::string station_id;          // the counter's ROM number, also the device's serial
    std::string model;
    std::string state_topic;
    std::string availability_topic;
    int expire_after_s = 0;
};

// Seconds without a state after which Home Assistant shows the sensors unavailable: a
// few intervals, and never less than five minutes, so that one late state or a broker
// restart does not blank them.
int mqtt_expire_after(int interval_s);

// The config messages, each built as JSON by the JSON library.
std::vector<MqttMessage> mqtt_discovery_messages(const MqttDiscovery& discovery);

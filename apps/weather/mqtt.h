#pragma once
// Records published to an MQTT broker: each one as a JSON message to
// PREFIX/<station id>/record, and the latest retained under PREFIX/<station id>/state,
// the station id being the counter's ROM number. The network runs in its own thread,
// so a broker that is slow or away never holds up the logging loop; records wait in a
// queue of at most MQTT_QUEUE_MAX (the oldest dropped first) until it is back.

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "apps/weather/record.h"
#include "apps/weather/station.h"

struct mosquitto;
struct MosquittoLibrary;

inline constexpr const char* MQTT_DEFAULT_PREFIX = "tessel";
inline constexpr int MQTT_DEFAULT_PORT = 1883;
// About an hour and a half of records at one per 2.3 s.
inline constexpr std::size_t MQTT_QUEUE_MAX = 2400;

struct WeatherMqtt {
    std::string host;              // empty: no publishing, every call does nothing
    int port = MQTT_DEFAULT_PORT;
    std::string prefix = MQTT_DEFAULT_PREFIX;
    std::string station_id;
    bool discovery = false;           // Home Assistant discovery configs on every connect
    const MosquittoLibrary* library = nullptr;  // loaded by mqtt_open
    mosquitto* client = nullptr;
    std::deque<std::string> waiting;  // payloads not yet handed to the client, oldest first
    std::size_t dropped = 0;          // since the broker was last reachable
    bool reported = false;            // the broker's absence has been said

    std::thread network;                   // connects, reconnects and moves the bytes
    std::atomic<bool> stopping{false};     // asks the network thread to end
    std::atomic<bool> finished{false};     // the network thread has ended

    // Set by the network thread, which calls nothing else.
    std::mutex lock;
    bool connected = false;                // guarded by lock
    bool announce = false;                 // discovery configs due; guarded by lock
    std::string lost;                      // why the connection went; guarded by lock
    std::atomic<int> unacknowledged{0};    // handed to the client, not yet taken by the broker
};

// Checks "HOST[:PORT]" and a topic prefix that every topic built on it can be
// published to (not empty, valid UTF-8 without control characters, no wildcards, short
// enough); a message on standard error and false when either is wrong.
bool mqtt_settings_valid(const char* server, const char* prefix);
// Starts publishing for this station; server nullptr leaves it off. With discovery, Home
// Assistant's discovery configs go out (retained) after each connect.
void mqtt_open(WeatherMqtt& mqtt, const char* server, const char* prefix, bool discovery,
               const WeatherStation& station);
// Queues one record and sends what the connection allows, without waiting for it.
void mqtt_publish(WeatherMqtt& mqtt, const WeatherRecord& record);
// Gives the queue a moment to go out while connected, reports what did not, and
// disconnects; bounded in time whatever the broker does.
void mqtt_close(WeatherMqtt& mqtt);

// The record's JSON message.
std::string mqtt_payload(const std::string& station_id, const WeatherRecord& record);

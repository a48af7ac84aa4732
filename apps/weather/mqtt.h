#pragma once
// Records published to an MQTT broker: each one as a JSON message to
// PREFIX/<station id>/record, and a summary of each interval (means, gust, vector-mean
// direction) retained under PREFIX/<station id>/state, the station id being the
// counter's ROM number. PREFIX/<station id>/availability says "online" while the
// station is connected and "offline" (its last will) once it is not. The network runs
// in its own thread, so a broker that is slow or away never holds up the logging loop;
// records wait in a queue of at most MQTT_QUEUE_MAX (the oldest dropped first) until it
// is back.

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <ctime>
#include <deque>
#include <mutex>
#include <string>
#include <thread>

#include "apps/weather/reading_summary.h"
#include "apps/weather/record.h"
#include "apps/weather/station.h"

struct mosquitto;
struct MosquittoLibrary;

inline constexpr const char* MQTT_DEFAULT_PREFIX = "tessel";
inline constexpr int MQTT_DEFAULT_PORT = 1883;
inline constexpr int MQTT_DEFAULT_TLS_PORT = 8883;
// About an hour and a half of records at one per 2.3 s.
inline constexpr std::size_t MQTT_QUEUE_MAX = 2400;
inline constexpr int MQTT_DEFAULT_INTERVAL_S = 60;
inline constexpr int MQTT_INTERVAL_MAX_S = 86400;
// MQTT carries a password's length in two bytes.
inline constexpr std::size_t MQTT_PASSWORD_MAX = 65535;

// The MQTT options as given on the command line; nullptr (false) where one was not.
struct MqttSettings {
    const char* server = nullptr;  // HOST[:PORT]; nullptr: no publishing
    const char* prefix = nullptr;
    bool discovery = false;
    const char* user = nullptr;
    const char* password_file = nullptr;
    const char* cafile = nullptr;
    bool tls = false;              // TLS checked against the system's CA store
    const char* interval = nullptr;  // seconds
};

// What went wrong with the broker, in the words the station reports it with.
enum class MqttFault { none, unreachable, not_authorised, certificate, refused };

struct WeatherMqtt {
    std::string host;              // empty: no publishing, every call does nothing
    int port = MQTT_DEFAULT_PORT;
    std::string prefix = MQTT_DEFAULT_PREFIX;
    std::string user;              // empty: no login
    std::string password;          // read from the password file; never printed
    std::string cafile;            // empty with tls: the system's CA store
    bool tls = false;
    int interval_s = MQTT_DEFAULT_INTERVAL_S;
    std::string station_id;
    std::string model;             // the station's kind, for discovery
    bool discovery = false;           // Home Assistant discovery configs on every connect
    const MosquittoLibrary* library = nullptr;  // loaded by mqtt_open
    mosquitto* client = nullptr;
    std::deque<std::string> waiting;  // payloads not yet handed to the client, oldest first
    std::size_t dropped = 0;          // since the broker was last reachable
    MqttFault reported = MqttFault::none;  // the fault last said, until it is connected again

    // The interval under way and the state of the last whole one not yet handed over.
    ReadingSummary summary;
    std::time_t interval_start = 0;
    std::string state;                // empty: none waiting

    std::thread network;                   // connects, reconnects and moves the bytes
    std::atomic<bool> stopping{false};     // asks the network thread to end
    std::atomic<bool> finished{false};     // the network thread has ended

    // Set by the network thread, which calls nothing else.
    std::mutex lock;
    std::condition_variable wake;          // ends the network thread's pause on a stop
    bool connected = false;                // guarded by lock
    MqttFault fault = MqttFault::unreachable;  // why it is not connected; guarded by lock
    std::string fault_detail;              // guarded by lock
    std::atomic<int> unacknowledged{0};    // handed to the client, not yet taken by the broker
};

// Checks the settings and takes them into mqtt (the password file is read here, once):
// "HOST[:PORT]", a topic prefix that every topic built on it can be published to (not
// empty, valid UTF-8 without control characters, no wildcards, short enough), a user
// for a password, readable files, an interval of 1 to MQTT_INTERVAL_MAX_S seconds. A
// message on standard error and false when one is wrong.
bool mqtt_configure(WeatherMqtt& mqtt, const MqttSettings& settings);
// Starts publishing for this station when mqtt_configure was given a server.
void mqtt_open(WeatherMqtt& mqtt, const WeatherStation& station);
// Queues one record (and the state of an interval it ends) and sends what the
// connection allows, without waiting for it.
void mqtt_publish(WeatherMqtt& mqtt, const WeatherRecord& record);
// Hands over the interval under way as the state and "offline" as the availability,
// gives them a moment to go out while connected, reports what did not, and disconnects;
// bounded in time whatever the broker does.
void mqtt_close(WeatherMqtt& mqtt);

// The record's JSON message.
std::string mqtt_payload(const std::string& station_id, const WeatherRecord& record);
// The state message of an interval of interval_s seconds from start, summarised.
std::string mqtt_state_payload(const std::string& station_id, std::time_t start, int interval_s,
                               const ReadingSummary& summary);

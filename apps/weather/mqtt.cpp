// Publishing records through libmosquitto's threaded client: a queue filled by the
// logging loop and handed to the client whenever the broker is connected. The library
// is loaded when publishing starts, so that a station without --mqtt never maps it.

#include "apps/weather/mqtt.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "apps/weather/mosquitto_library.h"
#include "apps/weather/mqtt_discovery.h"

namespace {

constexpr int KEEPALIVE_S = 30;
constexpr unsigned RECONNECT_MIN_S = 1;
constexpr unsigned RECONNECT_MAX_S = 4;
constexpr int QOS_AT_LEAST_ONCE = 1;
// How long the end of the program waits for the queue to go out.
constexpr auto CLOSE_WAIT = std::chrono::seconds(2);

bool split_server(const char* server, std::string& host, int& port) {
    const char* colon = std::strrchr(server, ':');
    host.assign(server, colon ? static_cast<std::size_t>(colon - server) : std::strlen(server));
    port = MQTT_DEFAULT_PORT;
    if (colon) {
        char* end = nullptr;
        const long value = std::strtol(colon + 1, &end, 10);
        if (end == colon + 1 || *end != '\0' || value < 1 || value > 65535) return false;
        port = static_cast<int>(value);
    }
    return !host.empty();
}

std::string topic(const WeatherMqtt& mqtt, const char* leaf) {
    return mqtt.prefix + "/" + mqtt.station_id + "/" + leaf;
}

void report_unreachable(WeatherMqtt& mqtt, const std::string& why) {
    if (mqtt.reported) return;
    std::fprintf(stderr,
                 "weather_station: MQTT broker %s:%d: %s; records are queued (up to %zu) and sent "
                 "when it is back\n",
                 mqtt.host.c_str(), mqtt.port, why.c_str(), MQTT_QUEUE_MAX);
    mqtt.reported = true;
}

bool publish_retained(WeatherMqtt& mqtt, const MqttMessage& message) {
    if (mqtt.library->mosquitto_publish(mqtt.client, nullptr, message.topic.c_str(),
                                        static_cast<int>(message.payload.size()), message.payload.data(),
                                        QOS_AT_LEAST_ONCE, true) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    ++mqtt.unacknowledged;
    return true;
}

// After a connect, the discovery configs before any record: a broker that lost its
// retained messages gets them again.
void announce(WeatherMqtt& mqtt) {
    {
        std::lock_guard<std::mutex> hold(mqtt.lock);
        if (!mqtt.announce) return;
        mqtt.announce = false;
    }
    for (const MqttMessage& m : mqtt_discovery_messages(mqtt.station_id, topic(mqtt, "state"))) {
        if (!publish_retained(mqtt, m)) {
            std::lock_guard<std::mutex> hold(mqtt.lock);
            mqtt.announce = true;  // the connection just went: again after the next
            return;
        }
    }
}

// Hands every waiting record to the client; the newest also goes out as the retained
// state. The client sends them from its own thread.
void send_waiting(WeatherMqtt& mqtt) {
    if (mqtt.discovery) announce(mqtt);
    const std::string record_topic = topic(mqtt, "record");
    const std::size_t sending = mqtt.waiting.size();
    while (!mqtt.waiting.empty()) {
        const std::string& payload = mqtt.waiting.front();
        if (mqtt.library->mosquitto_publish(mqtt.client, nullptr, record_topic.c_str(),
                                            static_cast<int>(payload.size()), payload.data(), QOS_AT_LEAST_ONCE,
                                            false) != MOSQ_ERR_SUCCESS) {
            return;  // the connection just went: kept for the next one
        }
        ++mqtt.unacknowledged;
        if (mqtt.waiting.size() == 1) publish_retained(mqtt, {topic(mqtt, "state"), payload});
        mqtt.waiting.pop_front();
    }
    if (mqtt.reported) {
        std::fprintf(stderr, "weather_station: MQTT broker %s:%d connected again, %zu queued records sent",
                     mqtt.host.c_str(), mqtt.port, sending);
        if (mqtt.dropped != 0) std::fprintf(stderr, ", %zu dropped", mqtt.dropped);
        std::fprintf(stderr, "\n");
    }
    mqtt.reported = false;
    mqtt.dropped = 0;
}

bool is_connected(WeatherMqtt& mqtt, std::string* lost = nullptr) {
    std::lock_guard<std::mutex> hold(mqtt.lock);
    if (lost) *lost = mqtt.lost.empty() ? std::string("not connected") : mqtt.lost;
    return mqtt.connected;
}

// The callbacks run on the client's thread: they only note what happened.
void on_connect(mosquitto*, void* context, int result) {
    auto& mqtt = *static_cast<WeatherMqtt*>(context);
    std::lock_guard<std::mutex> hold(mqtt.lock);
    mqtt.connected = result == 0;
    mqtt.announce = result == 0;
    if (result != 0) mqtt.lost = std::string("refused: ") + mqtt.library->mosquitto_connack_string(result);
}

void on_disconnect(mosquitto*, void* context, int) {
    auto& mqtt = *static_cast<WeatherMqtt*>(context);
    std::lock_guard<std::mutex> hold(mqtt.lock);
    mqtt.connected = false;
    mqtt.lost = "no connection (the broker is down or cannot be reached)";
}

void on_publish(mosquitto*, void* context, int) { --static_cast<WeatherMqtt*>(context)->unacknowledged; }

}  // namespace

bool mqtt_settings_valid(const char* server, const char* prefix) {
    std::string host;
    int port = 0;
    if (server && !split_server(server, host, port)) {
        std::fprintf(stderr, "weather_station: --mqtt %s: not HOST or HOST:PORT (port 1 to 65535)\n", server);
        return false;
    }
    // The prefix also stands inside JSON (the discovery configs): no quote or backslash.
    if (prefix && (*prefix == '\0' || std::strpbrk(prefix, "+#\"\\") != nullptr)) {
        std::fprintf(stderr,
                     "weather_station: --mqtt-topic %s: a topic prefix, not empty, without + # \" or \\\n",
                     prefix);
        return false;
    }
    return true;
}

std::string mqtt_payload(const std::string& station_id, const WeatherRecord& r) {
    char direction[8] = "null";
    if (r.direction >= 0 && r.direction < NO_DIRECTION) {
        std::snprintf(direction, sizeof direction, "%d", r.direction);
    }
    const char* format =
        "{\"station\":\"%s\",\"time\":\"%s\",\"unix_time\":%lld,\"temperature_c\":%.4f,"
        "\"temperature_f\":%.4f,\"direction\":%s,\"wind_mph\":%.3f}";
    const TimeText utc = record_utc_text(r.time);
    const auto time = static_cast<long long>(r.time);
    // Sized by a first pass, so that no value, however wide, cuts the message.
    const int size = std::snprintf(nullptr, 0, format, station_id.c_str(), utc.data(), time, r.celsius,
                                   r.fahrenheit, direction, r.mph);
    std::string text(static_cast<std::size_t>(std::max(size, 0)) + 1, '\0');
    std::snprintf(text.data(), text.size(), format, station_id.c_str(), utc.data(), time, r.celsius, r.fahrenheit,
                  direction, r.mph);
    text.pop_back();
    return text;
}

void mqtt_open(WeatherMqtt& mqtt, const char* server, const char* prefix, bool discovery,
               const WeatherStation& station) {
    if (server == nullptr || !split_server(server, mqtt.host, mqtt.port)) {
        mqtt.host.clear();
        return;
    }
    if (prefix) mqtt.prefix = prefix;
    mqtt.discovery = discovery;
    mqtt.station_id = record_rom_text(station.counter_rom).data();
    std::string why;
    mqtt.library = mosquitto_library_load(why);
    if (mqtt.library == nullptr) {
        // As when no client can be made: the station logs on without publishing.
        std::fprintf(stderr, "weather_station: --mqtt needs libmosquitto (%s): %s; records are not published\n",
                     MOSQUITTO_LIBRARY_NAME, why.c_str());
        mqtt.host.clear();
        return;
    }
    mqtt.library->mosquitto_lib_init();
    const std::string client_id = "weather_station-" + mqtt.station_id;
    mqtt.client = mqtt.library->mosquitto_new(client_id.c_str(), true, &mqtt);
    if (mqtt.client == nullptr) {
        std::fprintf(stderr, "weather_station: MQTT: no client could be made; records are not published\n");
        mqtt.host.clear();
        mqtt.library->mosquitto_lib_cleanup();
        return;
    }
    mqtt.library->mosquitto_connect_callback_set(mqtt.client, on_connect);
    mqtt.library->mosquitto_disconnect_callback_set(mqtt.client, on_disconnect);
    mqtt.library->mosquitto_publish_callback_set(mqtt.client, on_publish);
    mqtt.library->mosquitto_reconnect_delay_set(mqtt.client, RECONNECT_MIN_S, RECONNECT_MAX_S, false);
    // The thread first: it then makes the connection, and makes it again after every
    // loss, also when the broker is not up yet.
    if (mqtt.library->mosquitto_loop_start(mqtt.client) != MOSQ_ERR_SUCCESS) {
        std::fprintf(stderr, "weather_station: MQTT: the network thread did not start; records are not published\n");
        mqtt.library->mosquitto_destroy(mqtt.client);
        mqtt.client = nullptr;
        mqtt.host.clear();
        mqtt.library->mosquitto_lib_cleanup();
        return;
    }
    const int connecting =
        mqtt.library->mosquitto_connect_async(mqtt.client, mqtt.host.c_str(), mqtt.port, KEEPALIVE_S);
    if (connecting != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> hold(mqtt.lock);
        mqtt.lost =
            connecting == MOSQ_ERR_ERRNO ? std::strerror(errno) : mqtt.library->mosquitto_strerror(connecting);
    }
}

void mqtt_publish(WeatherMqtt& mqtt, const WeatherRecord& record) {
    if (mqtt.host.empty()) return;
    if (mqtt.waiting.size() >= MQTT_QUEUE_MAX) {
        if (mqtt.dropped == 0) {
            std::fprintf(stderr, "weather_station: MQTT: %zu records queued, the oldest are now dropped\n",
                         MQTT_QUEUE_MAX);
        }
        mqtt.waiting.pop_front();
        ++mqtt.dropped;
    }
    mqtt.waiting.push_back(mqtt_payload(mqtt.station_id, record));
    std::string lost;
    if (is_connected(mqtt, &lost)) {
        send_waiting(mqtt);
    } else {
        report_unreachable(mqtt, lost);
    }
}

void mqtt_close(WeatherMqtt& mqtt) {
    if (mqtt.host.empty()) return;
    // What was handed over is in the client until the broker has acknowledged it.
    const auto until = std::chrono::steady_clock::now() + CLOSE_WAIT;
    for (;;) {
        if (is_connected(mqtt) && !mqtt.waiting.empty()) send_waiting(mqtt);
        const std::size_t open =
            mqtt.waiting.size() + static_cast<std::size_t>(std::max(0, mqtt.unacknowledged.load()));
        if (open == 0) break;
        if (std::chrono::steady_clock::now() >= until) {
            std::fprintf(stderr, "weather_station: MQTT: %zu messages were not acknowledged by the broker\n", open);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    mqtt.library->mosquitto_disconnect(mqtt.client);
    mqtt.library->mosquitto_loop_stop(mqtt.client, false);
    mqtt.library->mosquitto_destroy(mqtt.client);
    mqtt.client = nullptr;
    mqtt.library->mosquitto_lib_cleanup();
}

// Publishing records through libmosquitto: a queue filled by the logging loop and handed
// to the client whenever the broker is connected, and a network thread of our own that
// drives the client in short steps. (The library's own thread reconnects with a
// blocking connect that a stop cannot cut short: 22 s against a broker whose backlog
// is full.) The library is loaded when publishing starts, so that a station without
// --mqtt never maps it.

#include "apps/weather/mqtt.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "apps/weather/mosquitto_library.h"
#include "apps/weather/mqtt_discovery.h"

namespace {

constexpr int KEEPALIVE_S = 30;
constexpr auto RECONNECT_MIN = std::chrono::seconds(1);
constexpr auto RECONNECT_MAX = std::chrono::seconds(4);
// One step of the network thread: the longest it takes to see a stop (the disconnect
// at the end usually wakes it at once). Short steps cost CPU: at 50 ms the thread's
// wake-ups took more than the station's bus traffic.
constexpr int LOOP_STEP_MS = 250;
constexpr int QOS_AT_LEAST_ONCE = 1;
// How long the end of the program waits for a connected broker to take the queue, and
// for the network thread to end: together well inside the two seconds a service
// manager is promised.
constexpr auto CLOSE_WAIT = std::chrono::milliseconds(300);
constexpr auto THREAD_END_WAIT = std::chrono::milliseconds(2 * LOOP_STEP_MS);

// MQTT carries a topic's length in two bytes.
constexpr std::size_t TOPIC_MAX = 65535;
// The most the station appends to the prefix: "/<16-digit station id>/record".
constexpr std::size_t TOPIC_SUFFIX_MAX = sizeof "/0123456789ABCDEF/record" - 1;
constexpr std::size_t PREFIX_MAX = TOPIC_MAX - TOPIC_SUFFIX_MAX;
// A refused prefix is shown cut to this many bytes.
constexpr std::size_t PREFIX_SHOWN_MAX = 48;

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

std::string format(const char* pattern, unsigned long a, unsigned long b = 0) {
    char text[160];
    std::snprintf(text, sizeof text, pattern, a, b);
    return text;
}

// Why no topic built on this prefix could ever be published ("" when all can): the
// broker and the client library refuse a topic that is not UTF-8, holds U+0000 or a
// wildcard, or is longer than MQTT can carry; control characters and non-characters
// are refused too (MQTT asks that topics hold none). Byte positions count from 1.
std::string prefix_fault(const std::string& prefix) {
    if (prefix.empty()) return "a topic prefix is needed, not an empty one";
    if (prefix.size() > PREFIX_MAX) {
        return format("%lu bytes; with /<station id>/record a topic is then longer than MQTT's 65535 bytes "
                      "(the prefix may have %lu)",
                      prefix.size(), PREFIX_MAX);
    }
    if (prefix[0] == '$') return "begins with $, which marks the broker's own topics";
    static constexpr std::uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};  // shortest form per length
    for (std::size_t at = 0; at < prefix.size();) {
        const auto first = static_cast<unsigned char>(prefix[at]);
        std::size_t length = first < 0x80 ? 1 : (first & 0xE0) == 0xC0 ? 2 : (first & 0xF0) == 0xE0 ? 3
                                            : (first & 0xF8) == 0xF0 ? 4 : 0;
        std::uint32_t code = length == 1 ? first : first & (0x7F >> length);
        for (std::size_t k = 1; length != 0 && k < length; ++k) {
            const auto next = at + k < prefix.size() ? static_cast<unsigned char>(prefix[at + k]) : 0;
            if ((next & 0xC0) != 0x80) length = 0;
            code = code << 6 | (next & 0x3F);
        }
        if (length == 0 || code < LEAST[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            return format("not valid UTF-8 (byte %lu)", at + 1);
        }
        if (code < 0x20 || (code >= 0x7F && code <= 0x9F)) {
            return format("holds a control character, U+%04lX (byte %lu)", code, at + 1);
        }
        if ((code >= 0xFDD0 && code <= 0xFDEF) || (code & 0xFFFE) == 0xFFFE) {
            return format("holds U+%04lX (byte %lu), which is not a character", code, at + 1);
        }
        if (code == '+' || code == '#') {
            return std::string("holds the wildcard ") + static_cast<char>(code) +
                   format(" (byte %lu); a topic to publish to has none", at + 1);
        }
        // The prefix also stands inside JSON (the discovery configs).
        if (code == '"' || code == '\\') {
            return std::string("holds ") + static_cast<char>(code) +
                   format(" (byte %lu), which the discovery configs cannot carry", at + 1);
        }
        at += length;
    }
    return "";
}

// The prefix as a message can show it: printable ASCII as it is, every other byte as
// \xNN, a long one cut.
std::string shown(const std::string& prefix) {
    std::string text;
    for (std::size_t at = 0; at < prefix.size() && at < PREFIX_SHOWN_MAX; ++at) {
        const auto byte = static_cast<unsigned char>(prefix[at]);
        if (byte >= 0x20 && byte < 0x7F) {
            text += static_cast<char>(byte);
        } else {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\x%02X", byte);
            text += escaped;
        }
    }
    if (prefix.size() > PREFIX_SHOWN_MAX) text += "...";
    return text;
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

// Waits up to `pause` in short steps; false when a stop came first.
bool pause_unless_stopping(WeatherMqtt& mqtt, std::chrono::steady_clock::duration pause) {
    const auto until = std::chrono::steady_clock::now() + pause;
    while (!mqtt.stopping.load()) {
        if (std::chrono::steady_clock::now() >= until) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(LOOP_STEP_MS));
    }
    return false;
}

// One connection attempt that does not wait for the broker: the TCP connect and the
// CONNACK complete in later steps of the loop.
int try_connect(WeatherMqtt& mqtt, bool first) {
    const MosquittoLibrary& library = *mqtt.library;
    const int code = first ? library.mosquitto_connect_async(mqtt.client, mqtt.host.c_str(), mqtt.port, KEEPALIVE_S)
                           : library.mosquitto_reconnect_async(mqtt.client);
    if (code != MOSQ_ERR_SUCCESS) {
        std::lock_guard<std::mutex> hold(mqtt.lock);
        mqtt.lost = code == MOSQ_ERR_ERRNO ? std::strerror(errno) : library.mosquitto_strerror(code);
    }
    return code;
}

// The network thread: the client's work in steps of LOOP_STEP_MS, so that a stop is
// seen within one step whatever the broker does; after a failed attempt or a lost
// connection, a pause that doubles up to RECONNECT_MAX and the next attempt.
void run_network(WeatherMqtt& mqtt) {
    auto pause = std::chrono::steady_clock::duration(RECONNECT_MIN);
    int code = try_connect(mqtt, true);
    while (!mqtt.stopping.load()) {
        if (code == MOSQ_ERR_SUCCESS) code = mqtt.library->mosquitto_loop(mqtt.client, LOOP_STEP_MS, 1);
        if (code == MOSQ_ERR_SUCCESS) {
            if (is_connected(mqtt)) pause = RECONNECT_MIN;
            continue;
        }
        if (!pause_unless_stopping(mqtt, pause)) break;
        pause = std::min<std::chrono::steady_clock::duration>(pause * 2, RECONNECT_MAX);
        code = try_connect(mqtt, false);
    }
    mqtt.finished = true;
}

// The stop signals stay with the main thread, whose loop ends on them (a signal taken
// here would set the flag from a thread that then goes on with the client); a write
// to a connection the broker closed fails here with EPIPE instead of ending the program.
bool start_network(WeatherMqtt& mqtt) {
    sigset_t blocked;
    sigset_t before;
    sigemptyset(&blocked);
    for (const int signal_number : {SIGINT, SIGTERM, SIGPIPE}) sigaddset(&blocked, signal_number);
    pthread_sigmask(SIG_BLOCK, &blocked, &before);
    bool started = true;
    try {
        mqtt.network = std::thread(run_network, std::ref(mqtt));
    } catch (const std::system_error&) {
        started = false;
    }
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    return started;
}

}  // namespace

bool mqtt_settings_valid(const char* server, const char* prefix) {
    std::string host;
    int port = 0;
    if (server && !split_server(server, host, port)) {
        std::fprintf(stderr, "weather_station: --mqtt %s: not HOST or HOST:PORT (port 1 to 65535)\n", server);
        return false;
    }
    const std::string fault = prefix ? prefix_fault(prefix) : std::string();
    if (!fault.empty()) {
        std::fprintf(stderr, "weather_station: --mqtt-topic %s: %s\n", shown(prefix).c_str(), fault.c_str());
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
    mqtt.library->mosquitto_threaded_set(mqtt.client, true);
    if (!start_network(mqtt)) {
        std::fprintf(stderr, "weather_station: MQTT: the network thread did not start; records are not published\n");
        mqtt.library->mosquitto_destroy(mqtt.client);
        mqtt.client = nullptr;
        mqtt.host.clear();
        mqtt.library->mosquitto_lib_cleanup();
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
    // What was handed over is in the client until the broker has acknowledged it. A
    // broker that is not connected takes nothing: no wait for it.
    const auto until = std::chrono::steady_clock::now() + CLOSE_WAIT;
    for (;;) {
        const bool connected = is_connected(mqtt);
        if (connected && !mqtt.waiting.empty()) send_waiting(mqtt);
        const std::size_t open =
            mqtt.waiting.size() + static_cast<std::size_t>(std::max(0, mqtt.unacknowledged.load()));
        if (open == 0) break;
        if (!connected || std::chrono::steady_clock::now() >= until) {
            std::fprintf(stderr, "weather_station: MQTT: %zu messages were not acknowledged by the broker\n", open);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    mqtt.library->mosquitto_disconnect(mqtt.client);
    mqtt.stopping = true;
    const auto end_by = std::chrono::steady_clock::now() + THREAD_END_WAIT;
    while (!mqtt.finished.load() && std::chrono::steady_clock::now() < end_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!mqtt.finished.load()) {
        // Held in the system (a name lookup that waits for a DNS server): the client
        // stays in its hands, and the program's exit ends both.
        std::fprintf(stderr, "weather_station: MQTT: the network thread did not end in time; it ends with the program\n");
        mqtt.network.detach();
        return;
    }
    mqtt.network.join();
    mqtt.library->mosquitto_destroy(mqtt.client);
    mqtt.client = nullptr;
    mqtt.library->mosquitto_lib_cleanup();
}

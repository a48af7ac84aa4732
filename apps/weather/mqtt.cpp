// Publishing records through libmosquitto: a queue filled by the logging loop and handed
// to the client whenever the broker is connected, and a network thread of our own that
// drives the client and sleeps while nothing happens. (The library's own thread
// reconnects with a blocking connect that a stop cannot cut short: 22 s against a
// broker whose backlog is full.) The library is loaded when publishing starts, so that a station without
// --mqtt never maps it.

#include "apps/weather/mqtt.h"

#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "apps/common/journal.h"
#include "apps/weather/mosquitto_library.h"
#include "apps/weather/mqtt_discovery.h"

namespace {

// The broker ends a connection silent for 1.5 keep-alives; the loop's longest sleep
// keeps the pings well inside that.
constexpr int KEEPALIVE_S = 60;
constexpr int LOOP_WAIT_MS = 10000;
// A connect without an answer for this long is reported (and still waited for).
constexpr auto CONNECT_SLOW = std::chrono::seconds(10);
constexpr const char* MQTT_ONLINE = "online";
constexpr const char* MQTT_OFFLINE = "offline";
constexpr auto RECONNECT_MIN = std::chrono::seconds(1);
constexpr auto RECONNECT_MAX = std::chrono::seconds(4);
constexpr int QOS_AT_LEAST_ONCE = 1;
// How long the end of the program waits for a connected broker to take the queue, and
// for the network thread to end: together well inside the two seconds a service
// manager is promised.
constexpr auto CLOSE_WAIT = std::chrono::milliseconds(300);
constexpr auto THREAD_END_WAIT = std::chrono::milliseconds(500);

// MQTT carries a topic's length in two bytes.
constexpr std::size_t TOPIC_MAX = 65535;
// The most the station appends to the prefix: "/<16-digit station id>/availability".
constexpr std::size_t TOPIC_SUFFIX_MAX = sizeof "/0123456789ABCDEF/availability" - 1;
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

// Why a text that MQTT carries as a UTF-8 string cannot be sent ("" when it can):
// the broker and the client library refuse one that is not UTF-8 or holds U+0000;
// control characters and non-characters are refused too (MQTT asks that such strings
// hold none). Byte positions count from 1.
std::string utf8_fault(const std::string& text) {
    static constexpr std::uint32_t LEAST[] = {0, 0, 0x80, 0x800, 0x10000};  // shortest form per length
    for (std::size_t at = 0; at < text.size();) {
        const auto first = static_cast<unsigned char>(text[at]);
        std::size_t length = first < 0x80 ? 1 : (first & 0xE0) == 0xC0 ? 2 : (first & 0xF0) == 0xE0 ? 3
                                            : (first & 0xF8) == 0xF0 ? 4 : 0;
        std::uint32_t code = length == 1 ? first : first & (0x7F >> length);
        for (std::size_t k = 1; length != 0 && k < length; ++k) {
            const auto next = at + k < text.size() ? static_cast<unsigned char>(text[at + k]) : 0;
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
        at += length;
    }
    return "";
}

// Why no topic built on this prefix could ever be published ("" when all can): a
// string MQTT can carry, without a wildcard, and short enough.
std::string prefix_fault(const std::string& prefix) {
    if (prefix.empty()) return "a topic prefix is needed, not an empty one";
    if (prefix.size() > PREFIX_MAX) {
        return format("%lu bytes; with /<station id>/availability a topic is then longer than MQTT's 65535 bytes "
                      "(the prefix may have %lu)",
                      prefix.size(), PREFIX_MAX);
    }
    if (prefix[0] == '$') return "begins with $, which marks the broker's own topics";
    const std::string fault = utf8_fault(prefix);
    if (!fault.empty()) return fault;
    const std::size_t wildcard = prefix.find_first_of("+#");
    if (wildcard != std::string::npos) {
        return std::string("holds the wildcard ") + prefix[wildcard] +
               format(" (byte %lu); a topic to publish to has none", wildcard + 1);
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

// The fault as the station reports it.
std::string fault_text(const WeatherMqtt& mqtt, MqttFault fault, const std::string& detail) {
    switch (fault) {
    case MqttFault::not_authorised:
        return mqtt.user.empty() ? "not authorised: it wants a login (--mqtt-user, --mqtt-password-file)"
                                 : "not authorised: it refused the login of user " + shown(mqtt.user);
    case MqttFault::certificate:
        return "certificate refused: its TLS certificate does not check out against " +
               (mqtt.cafile.empty() ? std::string("the system's CA store") : mqtt.cafile) +
               " (or it does not speak TLS on this port)";
    case MqttFault::refused:
        return "refused the connection: " + detail;
    case MqttFault::unreachable:
    case MqttFault::none:
        break;
    }
    return "cannot reach it (" + detail + ")";
}

// One line for each change of what is wrong: a broker that keeps refusing the login
// says so once, not on every attempt.
void report_fault(WeatherMqtt& mqtt, MqttFault fault, const std::string& detail) {
    if (fault == MqttFault::none || fault == mqtt.reported) return;
    journal_warning("weather_station: MQTT broker %s:%d: %s; records are queued (up to %zu) and sent "
                    "when it takes them\n",
                    mqtt.host.c_str(), mqtt.port, fault_text(mqtt, fault, detail).c_str(), MQTT_QUEUE_MAX);
    mqtt.reported = fault;
}

bool publish(WeatherMqtt& mqtt, const std::string& topic_name, const std::string& payload, bool retain) {
    if (mqtt.library->mosquitto_publish(mqtt.client, nullptr, topic_name.c_str(), static_cast<int>(payload.size()),
                                        payload.data(), QOS_AT_LEAST_ONCE, retain) != MOSQ_ERR_SUCCESS) {
        return false;
    }
    ++mqtt.unacknowledged;
    return true;
}

// Hands every waiting record to the client, then the state of the last whole interval
// (retained). The network thread sends them.
void send_waiting(WeatherMqtt& mqtt) {
    const std::string record_topic = topic(mqtt, "record");
    const std::size_t sending = mqtt.waiting.size();
    while (!mqtt.waiting.empty()) {
        if (!publish(mqtt, record_topic, mqtt.waiting.front(), false)) return;  // kept for the next connection
        mqtt.waiting.pop_front();
    }
    if (!mqtt.state.empty()) {
        if (!publish(mqtt, topic(mqtt, "state"), mqtt.state, true)) return;
        mqtt.state.clear();
    }
    if (mqtt.reported != MqttFault::none) {
        char dropped[48] = "";
        if (mqtt.dropped != 0) std::snprintf(dropped, sizeof dropped, ", %zu dropped", mqtt.dropped);
        journal_warning("weather_station: MQTT broker %s:%d connected again, %zu queued records sent%s\n",
                        mqtt.host.c_str(), mqtt.port, sending, dropped);
    }
    mqtt.reported = MqttFault::none;
    mqtt.dropped = 0;
}

bool is_connected(WeatherMqtt& mqtt, MqttFault* fault = nullptr, std::string* detail = nullptr) {
    std::lock_guard<std::mutex> hold(mqtt.lock);
    if (fault) *fault = mqtt.fault;
    if (detail) *detail = mqtt.fault_detail;
    return mqtt.connected;
}

// How much a fault says: within one attempt the one that says most is kept (a refused
// login is followed by the broker closing the connection).
int weight(MqttFault fault) {
    switch (fault) {
    case MqttFault::none: return 0;
    case MqttFault::unreachable: return 1;
    case MqttFault::certificate: return 2;
    case MqttFault::not_authorised:
    case MqttFault::refused: return 3;
    }
    return 0;
}

// The network thread's account of the connection attempt under way; only it touches
// these.
struct Attempt {
    MqttFault fault = MqttFault::none;
    std::string detail;
    std::chrono::steady_clock::time_point began;
    bool concluded = false;
};
thread_local Attempt attempt;

void note(MqttFault fault, const std::string& detail) {
    if (weight(fault) > weight(attempt.fault)) {
        attempt.fault = fault;
        attempt.detail = detail;
    }
}

// What the attempt came to, for the logging loop to report.
void conclude(WeatherMqtt& mqtt) {
    if (attempt.fault == MqttFault::none) note(MqttFault::unreachable, "no answer");
    std::lock_guard<std::mutex> hold(mqtt.lock);
    mqtt.fault = attempt.fault;
    mqtt.fault_detail = attempt.detail;
    attempt.concluded = true;
}

// The callbacks run on the network thread. After a connect: "online", then the
// discovery configs, before any record; a broker that lost its retained messages gets
// them again.
void on_connect(mosquitto*, void* context, int result) {
    auto& mqtt = *static_cast<WeatherMqtt*>(context);
    if (result != 0) {
        // 4: bad user name or password, 5: not authorised (MQTT 3.1.1).
        note(result == 4 || result == 5 ? MqttFault::not_authorised : MqttFault::refused,
             mqtt.library->mosquitto_connack_string(result));
        return;
    }
    publish(mqtt, topic(mqtt, "availability"), MQTT_ONLINE, true);
    if (mqtt.discovery) {
        const MqttDiscovery d{mqtt.station_id, mqtt.model, topic(mqtt, "state"), topic(mqtt, "availability"),
                              mqtt_expire_after(mqtt.interval_s)};
        for (const MqttMessage& m : mqtt_discovery_messages(d)) {
            if (!publish(mqtt, m.topic, m.payload, true)) break;  // the connection just went: again after the next
        }
    }
    attempt.concluded = true;
    std::lock_guard<std::mutex> hold(mqtt.lock);
    mqtt.connected = true;
    mqtt.fault = MqttFault::none;
}

void on_disconnect(mosquitto*, void* context, int) {
    auto& mqtt = *static_cast<WeatherMqtt*>(context);
    std::lock_guard<std::mutex> hold(mqtt.lock);
    if (mqtt.connected) {
        mqtt.fault = MqttFault::unreachable;
        mqtt.fault_detail = "the connection was lost";
    }
    mqtt.connected = false;
}

void on_publish(mosquitto*, void* context, int) { --static_cast<WeatherMqtt*>(context)->unacknowledged; }

// Waits up to `pause`; false when a stop came first.
bool pause_unless_stopping(WeatherMqtt& mqtt, std::chrono::steady_clock::duration pause) {
    std::unique_lock<std::mutex> hold(mqtt.lock);
    return !mqtt.wake.wait_for(hold, pause, [&mqtt] { return mqtt.stopping.load(); });
}

// One connection attempt that does not wait for the broker: the TCP connect, the TLS
// handshake and the CONNACK complete in later steps of the loop.
int try_connect(WeatherMqtt& mqtt, bool first) {
    const MosquittoLibrary& library = *mqtt.library;
    attempt = Attempt{};
    attempt.began = std::chrono::steady_clock::now();
    const int code = first ? library.mosquitto_connect_async(mqtt.client, mqtt.host.c_str(), mqtt.port, KEEPALIVE_S)
                           : library.mosquitto_reconnect_async(mqtt.client);
    if (code != MOSQ_ERR_SUCCESS) {
        note(code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE ? MqttFault::certificate : MqttFault::unreachable,
             code == MOSQ_ERR_ERRNO ? std::strerror(errno) : library.mosquitto_strerror(code));
    }
    return code;
}

// The network thread. The client's loop sleeps until its socket has something, or
// until a publish or the disconnect from the logging loop wakes it (the client's own
// wake-up pipe), or at most LOOP_WAIT_MS for the keep-alive; after a failed attempt or
// a lost connection, a pause that doubles up to RECONNECT_MAX and the next attempt.
void run_network(WeatherMqtt& mqtt) {
    auto pause = std::chrono::steady_clock::duration(RECONNECT_MIN);
    int code = try_connect(mqtt, true);
    while (!mqtt.stopping.load()) {
        if (code == MOSQ_ERR_SUCCESS) {
            code = mqtt.library->mosquitto_loop(mqtt.client, LOOP_WAIT_MS, 1);
            if (code == MOSQ_ERR_TLS || code == MOSQ_ERR_TLS_HANDSHAKE) note(MqttFault::certificate, "");
            if (code == MOSQ_ERR_ERRNO) note(MqttFault::unreachable, std::strerror(errno));
        }
        if (code == MOSQ_ERR_SUCCESS) {
            if (is_connected(mqtt)) {
                pause = RECONNECT_MIN;
            } else if (!attempt.concluded && std::chrono::steady_clock::now() - attempt.began > CONNECT_SLOW) {
                conclude(mqtt);  // still waiting, but said
            }
            continue;
        }
        if (!attempt.concluded) conclude(mqtt);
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

// Why a file cannot be read ("" when it can).
std::string unreadable(const char* path) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) return std::strerror(errno);
    std::fclose(file);
    return "";
}

// The password: the file's first line, without its line end; an empty one is none (as
// the service passes when no password is set). Read once, at the start.
bool read_password(const char* path, std::string& password) {
    std::FILE* file = std::fopen(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "weather_station: --mqtt-password-file %s: %s\n", path, std::strerror(errno));
        return false;
    }
    password.clear();
    char chunk[512];
    bool line_ended = false;
    while (!line_ended && password.size() <= MQTT_PASSWORD_MAX) {
        const std::size_t got = std::fread(chunk, 1, sizeof chunk, file);
        if (got == 0) break;
        const void* end = std::memchr(chunk, '\n', got);
        const std::size_t taken = end ? static_cast<std::size_t>(static_cast<const char*>(end) - chunk) : got;
        password.append(chunk, taken);
        line_ended = end != nullptr;
    }
    const bool failed = std::ferror(file) != 0;
    std::fclose(file);
    if (!password.empty() && password.back() == '\r') password.pop_back();
    const char* fault = failed ? "cannot be read"
                        : password.size() > MQTT_PASSWORD_MAX ? "the password is longer than MQTT's 65535 bytes"
                                                               : nullptr;
    if (fault) {
        std::fprintf(stderr, "weather_station: --mqtt-password-file %s: %s\n", path, fault);
        password.clear();
        return false;
    }
    return true;
}

// Rounded to `places` decimals: finer digits are below what the sensors resolve.
double rounded(double value, int places) {
    const double scale = std::pow(10.0, places);
    const double scaled = value * scale;
    return std::isfinite(scaled) && std::abs(scaled) < 1e15 ? std::round(scaled) / scale : value;
}

}  // namespace

bool mqtt_configure(WeatherMqtt& mqtt, const MqttSettings& s) {
    std::string host;
    int port = 0;
    if (s.server && !split_server(s.server, host, port)) {
        std::fprintf(stderr, "weather_station: --mqtt %s: not HOST or HOST:PORT (port 1 to 65535)\n", s.server);
        return false;
    }
    const std::string fault = s.prefix ? prefix_fault(s.prefix) : std::string();
    if (!fault.empty()) {
        std::fprintf(stderr, "weather_station: --mqtt-topic %s: %s\n", shown(s.prefix).c_str(), fault.c_str());
        return false;
    }
    const std::string user_fault = s.user ? (*s.user ? utf8_fault(s.user) : "a user name is needed, not an empty one")
                                          : std::string();
    if (!user_fault.empty()) {
        std::fprintf(stderr, "weather_station: --mqtt-user %s: %s\n", shown(s.user).c_str(), user_fault.c_str());
        return false;
    }
    const std::string cafile_fault = s.cafile ? unreadable(s.cafile) : std::string();
    if (!cafile_fault.empty()) {
        std::fprintf(stderr, "weather_station: --mqtt-cafile %s: %s\n", s.cafile, cafile_fault.c_str());
        return false;
    }
    int interval = MQTT_DEFAULT_INTERVAL_S;
    if (s.interval) {
        char* end = nullptr;
        errno = 0;
        const long value = std::strtol(s.interval, &end, 10);
        if (end == s.interval || *end != '\0' || errno != 0 || value < 1 || value > MQTT_INTERVAL_MAX_S) {
            std::fprintf(stderr, "weather_station: --mqtt-interval %s: not a whole number of seconds from 1 to %d\n",
                         s.interval, MQTT_INTERVAL_MAX_S);
            return false;
        }
        interval = static_cast<int>(value);
    }
    std::string password;
    if (s.password_file && !read_password(s.password_file, password)) return false;
    if (!password.empty() && !s.user) {
        std::fprintf(stderr, "weather_station: --mqtt-password-file %s: needs --mqtt-user (MQTT sends no password "
                             "without a user name)\n", s.password_file);
        return false;
    }

    mqtt.host = s.server ? host : std::string();
    mqtt.tls = s.tls || s.cafile;
    // The port MQTT over TLS has by default, unless one was given.
    mqtt.port = mqtt.tls && s.server && std::strrchr(s.server, ':') == nullptr ? MQTT_DEFAULT_TLS_PORT : port;
    if (s.prefix) mqtt.prefix = s.prefix;
    mqtt.discovery = s.discovery;
    mqtt.user = s.user ? s.user : "";
    mqtt.password = password;
    mqtt.cafile = s.cafile ? s.cafile : "";
    mqtt.interval_s = interval;
    return true;
}

std::string mqtt_payload(const std::string& station_id, const WeatherRecord& r) {
    nlohmann::ordered_json j;
    j["station"] = station_id;
    j["time"] = record_utc_text(r.time).data();
    j["unix_time"] = static_cast<long long>(r.time);
    j["temperature_c"] = rounded(r.celsius, 4);
    j["temperature_f"] = rounded(r.fahrenheit, 4);
    if (r.direction >= 0 && r.direction < NO_DIRECTION) {
        j["direction"] = r.direction;
    } else {
        j["direction"] = nullptr;
    }
    j["wind_mph"] = rounded(r.mph, 3);
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::string mqtt_state_payload(const std::string& station_id, std::time_t start, int interval_s,
                               const ReadingSummary& summary) {
    nlohmann::ordered_json j;
    j["station"] = station_id;
    j["interval_start"] = record_utc_text(start).data();
    j["interval_end"] = record_utc_text(start + interval_s).data();
    j["interval_s"] = interval_s;
    j["readings"] = summary.readings;
    const double celsius = summary_mean_celsius(summary);
    j["temperature_c"] = rounded(celsius, 4);
    j["temperature_f"] = rounded(celsius * 1.8 + 32.0, 4);
    j["wind_mph"] = rounded(summary_mean_mph(summary), 3);
    j["gust_mph"] = rounded(summary.gust_mph, 3);
    double degrees = 0.0;
    if (summary_mean_direction(summary, degrees)) {
        j["direction_deg"] = rounded(degrees, 1);
    } else {
        j["direction_deg"] = nullptr;
    }
    j["readings_with_direction"] = summary.readings - summary.without_direction;
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

void mqtt_open(WeatherMqtt& mqtt, const WeatherStation& station) {
    if (mqtt.host.empty()) return;
    mqtt.station_id = record_rom_text(station.counter_rom).data();
    mqtt.model = station.switch_method ? "weather station, switch wind vane" : "weather station, A/D wind vane";
    std::string why;
    mqtt.library = mosquitto_library_load(why);
    if (mqtt.library == nullptr) {
        // As when no client can be made: the station logs on without publishing.
        std::fprintf(stderr, "weather_station: --mqtt needs libmosquitto (%s): %s; records are not published\n",
                     MOSQUITTO_LIBRARY_NAME, why.c_str());
        mqtt.host.clear();
        return;
    }
    const MosquittoLibrary& library = *mqtt.library;
    library.mosquitto_lib_init();
    // The same id on every start: the broker takes a restarted station for the one it knew.
    const std::string client_id = "tessel-weather-" + mqtt.station_id;
    mqtt.client = library.mosquitto_new(client_id.c_str(), true, &mqtt);
    const char* failed = mqtt.client == nullptr ? "no client could be made" : nullptr;
    const std::string availability = topic(mqtt, "availability");
    if (!failed && library.mosquitto_will_set(mqtt.client, availability.c_str(),
                                              static_cast<int>(std::strlen(MQTT_OFFLINE)), MQTT_OFFLINE,
                                              QOS_AT_LEAST_ONCE, true) != MOSQ_ERR_SUCCESS) {
        failed = "its last will could not be set";
    }
    if (!failed && !mqtt.user.empty() &&
        library.mosquitto_username_pw_set(mqtt.client, mqtt.user.c_str(),
                                          mqtt.password.empty() ? nullptr : mqtt.password.c_str()) != MOSQ_ERR_SUCCESS) {
        failed = "the login could not be set";
    }
    if (!failed && mqtt.tls) {
        const int code = mqtt.cafile.empty()
                             ? library.mosquitto_int_option(mqtt.client, MOSQ_OPT_TLS_USE_OS_CERTS, 1)
                             : library.mosquitto_tls_set(mqtt.client, mqtt.cafile.c_str(), nullptr, nullptr, nullptr,
                                                         nullptr);
        if (code != MOSQ_ERR_SUCCESS) failed = "TLS could not be set up (is the CA file a PEM certificate?)";
    }
    if (!failed) {
        library.mosquitto_connect_callback_set(mqtt.client, on_connect);
        library.mosquitto_disconnect_callback_set(mqtt.client, on_disconnect);
        library.mosquitto_publish_callback_set(mqtt.client, on_publish);
        library.mosquitto_threaded_set(mqtt.client, true);
        if (!start_network(mqtt)) failed = "the network thread did not start";
    }
    if (failed) {
        std::fprintf(stderr, "weather_station: MQTT: %s; records are not published\n", failed);
        if (mqtt.client) library.mosquitto_destroy(mqtt.client);
        mqtt.client = nullptr;
        mqtt.host.clear();
        library.mosquitto_lib_cleanup();
    }
}

void mqtt_publish(WeatherMqtt& mqtt, const WeatherRecord& record) {
    if (mqtt.host.empty()) return;
    // A record of a later interval (or, after the clock was set back, an earlier one)
    // closes the one under way: its summary becomes the state to send.
    const std::time_t start = summary_interval_start(record.time, mqtt.interval_s);
    if (mqtt.summary.readings > 0 && start != mqtt.interval_start) {
        mqtt.state = mqtt_state_payload(mqtt.station_id, mqtt.interval_start, mqtt.interval_s, mqtt.summary);
        mqtt.summary = ReadingSummary{};
    }
    mqtt.interval_start = start;
    summary_add(mqtt.summary, record);

    if (mqtt.waiting.size() >= MQTT_QUEUE_MAX) {
        if (mqtt.dropped == 0) {
            journal_warning("weather_station: MQTT: %zu records queued, the oldest are now dropped\n",
                            MQTT_QUEUE_MAX);
        }
        mqtt.waiting.pop_front();
        ++mqtt.dropped;
    }
    mqtt.waiting.push_back(mqtt_payload(mqtt.station_id, record));
    MqttFault fault = MqttFault::none;
    std::string detail;
    if (is_connected(mqtt, &fault, &detail)) {
        send_waiting(mqtt);
    } else {
        report_fault(mqtt, fault, detail);
    }
}

void mqtt_close(WeatherMqtt& mqtt) {
    if (mqtt.host.empty()) return;
    // The interval under way, cut short: its state says how many readings it holds.
    if (mqtt.summary.readings > 0) {
        mqtt.state = mqtt_state_payload(mqtt.station_id, mqtt.interval_start, mqtt.interval_s, mqtt.summary);
        mqtt.summary = ReadingSummary{};
    }
    // What was handed over is in the client until the broker has acknowledged it. A
    // broker that is not connected takes nothing: no wait for it (its copy of the last
    // will says "offline" once it sees the connection gone).
    const auto until = std::chrono::steady_clock::now() + CLOSE_WAIT;
    bool offline_sent = false;
    for (;;) {
        const bool connected = is_connected(mqtt);
        if (connected && (!mqtt.waiting.empty() || !mqtt.state.empty())) send_waiting(mqtt);
        if (connected && !offline_sent && mqtt.waiting.empty() && mqtt.state.empty()) {
            offline_sent = publish(mqtt, topic(mqtt, "availability"), MQTT_OFFLINE, true);
        }
        const std::size_t open = mqtt.waiting.size() + (mqtt.state.empty() ? 0 : 1) +
                                 static_cast<std::size_t>(std::max(0, mqtt.unacknowledged.load()));
        if (open == 0 && offline_sent) break;
        if (!connected || std::chrono::steady_clock::now() >= until) {
            if (open != 0) {
                journal_warning("weather_station: MQTT: %zu messages were not acknowledged by the broker\n",
                                open);
            }
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    {
        std::lock_guard<std::mutex> hold(mqtt.lock);
        mqtt.stopping = true;
    }
    mqtt.wake.notify_all();
    // Also wakes the client's loop at once.
    mqtt.library->mosquitto_disconnect(mqtt.client);
    const auto end_by = std::chrono::steady_clock::now() + THREAD_END_WAIT;
    while (!mqtt.finished.load() && std::chrono::steady_clock::now() < end_by) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (!mqtt.finished.load()) {
        // Held in the system (a name lookup that waits for a DNS server): the client
        // stays in its hands, and the program's exit ends both.
        journal_warning("weather_station: MQTT: the network thread did not end in time; it ends with the program\n");
        mqtt.network.detach();
        return;
    }
    mqtt.network.join();
    mqtt.library->mosquitto_destroy(mqtt.client);
    mqtt.client = nullptr;
    mqtt.library->mosquitto_lib_cleanup();
}

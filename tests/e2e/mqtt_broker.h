#pragma once
// Debian's mosquitto for the MQTT tests: a broker on a free loopback port, its
// subscribers' messages parsed, and the expected interval state of a run of records.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace mqtt_test {

using namespace std::chrono_literals;
using test_support::Process;
using test_support::TempDir;

inline sockaddr_in loopback(int port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    return address;
}

// A loopback port nobody listens on now.
inline int free_port() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address = loopback(0);
    socklen_t size = sizeof address;
    bind(fd, reinterpret_cast<sockaddr*>(&address), size);
    getsockname(fd, reinterpret_cast<sockaddr*>(&address), &size);
    close(fd);
    return ntohs(address.sin_port);
}

inline bool port_open(int port) {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    const sockaddr_in address = loopback(port);
    const bool open = connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
    close(fd);
    return open;
}

// Debian's mosquitto on 127.0.0.1 only, keeping its sessions across a restart, so that
// the test's subscriber misses nothing while both reconnect. `settings` are the
// listener's (anonymous by default); `more` adds listeners of its own.
class Broker {
  public:
    Broker(const TempDir& dir, int port, const std::string& settings = "allow_anonymous true\n",
           const std::string& more = "")
        : port_(port) {
        config_ = dir.write("mosquitto.conf", "per_listener_settings true\nlistener " + std::to_string(port) +
                                                  " 127.0.0.1\n" + settings + more + "persistence true\n"
                                                  "persistence_location " + dir.path() + "/\n");
    }
    bool start(int wait_port = 0) {
        process_ = std::make_unique<Process>("/usr/sbin/mosquitto", std::vector<std::string>{"-c", config_});
        for (int i = 0; i < 100; ++i) {
            if (port_open(port_) && (wait_port == 0 || port_open(wait_port))) return true;
            std::this_thread::sleep_for(50ms);
        }
        return false;
    }
    bool stop() {
        if (!process_) return true;
        process_->send_signal(SIGTERM);
        const bool ended = process_->wait_exit(10s).has_value();
        process_.reset();
        return ended;
    }
    std::string log() const { return process_ ? process_->err() + process_->out() : ""; }

  private:
    int port_;
    std::string config_;
    std::unique_ptr<Process> process_;
};

struct Message {
    std::string topic;
    std::string text;
    nlohmann::json payload;  // discarded when the text is not JSON
};

inline std::vector<Message> messages(const std::string& out) {
    std::vector<Message> found;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const auto space = line.find(' ');
        if (space == std::string::npos) continue;
        const std::string text = line.substr(space + 1);
        found.push_back({line.substr(0, space), text, nlohmann::json::parse(text, nullptr, false)});
    }
    return found;
}

inline std::vector<Message> on_topic(const std::vector<Message>& all, const std::string& topic) {
    std::vector<Message> found;
    for (const auto& m : all) {
        if (m.topic == topic) found.push_back(m);
    }
    return found;
}

// The retained messages on a topic filter, as a client that subscribes now gets them;
// `login` adds the subscriber's own options (-u, -P).
inline std::vector<Message> retained(int port, const std::string& filter, int count,
                                     const std::vector<std::string>& login = {}) {
    std::vector<std::string> args{"-h", "127.0.0.1", "-p", std::to_string(port), "-t", filter, "-v",
                                  "-C", std::to_string(count), "-W", "10"};
    args.insert(args.end(), login.begin(), login.end());
    Process sub("/usr/bin/mosquitto_sub", args);
    sub.wait_exit(15s);
    return messages(sub.out());
}

// The retained availability of the station on the test scenarios' counter ROM.
inline std::string availability(int port, const std::string& prefix = "tessel",
                                const std::vector<std::string>& login = {}) {
    const auto found = retained(port, prefix + "/4600000005A0011D/availability", 1, login);
    return found.empty() ? "(none)" : found[0].text;
}

// Waits until the retained availability is `want`; the last one seen.
inline std::string wait_for_availability(int port, const std::string& want, std::chrono::seconds within,
                                         const std::vector<std::string>& login = {}) {
    const auto until = std::chrono::steady_clock::now() + within;
    std::string seen;
    do {
        seen = availability(port, "tessel", login);
        if (seen == want) break;
        std::this_thread::sleep_for(200ms);
    } while (std::chrono::steady_clock::now() < until);
    return seen;
}

// What the state of an interval must say, computed here from the record messages the
// interval holds (those with unix_time in [start, end)): the means, the highest speed,
// the vector mean of the directions in degrees (NAN when none had one) and the count.
struct ExpectedState {
    int readings = 0;
    double celsius = 0, mph = 0, gust = 0, direction_deg = NAN;
};
inline ExpectedState expected_state(const std::vector<Message>& records, long long start, long long end) {
    ExpectedState e;
    double east = 0, north = 0;
    int with_direction = 0;
    for (const Message& r : records) {
        const long long t = r.payload["unix_time"].get<long long>();
        if (t < start || t >= end) continue;
        ++e.readings;
        e.celsius += r.payload["temperature_c"].get<double>();
        const double mph = r.payload["wind_mph"].get<double>();
        e.mph += mph;
        e.gust = std::max(e.gust, mph);
        if (!r.payload["direction"].is_null()) {
            const double radians = r.payload["direction"].get<int>() * 22.5 * M_PI / 180.0;
            east += std::sin(radians);
            north += std::cos(radians);
            ++with_direction;
        }
    }
    if (e.readings > 0) {
        e.celsius /= e.readings;
        e.mph /= e.readings;
    }
    if (with_direction > 0 && std::hypot(east, north) > 1e-6 * with_direction) {
        e.direction_deg = std::fmod(std::atan2(east, north) * 180.0 / M_PI + 360.0, 360.0);
    }
    return e;
}

// Unix time of an ISO 8601 UTC text as the station writes it ("2026-12-25T14:38:25Z").
inline long long unix_time(const std::string& iso) {
    std::tm tm{};
    strptime(iso.c_str(), "%Y-%m-%dT%H:%M:%SZ", &tm);
    return static_cast<long long>(timegm(&tm));
}

// The state matches the records of its interval (the record messages round their values
// to 4 and 3 decimals, hence the margins).
inline void expect_state_of(const Message& state, const std::vector<Message>& records) {
    const nlohmann::json& j = state.payload;
    ASSERT_TRUE(j.is_object()) << state.text;
    const long long start = unix_time(j["interval_start"]);
    const long long end = unix_time(j["interval_end"]);
    EXPECT_EQ(end - start, j["interval_s"].get<long long>()) << state.text;
    const ExpectedState e = expected_state(records, start, end);
    EXPECT_EQ(j["readings"], e.readings) << state.text;
    EXPECT_NEAR(j["temperature_c"].get<double>(), e.celsius, 1e-3) << state.text;
    EXPECT_NEAR(j["temperature_f"].get<double>(), e.celsius * 1.8 + 32, 2e-3) << state.text;
    EXPECT_NEAR(j["wind_mph"].get<double>(), e.mph, 2e-3) << state.text;
    EXPECT_NEAR(j["gust_mph"].get<double>(), e.gust, 2e-3) << state.text;
    if (std::isnan(e.direction_deg)) {
        EXPECT_TRUE(j["direction_deg"].is_null()) << state.text;
    } else {
        ASSERT_TRUE(j["direction_deg"].is_number()) << state.text;
        const double diff = std::remainder(j["direction_deg"].get<double>() - e.direction_deg, 360.0);
        EXPECT_NEAR(diff, 0.0, 0.06) << state.text;
    }
}

}  // namespace mqtt_test

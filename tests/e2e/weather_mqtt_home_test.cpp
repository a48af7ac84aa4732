// weather_station --mqtt in a home setup: mosquitto wanting a login, over plain TCP and
// over TLS with a certificate made here; the availability topic with its last will; and
// Home Assistant's view of it: every discovery and state message checked against the
// keys Home Assistant documents for MQTT sensors, each value_template rendered with
// Jinja2, and the interval state's direction as the vector mean across north.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mqtt_broker.h"
#include "support/process.h"
#include "support/weather_output.h"
#include "support/weather_stations.h"

namespace {

using namespace std::chrono_literals;
using mqtt_test::Broker;
using mqtt_test::free_port;
using mqtt_test::Message;
using mqtt_test::messages;
using mqtt_test::on_topic;
using mqtt_test::retained;
using test_support::bin_path;
using test_support::exited_with;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::SimulatorProcess;
using test_support::TempDir;
using test_support::wait_for_printed_records;

const std::string STATION = "4600000005A0011D";

// Runs a helper program to its end; true when it ended with status 0.
bool run(const std::string& path, const std::vector<std::string>& args, std::string* out = nullptr) {
    Process p(path, args);
    const auto status = p.wait_exit(60s);
    if (out) *out = p.out();
    return status == exited_with(0);
}

// A CA, a server certificate it signed for 127.0.0.1, another CA that signed nothing
// the broker has, and a password file with user "weather" and password "secret".
struct Secrets {
    TempDir dir;
    std::string ca, other_ca, cert, key, passwords, password, wrong_password;
    bool made = false;

    Secrets() {
        const std::string d = dir.path() + "/";
        ca = d + "ca.crt", other_ca = d + "other.crt", cert = d + "server.crt", key = d + "server.key";
        passwords = d + "passwd";
        password = dir.write("password", "secret\n");
        wrong_password = dir.write("wrong", "Secret\n");
        dir.write("san.cnf", "subjectAltName=IP:127.0.0.1\n");
        const std::string openssl = "/usr/bin/openssl";
        made = run(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "ca.key", "-out", ca,
                             "-days", "2", "-subj", "/CN=Test CA"}) &&
               run(openssl, {"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", d + "other.key", "-out",
                             other_ca, "-days", "2", "-subj", "/CN=Other CA"}) &&
               run(openssl, {"req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", d + "server.csr",
                             "-subj", "/CN=127.0.0.1"}) &&
               run(openssl, {"x509", "-req", "-in", d + "server.csr", "-CA", ca, "-CAkey", d + "ca.key",
                             "-CAcreateserial", "-out", cert, "-days", "2", "-extfile", d + "san.cnf"}) &&
               run("/usr/bin/mosquitto_passwd", {"-b", "-c", passwords, "weather", "secret"});
        // The broker may drop root for its own user.
        for (const std::string& f : {key, passwords}) chmod(f.c_str(), 0644);
        chmod(dir.path().c_str(), 0755);
    }
    std::vector<std::string> login() const { return {"-u", "weather", "-P", "secret"}; }
};

// weather_station on the steady A/D station, in its own folder; `env` goes in front
// of the program (VAR=value).
struct Station {
    TempDir dir;
    std::unique_ptr<SimulatorProcess> sim;
    std::unique_ptr<Process> process;

    void start(const std::string& scenario, std::vector<std::string> args, const std::vector<std::string>& env = {}) {
        dir.write("ini.txt", test_support::ATOD_STATION_INI);
        sim = std::make_unique<SimulatorProcess>(dir.write("station.json", scenario));
        args.push_back(sim->pty_path());
        args.insert(args.begin(), bin_path("weather_station"));
        args.insert(args.begin(), env.begin(), env.end());
        process = std::make_unique<Process>("/usr/bin/env", args, ProcessOptions{dir.path(), "", false});
    }
};

// Publishing works with the right login, over TLS with the right CA (given, or the
// system's store); a wrong password, no login, a CA that did not sign the broker's
// certificate, TLS to a plain port and a closed port each cost one line that says
// which, however many attempts the station makes, and the station logs on.
TEST(WeatherMqttHome, LoginAndTlsWorkAndEachFailureSaysWhatItIs) {
    Secrets secrets;
    ASSERT_TRUE(secrets.made);
    TempDir broker_dir;
    chmod(broker_dir.path().c_str(), 0777);
    const int plain = free_port();
    const int tls = free_port();
    const std::string login = "allow_anonymous false\npassword_file " + secrets.passwords + "\n";
    Broker broker(broker_dir, plain, login,
                  "listener " + std::to_string(tls) + " 127.0.0.1\n" + login + "cafile " + secrets.ca +
                      "\ncertfile " + secrets.cert + "\nkeyfile " + secrets.key + "\n");
    ASSERT_TRUE(broker.start(tls)) << broker.log();

    const auto server = [](int port) { return "127.0.0.1:" + std::to_string(port); };
    const std::vector<std::string> user = {"--mqtt-user", "weather", "--mqtt-password-file", secrets.password};
    const auto with = [&user](std::vector<std::string> more) {
        more.insert(more.begin(), user.begin(), user.end());
        return more;
    };
    const std::string queued = "; records are queued (up to 2400) and sent when it takes them\n";
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        std::string line;  // the one line on standard error; empty: publishing works
        int group;         // runs of a group go side by side (those that connect share a client id)
    };
    const std::string head = "weather_station: MQTT broker ";
    const std::vector<Case> cases = {
        {"login", with({"--mqtt", server(plain)}), {}, "", 0},
        {"wrong password",
         {"--mqtt", server(plain), "--mqtt-user", "weather", "--mqtt-password-file", secrets.wrong_password},
         {},
         head + server(plain) + ": not authorised: it refused the login of user weather" + queued,
         0},
        {"no login", {"--mqtt", server(plain)}, {},
         head + server(plain) + ": not authorised: it wants a login (--mqtt-user, --mqtt-password-file)" + queued, 0},
        {"unknown CA", with({"--mqtt", server(tls), "--mqtt-cafile", secrets.other_ca}), {},
         head + server(tls) + ": certificate refused: its TLS certificate does not check out against " +
             secrets.other_ca + " (or it does not speak TLS on this port)" + queued,
         0},
        {"TLS to a plain port", with({"--mqtt", server(plain), "--mqtt-cafile", secrets.ca}), {},
         head + server(plain) + ": certificate refused: its TLS certificate does not check out against " +
             secrets.ca + " (or it does not speak TLS on this port)" + queued,
         0},
        {"closed port", with({"--mqtt", server(free_port())}), {}, "", 0},
        {"TLS, CA file", with({"--mqtt", server(tls), "--mqtt-cafile", secrets.ca}), {}, "", 1},
        // OpenSSL's default store is SSL_CERT_FILE where that is set.
        {"TLS, system store", with({"--mqtt", server(tls), "--mqtt-tls"}), {"SSL_CERT_FILE=" + secrets.ca}, "", 2},
    };
    for (int group = 0; group <= 2; ++group) {
        std::map<const Case*, std::unique_ptr<Station>> stations;
        for (const Case& c : cases) {
            if (c.group != group) continue;
            stations[&c] = std::make_unique<Station>();
            stations[&c]->start(test_support::STEADY_AD_STATION, c.args, c.env);
        }
        for (auto& [c, s] : stations) {
            // Long enough for the station to try the broker three times.
            ASSERT_TRUE(wait_for_printed_records(*s->process, 3, 30s)) << c->name << s->process->err();
        }
        for (auto& [c, s] : stations) {
            const bool works = c->line.empty() && std::string(c->name) != "closed port";
            if (works) {
                EXPECT_EQ(mqtt_test::availability(plain, "tessel", secrets.login()), "online") << c->name;
            }
            s->process->send_signal(SIGTERM);
            EXPECT_EQ(s->process->wait_exit(15s), exited_with(0)) << c->name;
            const std::string err = s->process->err();
            if (works) {
                EXPECT_EQ(err, "") << c->name;
                EXPECT_EQ(mqtt_test::availability(plain, "tessel", secrets.login()), "offline") << c->name;
                // Published: the state of the interval that the stop cut short.
                const auto state = retained(plain, "tessel/" + STATION + "/state", 1, secrets.login());
                ASSERT_EQ(state.size(), 1u) << c->name;
                EXPECT_GE(state[0].payload["readings"].get<int>(), 1) << c->name;
                continue;
            }
            const std::string first = err.substr(0, err.find('\n') + 1);
            if (c->line.empty()) {
                EXPECT_EQ(first, head + server(std::stoi(c->args.back().substr(10))) +
                                     ": cannot reach it (Connection refused)" + queued)
                    << c->name;
            } else {
                EXPECT_EQ(first, c->line) << c->name;
            }
            // The line once, then what the stop could not hand over.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << c->name << ": " << err;
            EXPECT_NE(err.find("messages were not acknowledged by the broker\n"), std::string::npos) << err;
        }
    }
    broker.stop();
}

// "online" while the station runs, "offline" once it ends: by its own message on
// SIGTERM (checked above) and by the broker's copy of its last will on SIGKILL.
TEST(WeatherMqttHome, AKilledStationTurnsOfflineByItsLastWill) {
    TempDir broker_dir;
    const int port = free_port();
    Broker broker(broker_dir, port);
    ASSERT_TRUE(broker.start());
    Station s;
    s.start(test_support::STEADY_AD_STATION, {"--mqtt", "127.0.0.1:" + std::to_string(port)});
    ASSERT_TRUE(wait_for_printed_records(*s.process, 1, 20s)) << s.process->err();
    EXPECT_EQ(mqtt_test::wait_for_availability(port, "online", 10s), "online");
    s.process->send_signal(SIGKILL);
    s.process->wait_exit(10s);
    EXPECT_EQ(mqtt_test::wait_for_availability(port, "offline", 10s), "offline");
    broker.stop();
}

// The keys Home Assistant documents for an MQTT sensor's discovery config, and for its
// device and origin blocks.
const std::set<std::string> SENSOR_KEYS = {
    "availability", "availability_mode", "availability_template", "availability_topic", "device",
    "default_entity_id", "device_class", "enabled_by_default", "encoding", "entity_category", "entity_picture",
    "expire_after", "force_update", "icon", "json_attributes_template", "json_attributes_topic",
    "last_reset_value_template", "name", "object_id", "options", "origin", "payload_available",
    "payload_not_available", "platform", "qos", "state_class", "state_topic", "suggested_display_precision",
    "unique_id", "unit_of_measurement", "value_template"};
const std::set<std::string> DEVICE_KEYS = {"configuration_url", "connections", "hw_version", "identifiers",
                                           "manufacturer", "model", "model_id", "name", "serial_number",
                                           "suggested_area", "sw_version", "via_device"};
const std::set<std::string> ORIGIN_KEYS = {"name", "sw_version", "support_url"};
// Each sensor's device class with the units Home Assistant takes for it, and its state
// class: measurement_angle only for wind_direction.
struct Expected {
    std::string key, device_class, state_class;
    std::set<std::string> units;
};
const std::vector<Expected> SENSORS = {
    {"temperature", "temperature", "measurement", {"°C", "°F", "K"}},
    {"wind_speed", "wind_speed", "measurement", {"mph", "km/h", "m/s", "kn", "ft/s", "Beaufort"}},
    {"wind_direction", "wind_direction", "measurement_angle", {"°"}},
};

std::vector<std::string> unknown_keys(const nlohmann::json& j, const std::set<std::string>& known) {
    std::vector<std::string> unknown;
    for (const auto& [key, value] : j.items()) {
        if (known.count(key) == 0) unknown.push_back(key);
    }
    return unknown;
}

// A template rendered by Jinja2 (Home Assistant's engine) with value_json, as Home
// Assistant renders a sensor's value_template.
std::string render(const std::string& value_template, const nlohmann::json& value_json) {
    const char* script =
        "import json, sys, jinja2\n"
        "t = jinja2.Environment().from_string(sys.argv[1])\n"
        "sys.stdout.write(t.render(value_json=json.loads(sys.argv[2])))\n";
    std::string out;
    if (!run("/usr/bin/env", {"python3", "-c", script, value_template, value_json.dump()}, &out)) {
        return "(python3 with jinja2 failed)";
    }
    return out;
}

// The text Home Assistant gets for a JSON value: Python's str() of it.
std::string python_text(const nlohmann::json& v) {
    if (v.is_null()) return "None";  // Home Assistant's sensor then shows "unknown"
    if (v.is_number_integer()) return v.dump();
    std::string text = v.dump();
    if (text.find_first_of(".e") == std::string::npos) text += ".0";
    return text;
}

// A vane swinging across north (15, 0 and 1), under a prefix with a quote and a
// backslash in it: every message is valid JSON; discovery has only documented keys and
// the current classes; each state is its interval's summary, its direction the vector
// mean (north) where the plain mean of 15, 0 and 1 would be far off; and the templates
// give Home Assistant each value, "None" for a direction there is not.
TEST(WeatherMqttHome, DiscoveryAndStatesFollowHomeAssistantsSchema) {
    TempDir broker_dir;
    const int port = free_port();
    Broker broker(broker_dir, port);
    ASSERT_TRUE(broker.start());
    const std::string prefix = "home/\"w\\eather";
    Process subscriber("/usr/bin/mosquitto_sub",
                       {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", "#", "-v", "-q", "1"});
    bool subscribed = false;
    for (int i = 0; i < 50 && !subscribed; ++i) {
        run("/usr/bin/mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", "probe", "-m", "{}"});
        subscribed = subscriber.wait_for("probe {}", 200ms);
    }
    ASSERT_TRUE(subscribed) << subscriber.err();

    const std::string swinging = std::string(R"({"devices": [)") + test_support::ATOD_STATION_DEVICES +
                                 R"(], "environment": {"temperature": 22.5, "wind_speed": 10.0,)"
                                 R"( "wind_direction": {"mean": 16, "amplitude": 1.4, "period": 7}}})";
    Station s;
    s.start(swinging, {"--mqtt", "127.0.0.1:" + std::to_string(port), "--mqtt-topic", prefix, "--mqtt-discovery",
                       "--mqtt-interval", "5"});
    const std::string base = prefix + "/" + STATION + "/";
    ASSERT_TRUE(subscriber.wait_for_count(base + "state ", 4, 60s)) << s.process->err();
    s.process->send_signal(SIGTERM);
    EXPECT_EQ(s.process->wait_exit(15s), exited_with(0));
    EXPECT_EQ(s.process->err(), "");
    subscriber.wait_for_count(base + "availability offline", 1, 10s);
    subscriber.send_signal(SIGTERM);
    subscriber.wait_exit(5s);
    const auto all = messages(subscriber.out());

    // Availability: online first, offline last.
    const auto availability = on_topic(all, base + "availability");
    ASSERT_GE(availability.size(), 2u);
    EXPECT_EQ(availability.front().text, "online");
    EXPECT_EQ(availability.back().text, "offline");

    const auto records = on_topic(all, base + "record");
    const auto states = on_topic(all, base + "state");
    ASSERT_GE(states.size(), 4u);
    std::set<int> directions;
    for (const Message& r : records) {
        ASSERT_TRUE(r.payload.is_object()) << r.text;
        directions.insert(r.payload["direction"].get<int>());
    }
    EXPECT_TRUE(directions.count(15) && directions.count(1)) << "the vane did not swing across north";
    bool plain_mean_is_far = false;
    for (const Message& state : states) {
        mqtt_test::expect_state_of(state, records);
        const double degrees = state.payload["direction_deg"].get<double>();
        EXPECT_TRUE(degrees >= 337.5 || degrees <= 22.5) << state.text;
        // The arithmetic mean of the same directions, as the old statistics took it.
        const long long start = mqtt_test::unix_time(state.payload["interval_start"]);
        double sum = 0;
        int count = 0;
        for (const Message& r : records) {
            const long long t = r.payload["unix_time"].get<long long>();
            if (t < start || t >= start + 5) continue;
            sum += r.payload["direction"].get<int>() * 22.5;
            ++count;
        }
        if (count > 0 && std::abs(std::remainder(sum / count, 360.0)) > 45.0) plain_mean_is_far = true;
    }
    EXPECT_TRUE(plain_mean_is_far) << "no interval mixed directions either side of north";

    std::size_t configs = 0;
    for (const Message& m : all) {
        if (m.topic.rfind("homeassistant/", 0) != 0) continue;
        ++configs;
        const nlohmann::json& c = m.payload;
        ASSERT_TRUE(c.is_object()) << m.topic << " " << m.text;
        EXPECT_EQ(unknown_keys(c, SENSOR_KEYS), std::vector<std::string>{}) << m.topic;
        EXPECT_EQ(unknown_keys(c["device"], DEVICE_KEYS), std::vector<std::string>{}) << m.topic;
        EXPECT_EQ(unknown_keys(c["origin"], ORIGIN_KEYS), std::vector<std::string>{}) << m.topic;
        const std::string unique = c["unique_id"];
        EXPECT_EQ(m.topic, "homeassistant/sensor/" + unique + "/config");
        const auto sensor = std::find_if(SENSORS.begin(), SENSORS.end(), [&](const Expected& e) {
            return unique == "tessel_" + STATION + "_" + e.key;
        });
        ASSERT_NE(sensor, SENSORS.end()) << unique;
        EXPECT_EQ(c["device_class"], sensor->device_class) << unique;
        EXPECT_EQ(c["state_class"], sensor->state_class) << unique;
        EXPECT_EQ(sensor->units.count(c["unit_of_measurement"].get<std::string>()), 1u) << unique;
        EXPECT_TRUE(c["suggested_display_precision"].is_number_unsigned()) << unique;
        EXPECT_EQ(c["state_topic"], base + "state");
        EXPECT_EQ(c["availability_topic"], base + "availability");
        EXPECT_EQ(c["payload_available"], "online");
        EXPECT_EQ(c["payload_not_available"], "offline");
        EXPECT_EQ(c["expire_after"], 300);  // three intervals of 5 s are less than five minutes
        EXPECT_EQ(c["device"]["identifiers"], nlohmann::json::array({"tessel_" + STATION}));
        EXPECT_EQ(c["device"]["serial_number"], STATION);
        for (const char* key : {"manufacturer", "model", "sw_version", "name"}) {
            EXPECT_TRUE(c["device"][key].is_string() && !c["device"][key].get<std::string>().empty()) << key;
        }
        EXPECT_TRUE(c["origin"]["name"].is_string());

        // The template of each sensor picks its value out of a state, and gives "None"
        // for a direction there is not.
        const std::string value_template = c["value_template"];
        const nlohmann::json& state = states.back().payload;
        const std::string field = sensor->key == "temperature" ? "temperature_c"
                                  : sensor->key == "wind_speed" ? "wind_mph"
                                                                : "direction_deg";
        EXPECT_EQ(render(value_template, state), python_text(state[field])) << unique;
        nlohmann::json without_direction = state;
        without_direction["direction_deg"] = nullptr;
        EXPECT_EQ(render(value_template, without_direction), python_text(without_direction[field])) << unique;
    }
    EXPECT_EQ(configs, 3u);
    broker.stop();
}

}  // namespace

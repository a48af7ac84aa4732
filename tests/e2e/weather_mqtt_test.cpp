// weather_station --mqtt against a real mosquitto broker on a free loopback port: every
// printed record arrives once and equal, and the records printed while the broker was
// stopped arrive once it is back. libmosquitto is loaded only for --mqtt, and its absence
// costs a line, not the logging.

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>
#include <poll.h>
#include <sqlite3.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "e2e/archive_reader.h"
#include "e2e/mqtt_broker.h"
#include "support/process.h"
#include "support/weather_output.h"
#include "support/weather_stations.h"

namespace {

using namespace std::chrono_literals;
using test_support::ArchiveReader;
using test_support::bin_path;
using test_support::examples_path;
using test_support::exited_with;
using test_support::file_text;
using test_support::lines_of;
using test_support::printed_records;
using test_support::PrintedRecord;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::SimulatorProcess;
using test_support::TempDir;
using test_support::wait_for_printed_records;

using mqtt_test::Broker;
using mqtt_test::free_port;
using mqtt_test::Message;
using mqtt_test::messages;
using mqtt_test::on_topic;
using mqtt_test::retained;
using mqtt_test::loopback;

// The record message matches the printed line: the same second and direction, the
// values within the rounding of the line's one decimal.
void expect_same(const Message& message, const PrintedRecord& printed, std::size_t index) {
    const nlohmann::json& j = message.payload;
    ASSERT_TRUE(j.is_object()) << index;
    const std::time_t when = j["unix_time"].get<long long>();
    std::tm local{};
    localtime_r(&when, &local);
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d:%02d,", local.tm_hour, local.tm_min, local.tm_sec);
    EXPECT_EQ(printed.line.substr(0, 9), clock) << index;
    EXPECT_EQ(j["station"], "4600000005A0011D");
    EXPECT_NEAR(j["temperature_f"].get<double>(), printed.fahrenheit, 0.0501) << index;
    EXPECT_NEAR(j["temperature_c"].get<double>() * 1.8 + 32, j["temperature_f"].get<double>(), 1e-3) << index;
    EXPECT_NEAR(j["wind_mph"].get<double>(), printed.mph, 0.0501) << index;
    EXPECT_EQ(j["direction"].is_null() ? 16 : j["direction"].get<int>(), printed.direction) << index;
}

// A station publishing to a broker that is away for two records: from the start of the
// station, or once it has published two.
void check_every_record_arrives_once(bool down_at_start) {
    TempDir dir;
    dir.write("ini.txt", file_text(examples_path("weather_ad.ini.txt")));
    const int port = free_port();
    Broker broker(dir, port);
    ASSERT_TRUE(broker.start());

    // A persistent session: the broker keeps its subscription and messages over a restart.
    Process subscriber("/usr/bin/mosquitto_sub", {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", "tessel/#",
                                                  "-v", "-q", "1", "-c", "-i", "weather-test-subscriber"});
    // Subscribed once a message of its own comes back.
    bool subscribed = false;
    for (int i = 0; i < 50 && !subscribed; ++i) {
        Process probe("/usr/bin/mosquitto_pub",
                      {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", "tessel/probe", "-m", "{}"});
        probe.wait_exit(5s);
        subscribed = subscriber.wait_for("tessel/probe {}", 200ms);
    }
    ASSERT_TRUE(subscribed) << subscriber.err();
    if (down_at_start) {
        ASSERT_TRUE(broker.stop());
    }

    SimulatorProcess sim(examples_path("weather_ad.json"));
    Process station(bin_path("weather_station"),
                    {"--mqtt", "127.0.0.1:" + std::to_string(port), "--mqtt-interval", "4", sim.pty_path()},
                    ProcessOptions{dir.path(), "", false});
    ASSERT_TRUE(wait_for_printed_records(station, 2, 20s)) << station.out() << station.err();
    if (!down_at_start) {
        ASSERT_TRUE(broker.stop());
        const std::size_t before_stop = printed_records(station.out()).size();
        // Logging goes on at its pace while the broker is away.
        ASSERT_TRUE(wait_for_printed_records(station, before_stop + 2, 10s)) << station.out();
    }
    ASSERT_TRUE(broker.start());
    const std::size_t after_start = printed_records(station.out()).size();
    ASSERT_TRUE(wait_for_printed_records(station, after_start + 3, 20s)) << station.out();
    station.send_signal(SIGINT);
    const auto status = station.wait_exit(15s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, exited_with(0));

    const auto printed = printed_records(station.out());
    const std::string record_topic = "tessel/4600000005A0011D/record";
    const auto deadline = std::chrono::steady_clock::now() + 15s;
    while (on_topic(messages(subscriber.out()), record_topic).size() < printed.size() &&
           std::chrono::steady_clock::now() < deadline) {
        subscriber.wait_for("\x01never\x01", 100ms);
    }
    subscriber.send_signal(SIGTERM);
    subscriber.wait_exit(5s);
    const auto all = messages(subscriber.out());
    const auto records = on_topic(all, record_topic);
    ASSERT_EQ(records.size(), printed.size()) << subscriber.out() << "\n" << station.out() << station.err();
    std::set<long long> times;
    for (std::size_t i = 0; i < printed.size(); ++i) {
        expect_same(records[i], printed[i], i);
        times.insert(records[i].payload["unix_time"].get<long long>());
    }
    EXPECT_EQ(times.size(), printed.size()) << "a record arrived twice";
    // Each state is the summary of its interval's records, the last one's too (cut short
    // by the stop). While the broker is away only the newest state waits: it is the
    // retained value, not a history.
    const auto states = on_topic(all, "tessel/4600000005A0011D/state");
    ASSERT_GE(states.size(), 3u);
    long long previous_start = 0;
    for (const Message& state : states) {
        mqtt_test::expect_state_of(state, records);
        const long long start = mqtt_test::unix_time(state.payload["interval_start"]);
        EXPECT_GT(start, previous_start) << state.text;
        previous_start = start;
    }
    const long long last = records.back().payload["unix_time"].get<long long>();
    EXPECT_LE(previous_start, last);
    EXPECT_GT(previous_start + 4, last);
    // One line when the broker went, one when it came back.
    const std::string err = station.err();
    EXPECT_EQ(err.find("weather_station: MQTT broker 127.0.0.1:" + std::to_string(port) + ": cannot reach it ("),
              0u)
        << err;
    EXPECT_NE(err.find("records are queued (up to 2400) and sent when it takes them\n"), std::string::npos) << err;
    EXPECT_NE(err.find("connected again, "), std::string::npos) << err;
    EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 2) << err;
    broker.stop();
}

TEST(WeatherMqtt, EveryRecordArrivesOnceAcrossABrokerRestart) { check_every_record_arrives_once(false); }

TEST(WeatherMqtt, EveryRecordArrivesOnceWhenTheBrokerComesUpAfterTheStation) {
    check_every_record_arrives_once(true);
}

// Wrong values of the outputs' options, the archive's among them.
TEST(WeatherMqtt, BadSettingsAreUsageErrors) {
    const std::vector<std::vector<std::string>> cases = {
        {"--mqtt", "host:0", "COM1"},       {"--mqtt", "host:port", "COM1"},  {"--mqtt", ":1883", "COM1"},
        {"--mqtt-topic", "a/#", "COM1"},    {"--mqtt-topic", "", "COM1"},     {"--mqtt", "host:70000", "COM1"},
        {"--archive", "", "COM1"},          {"--mqtt-interval", "0", "COM1"}, {"--mqtt-interval", "1m", "COM1"},
        {"--mqtt-user", "", "COM1"},        {"--mqtt-cafile", "/nonexistent/ca.crt", "COM1"},
        {"--mqtt-password-file", "/nonexistent/password", "--mqtt-user", "u", "COM1"},
        {"--mqtt-password-file", "/etc/passwd", "COM1"}};  // a password without a user
    for (const auto& args : cases) {
        TempDir dir;
        Process program(bin_path("weather_station"), args, ProcessOptions{dir.path(), "", false});
        const auto status = program.wait_exit(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, exited_with(1)) << args[0] << " " << args[1];
        EXPECT_NE(program.err().find("weather_station: " + args[0] + " " + args[1] + ":"), std::string::npos)
            << program.err();
        EXPECT_EQ(program.out().find("Port opened"), std::string::npos);
    }
}


// weather_station on the A/D station of its own simulator, in a folder with the
// station's ini.txt; with library_path, the loader searches that folder first.
struct StationOnSimulator {
    TempDir dir;
    SimulatorProcess sim{examples_path("weather_ad.json")};
    std::unique_ptr<Process> station;

    void start(std::vector<std::string> args, const std::string& library_path = "") {
        dir.write("ini.txt", file_text(examples_path("weather_ad.ini.txt")));
        args.push_back(sim.pty_path());
        args.insert(args.begin(), bin_path("weather_station"));
        // The loader searches LD_LIBRARY_PATH before the system's folders, for the
        // program's own start as for dlopen.
        if (!library_path.empty()) args.insert(args.begin(), "LD_LIBRARY_PATH=" + library_path);
        station = std::make_unique<Process>("/usr/bin/env", args, ProcessOptions{dir.path(), "", false});
    }
};

// Only --mqtt maps libmosquitto and the TLS libraries behind it; the station without it
// (the usual case) carries none of them. The second case shows the maps are read right.
// The stations run side by side.
TEST(WeatherMqtt, TheClientLibraryIsMappedOnlyWithMqtt) {
    struct Run {
        bool mqtt;
        StationOnSimulator s;
    };
    Run runs[] = {{false, {}}, {true, {}}};
    for (Run& run : runs) {
        // No broker needed: the library is loaded whether one answers or not.
        run.s.start(run.mqtt ? std::vector<std::string>{"--mqtt", "127.0.0.1:" + std::to_string(free_port())}
                             : std::vector<std::string>{});
    }
    for (Run& run : runs) {
        Process& station = *run.s.station;
        ASSERT_TRUE(wait_for_printed_records(station, 1, 20s)) << station.out() << station.err();
        const std::string maps = file_text("/proc/" + std::to_string(station.pid()) + "/maps");
        for (const char* library : {"libmosquitto.so", "libssl.so", "libcrypto.so"}) {
            EXPECT_EQ(maps.find(library) != std::string::npos, run.mqtt) << "--mqtt " << run.mqtt << ": " << library;
        }
        station.send_signal(SIGINT);
    }
    for (Run& run : runs) EXPECT_EQ(run.s.station->wait_exit(15s), exited_with(0)) << "--mqtt " << run.mqtt;
}

// The signals a thread of the process blocks, from its status in /proc.
unsigned long long blocked_signals(const std::string& task) {
    std::istringstream status(file_text(task + "/status"));
    for (std::string line; std::getline(status, line);) {
        if (line.rfind("SigBlk:", 0) == 0) return std::stoull(line.substr(7), nullptr, 16);
    }
    return 0;
}

// SIGINT and SIGTERM reach the main thread, whose loop ends on them: every other thread
// (the MQTT network's) blocks them.
TEST(WeatherMqtt, OnlyTheMainThreadTakesTheStopSignals) {
    StationOnSimulator s;
    s.start({"--mqtt", "127.0.0.1:" + std::to_string(free_port())});
    ASSERT_TRUE(wait_for_printed_records(*s.station, 1, 20s)) << s.station->out() << s.station->err();
    const unsigned long long stop_signals = 1ull << (SIGINT - 1) | 1ull << (SIGTERM - 1);
    const std::string tasks = "/proc/" + std::to_string(s.station->pid()) + "/task";
    std::size_t helpers = 0;
    for (const auto& task : std::filesystem::directory_iterator(tasks)) {
        const bool main_thread = task.path().filename() == std::to_string(s.station->pid());
        const unsigned long long blocked = blocked_signals(task.path().string()) & stop_signals;
        EXPECT_EQ(blocked, main_thread ? 0 : stop_signals) << task.path();
        helpers += !main_thread;
    }
    EXPECT_GE(helpers, 1u);
    s.station->send_signal(SIGTERM);
    EXPECT_EQ(s.station->wait_exit(15s), exited_with(0));
}

// The path of the shared object that holds this test's SQLite: an ELF library that the
// system surely has, without a single function of libmosquitto.
std::string sqlite_library() {
    Dl_info info{};
    return dladdr(reinterpret_cast<void*>(&sqlite3_libversion), &info) != 0 && info.dli_fname ? info.dli_fname
                                                                                                : "";
}

// A libmosquitto.so.1 the loader finds first but cannot use (a broken or a wrong
// file): one line that says so and why, then the station logs as without --mqtt and
// ends as usual. The stations run side by side.
TEST(WeatherMqtt, AClientLibraryThatCannotBeLoadedCostsOneLineAndLosesNoRecord) {
    struct Run {
        const char* name;
        std::string why;  // the end of the loader's reason
        TempDir libraries;
        StationOnSimulator s;
    };
    Run runs[] = {{"not an ELF file", "invalid ELF header", {}, {}},
                  {"a library without its functions", "undefined symbol: mosquitto_lib_init", {}, {}}};
    const std::string other = sqlite_library();
    ASSERT_FALSE(other.empty());
    runs[0].libraries.write("libmosquitto.so.1", std::string(200, 'x') + "\n");
    ASSERT_EQ(symlink(other.c_str(), (runs[1].libraries.path() + "/libmosquitto.so.1").c_str()), 0);
    for (Run& run : runs) run.s.start({"--mqtt", "127.0.0.1:1"}, run.libraries.path());
    for (Run& run : runs) {
        Process& station = *run.s.station;
        ASSERT_TRUE(wait_for_printed_records(station, 1, 20s)) << run.name << station.out() << station.err();
        station.send_signal(SIGINT);
    }
    for (Run& run : runs) {
        Process& station = *run.s.station;
        EXPECT_EQ(station.wait_exit(15s), exited_with(0)) << run.name;
        const std::string err = station.err();
        EXPECT_EQ(err.rfind("weather_station: --mqtt needs libmosquitto (libmosquitto.so.1): ", 0), 0u) << err;
        EXPECT_NE(err.find(run.why + "; records are not published\n"), std::string::npos) << err;
        EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
    }
}

// Topic prefixes that no broker takes: refused at the start, before the port is opened,
// with one line that shows the prefix safely and says why.
TEST(WeatherMqtt, PrefixesThatCannotBePublishedAreRefused) {
    struct Case {
        std::string prefix;
        std::string line;  // the whole message on standard error
    };
    const std::string longest(65505, 'a');  // 65535 bytes with "/<station id>/availability"
    const std::string head = "weather_station: --mqtt-topic ";
    const std::vector<Case> cases = {
        {longest + "a", head + std::string(48, 'a') + "...: 65506 bytes; with /<station id>/availability a topic "
                                                       "is then longer than MQTT's 65535 bytes (the prefix may have "
                                                       "65505)\n"},
        {"a/\xC3(", head + "a/\\xC3(: not valid UTF-8 (byte 3)\n"},
        {"a\xC0\xAF", head + "a\\xC0\\xAF: not valid UTF-8 (byte 2)\n"},             // an overlong '/'
        {"a/\xED\xA0\x80", head + "a/\\xED\\xA0\\x80: not valid UTF-8 (byte 3)\n"},  // a surrogate
        {"a\xF4\x90\x80\x80", head + "a\\xF4\\x90\\x80\\x80: not valid UTF-8 (byte 2)\n"},  // past U+10FFFF
        {"a\xE2\x82", head + "a\\xE2\\x82: not valid UTF-8 (byte 2)\n"},                 // cut short
        {"a\tb", head + "a\\x09b: holds a control character, U+0009 (byte 2)\n"},
        {"a\x7F", head + "a\\x7F: holds a control character, U+007F (byte 2)\n"},
        {"a\xC2\x85", head + "a\\xC2\\x85: holds a control character, U+0085 (byte 2)\n"},
        {"a\xEF\xBF\xBF", head + "a\\xEF\\xBF\\xBF: holds U+FFFF (byte 2), which is not a character\n"},
        {"a/+/b", head + "a/+/b: holds the wildcard + (byte 3); a topic to publish to has none\n"},
        {"$SYS/weather", head + "$SYS/weather: begins with $, which marks the broker's own topics\n"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Process program(bin_path("weather_station"), {"--mqtt", "127.0.0.1", "--mqtt-topic", c.prefix, "COM1"},
                        ProcessOptions{dir.path(), "", false});
        const auto status = program.wait_exit(10s);
        ASSERT_TRUE(status.has_value());
        EXPECT_EQ(*status, exited_with(1)) << c.line;
        EXPECT_EQ(program.err(), c.line);
        EXPECT_EQ(program.out().find("Port opened"), std::string::npos) << c.line;
    }
}

// The longest prefix taken, with a character of two bytes in it, reaches the broker:
// the availability's topic is MQTT's 65535 bytes.
TEST(WeatherMqtt, TheLongestPrefixIsPublished) {
    TempDir dir;
    const int port = free_port();
    Broker broker(dir, port);
    ASSERT_TRUE(broker.start());
    const std::string prefix = "s\xC3\xBC" "d/" + std::string(65505 - 5, 'a');
    Process subscriber("/usr/bin/mosquitto_sub",
                       {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", "#", "-v", "-C", "3", "-W", "30"});
    // Subscribed once a message of its own comes back.
    bool subscribed = false;
    for (int i = 0; i < 50 && !subscribed; ++i) {
        Process probe("/usr/bin/mosquitto_pub", {"-h", "127.0.0.1", "-p", std::to_string(port), "-t", "probe", "-m", "{}"});
        probe.wait_exit(5s);
        subscribed = subscriber.wait_for("probe {}", 200ms);
    }
    ASSERT_TRUE(subscribed) << subscriber.err();
    StationOnSimulator s;
    s.start({"--mqtt", "127.0.0.1:" + std::to_string(port), "--mqtt-topic", prefix});
    ASSERT_TRUE(wait_for_printed_records(*s.station, 1, 20s)) << s.station->out() << s.station->err();
    EXPECT_TRUE(subscriber.wait_exit(30s).has_value());
    s.station->send_signal(SIGTERM);
    EXPECT_EQ(s.station->wait_exit(15s), exited_with(0));
    EXPECT_EQ(s.station->err(), "");
    const auto all = messages(subscriber.out());
    const auto online = on_topic(all, prefix + "/4600000005A0011D/availability");
    ASSERT_EQ(online.size(), 1u) << subscriber.out().substr(0, 200);
    EXPECT_EQ(online[0].topic.size(), 65535u);
    EXPECT_EQ(online[0].text, "online");
    const auto record = on_topic(all, prefix + "/4600000005A0011D/record");
    ASSERT_EQ(record.size(), 1u) << subscriber.out().substr(0, 200);
    expect_same(record[0], printed_records(s.station->out()).at(0), 0);
    broker.stop();
}

// A loopback listener that is no broker: it accepts and never answers, accepts and
// closes at once, or never accepts (its backlog full, so that a connect waits for the
// kernel's timeout, some two minutes).
enum class NoBroker { silent, drops, never_accepts };

class FakeBroker {
  public:
    explicit FakeBroker(NoBroker how) : how_(how) {
        listener_ = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address = loopback(0);
        socklen_t size = sizeof address;
        bind(listener_, reinterpret_cast<sockaddr*>(&address), size);
        getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &size);
        port_ = ntohs(address.sin_port);
        listen(listener_, how == NoBroker::never_accepts ? 0 : 16);
        if (how != NoBroker::never_accepts) {
            serving_ = std::thread([this] { serve(); });
            return;
        }
        const sockaddr_in to = loopback(port_);
        for (int i = 0; i < 3; ++i) {
            held_.push_back(socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0));
            connect(held_.back(), reinterpret_cast<const sockaddr*>(&to), sizeof to);
        }
    }
    ~FakeBroker() {
        stop_ = true;
        if (serving_.joinable()) serving_.join();
        for (const int fd : held_) close(fd);
        close(listener_);
    }
    FakeBroker(const FakeBroker&) = delete;
    FakeBroker& operator=(const FakeBroker&) = delete;
    int port() const { return port_; }

  private:
    void serve() {
        while (!stop_) {
            pollfd waiting{listener_, POLLIN, 0};
            if (poll(&waiting, 1, 50) <= 0) continue;
            const int fd = accept(listener_, nullptr, nullptr);
            if (fd < 0) continue;
            if (how_ == NoBroker::drops) {
                close(fd);
            } else {
                held_.push_back(fd);
            }
        }
    }
    NoBroker how_;
    int listener_ = -1;
    int port_ = 0;
    std::vector<int> held_;
    std::atomic<bool> stop_{false};
    std::thread serving_;
};

// SIGTERM ends the station soon, with status 0 and every printed record in the
// archive, whatever the broker does; the real one has the last record as its state.
// The stations run side by side.
TEST(WeatherMqtt, TheStopIsSoonWhateverTheBrokerDoes) {
    struct Run {
        const char* name = "";
        std::unique_ptr<FakeBroker> fake;  // none: Debian's mosquitto
        TempDir dir;
        std::unique_ptr<Broker> broker;
        std::unique_ptr<SimulatorProcess> sim;
        std::unique_ptr<Process> station;
        int port = 0;
    };
    Run runs[4];
    runs[0].name = "a broker that never answers";
    runs[0].fake = std::make_unique<FakeBroker>(NoBroker::silent);
    runs[1].name = "a broker that drops every connect";
    runs[1].fake = std::make_unique<FakeBroker>(NoBroker::drops);
    runs[2].name = "a broker that never accepts";
    runs[2].fake = std::make_unique<FakeBroker>(NoBroker::never_accepts);
    runs[3].name = "mosquitto";
    for (Run& run : runs) {
        run.port = run.fake ? run.fake->port() : free_port();
        if (!run.fake) {
            run.broker = std::make_unique<Broker>(run.dir, run.port);
            ASSERT_TRUE(run.broker->start());
        }
        run.dir.write("ini.txt", file_text(examples_path("weather_ad.ini.txt")));
        run.sim = std::make_unique<SimulatorProcess>(run.dir.write("station.json", test_support::STEADY_AD_STATION));
        run.station = std::make_unique<Process>(
            bin_path("weather_station"),
            std::vector<std::string>{"--mqtt", "127.0.0.1:" + std::to_string(run.port), "--archive", "weather.db",
                                     run.sim->pty_path()},
            ProcessOptions{run.dir.path(), "", false});
    }
    for (Run& run : runs) {
        ASSERT_TRUE(wait_for_printed_records(*run.station, 3, 30s)) << run.name << run.station->out();
    }
    for (Run& run : runs) {
        // At a random point of a pass: the bound holds for a stop that waits for the pass.
        run.station->send_signal(SIGTERM);
        const auto sent = std::chrono::steady_clock::now();
        const auto status = run.station->wait_exit(30s);
        const auto took = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - sent);
        EXPECT_EQ(status, exited_with(0)) << run.name;
        EXPECT_LT(took.count(), 3000) << run.name;
    }
    for (Run& run : runs) {
        const std::string out = run.station->out();
        const auto truth = test_support::check_weather(out, test_support::steady_ad_truth());
        EXPECT_TRUE(truth.wrong.empty()) << run.name << ": " << test_support::describe(truth);
        EXPECT_EQ(ArchiveReader(run.dir.path() + "/weather.db").record_lines(), lines_of(printed_records(out)))
            << run.name;
        if (run.fake) {
            EXPECT_NE(run.station->err().find("messages were not acknowledged by the broker\n"), std::string::npos)
                << run.name << run.station->err();
            continue;
        }
        EXPECT_EQ(run.station->err(), "");
        // The interval under way went out as the state at the stop, then "offline".
        const auto all = retained(run.port, "tessel/#", 2);
        const auto states = on_topic(all, "tessel/4600000005A0011D/state");
        ASSERT_EQ(states.size(), 1u);
        const int readings = states[0].payload["readings"].get<int>();
        EXPECT_GE(readings, 1);
        EXPECT_LE(readings, static_cast<int>(printed_records(out).size()));
        EXPECT_EQ(mqtt_test::availability(run.port), "offline");
        run.broker->stop();
    }
}

}  // namespace

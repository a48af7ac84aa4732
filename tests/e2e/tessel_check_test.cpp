// tessel_check as a process against tessel_sim: a clean and a noisy line, a shorted
// and an empty bus, no adapter, a missing port, a port without permission, and a
// converter's driver, latency timer and ModemManager from fake sysfs and /proc trees.

#include <gtest/gtest.h>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/process.h"
#include "support/roms.h"

namespace {

using namespace test_support;
using nlohmann::json;
namespace fs = std::filesystem;

const milliseconds LONG{30000};

struct CheckRun {
  std::string out, err;
  std::optional<ExitStatus> status;
  json report;  // the parsed --json output (null when it did not parse)
};

// tessel_check with args; `prefix` runs it through another program first (env,
// setpriv), as a full command line.
CheckRun run_check(const std::vector<std::string>& args, const std::vector<std::string>& prefix = {}) {
  std::vector<std::string> line = prefix;
  line.push_back(bin_path("tessel_check"));
  line.insert(line.end(), args.begin(), args.end());
  const std::string program = line.front();
  line.erase(line.begin());
  Process p(program, line);
  CheckRun run;
  run.status = p.wait_exit(LONG);
  run.out = p.out();
  run.err = p.err();
  run.report = json::parse(run.out, nullptr, false);
  if (run.report.is_discarded()) run.report = nullptr;
  return run;
}

// The findings of one severity about one topic, by their texts.
std::vector<json> findings(const json& report, const std::string& severity, const std::string& topic) {
  std::vector<json> found;
  for (const json& f : report["findings"])
    if (f["severity"] == severity && f["topic"] == topic) found.push_back(f);
  return found;
}

const json* chip(const json& report, const RomNumber& rom) {
  for (const json& c : report["bus"]["chips"])
    if (c["rom"] == rom_text(rom)) return &c;
  return nullptr;
}

std::string device(const RomNumber& rom, const std::string& extra = "") {
  return "{\"rom\": \"" + rom_text(rom) + "\"" + extra + "}";
}

const RomNumber SENSOR_PARASITE = rom_of(0x10, 0x1001);
const RomNumber SENSOR_POWERED = rom_of(0x10, 0x1002);
const RomNumber COUNTER = rom_of(0x1D, 0x1D01);
const RomNumber MONITOR = rom_of(0x26, 0x2601);
const RomNumber NUMBER_ONLY = rom_of(0x01, 0x0101);

std::string scenario(const std::string& faults = "") {
  std::string s = "{\"devices\": [" + device(SENSOR_PARASITE) + ", " +
                  device(SENSOR_POWERED, ", \"parasite\": false") + ", " + device(COUNTER) + ", " +
                  device(MONITOR) + ", " + device(NUMBER_ONLY) + "]";
  if (!faults.empty()) s += ", \"faults\": " + faults;
  return s + "}";
}

TEST(TesselCheck, CleanBusThroughALinkListsTheChipsByFamilyWithACleanLine) {
  TempDir dir;
  const std::string link = dir.path() + "/usb-FTDI_FT232R_USB_UART_A1-if00-port0";
  SimulatorProcess sim(dir.write("bus.json", scenario()), Timing::fast, {"--link", link});
  ASSERT_FALSE(sim.pty_path().empty());

  const CheckRun run = run_check({"--json", "--seconds", "1", link});
  ASSERT_EQ(run.status, exited_with(0)) << run.out << run.err;
  const json& r = run.report;
  ASSERT_TRUE(r.is_object()) << run.out;
  EXPECT_EQ(r["port"]["exists"], true);
  EXPECT_EQ(r["port"]["link_target"], sim.pty_path());
  EXPECT_EQ(r["access"]["read_write"], true);
  EXPECT_EQ(r["adapter_detected"], true);
  EXPECT_EQ(r["bus"]["state"], "present");
  EXPECT_EQ(r["bus"]["search_complete"], true);
  EXPECT_EQ(r["usable"], true);
  EXPECT_TRUE(findings(r, "blocking", "processes").empty()) << "the simulator serving its pty is no obstacle";
  ASSERT_EQ(r["bus"]["chips"].size(), 5u) << run.out;

  struct Want {
    RomNumber rom;
    const char* kind;
    json parasite;
    bool measured;
  };
  const Want wants[] = {{SENSOR_PARASITE, "temperature sensor", true, true},
                        {SENSOR_POWERED, "temperature sensor", false, true},
                        {COUNTER, "counter", nullptr, true},
                        {MONITOR, "battery monitor", nullptr, true},
                        {NUMBER_ONLY, "serial-number chip", nullptr, false}};
  for (const Want& w : wants) {
    SCOPED_TRACE(w.kind);
    const json* c = chip(r, w.rom);
    ASSERT_NE(c, nullptr) << rom_text(w.rom) << " not listed";
    EXPECT_EQ((*c)["kind"], w.kind);
    EXPECT_EQ((*c)["parasite_powered"], w.parasite);
    if (!w.measured) {
      EXPECT_TRUE((*c)["line_quality"].is_null());
      continue;
    }
    const json& q = (*c)["line_quality"];
    EXPECT_GE(q["exchanges"].get<long>(), 20);
    EXPECT_EQ(q["check_failures"], 0);
    EXPECT_EQ(q["lost"], 0);
    EXPECT_EQ(q["check_failures_per_1000"], 0.0);
  }

  // The same as text, for a person.
  const CheckRun text = run_check({"--seconds", "1", link});
  EXPECT_EQ(text.status, exited_with(0));
  EXPECT_NE(text.out.find("Chips on the bus (5):"), std::string::npos) << text.out;
  EXPECT_NE(text.out.find(rom_text(SENSOR_PARASITE) + "  family 0x10  temperature sensor"), std::string::npos)
      << text.out;
  EXPECT_NE(text.out.find("parasite-powered"), std::string::npos);
  EXPECT_NE(text.out.find("line: 0.0 check-code failures per 1000"), std::string::npos);
  EXPECT_NE(text.out.find("Result: nothing stands in the way of a working bus."), std::string::npos);
  // Families in the order the search meets them.
  EXPECT_NE(text.out.find("5 chips found: 2 temperature sensors (0x10), 1 battery monitor (0x26), "
                          "1 serial-number chip (0x01), 1 counter (0x1D)"),
            std::string::npos)
      << text.out;
}

TEST(TesselCheck, BadCommandLinesAreUsageErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* err;  // on standard error
  };
  const Case cases[] = {
      {{"--seconds", "0", "/dev/ttyUSB0"}, "--seconds takes a whole number from 1 to 60, not '0'"},
      {{"--seconds", "2x", "/dev/ttyUSB0"}, "not '2x'"},
      {{"--seconds", "61", "/dev/ttyUSB0"}, "not '61'"},
      {{"--colour", "/dev/ttyUSB0"}, "colour"},
      {{"/dev/ttyUSB0", "/dev/ttyUSB1"}, ""},
      {{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    const CheckRun run = run_check(c.args);
    EXPECT_EQ(run.status, exited_with(1));
    EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
    EXPECT_EQ(run.out.find("Checking"), std::string::npos) << "nothing checked: " << run.out;
  }
}

// One flipped bit in a reply byte fails the check code; a read whose check covers k
// bytes fails with 1 - (1 - rate)^k.
TEST(TesselCheck, NoisyLineGivesAFigureNearTheInjectedRate) {
  constexpr double RATE = 0.01;
  TempDir dir;
  SimulatorProcess sim(dir.write("bus.json", scenario("{\"corrupt_rate\": 0.01, \"seed\": 11}")));
  ASSERT_FALSE(sim.pty_path().empty());
  const CheckRun run = run_check({"--json", "--seconds", "2", sim.pty_path()});
  ASSERT_EQ(run.status, exited_with(0)) << "a noisy line is a warning, not a block\n" << run.out << run.err;
  const json& r = run.report;
  ASSERT_TRUE(r.is_object()) << run.out;
  struct Case {
    RomNumber rom;
    int covered;  // bytes under the check code: reply bytes, and the command's echo under a CRC16
  };
  for (const Case& c : {Case{SENSOR_PARASITE, 9}, Case{COUNTER, 14}, Case{MONITOR, 9}}) {
    SCOPED_TRACE(rom_text(c.rom));
    const json* found = chip(r, c.rom);
    if (!found) {
      // A search step damaged beyond its retries may miss a chip; then it says so.
      EXPECT_EQ(r["bus"]["search_complete"], false);
      continue;
    }
    const json& q = (*found)["line_quality"];
    ASSERT_GE(q["exchanges"].get<long>() - q["lost"].get<long>(), 200) << q.dump();
    const double expected = 1000.0 * (1.0 - std::pow(1.0 - RATE, c.covered));
    const double figure = q["check_failures_per_1000"].get<double>();
    EXPECT_GT(figure, 0.5 * expected) << q.dump();
    EXPECT_LT(figure, 1.6 * expected) << q.dump();
    EXPECT_GT(q["lost"].get<long>(), 0) << "damaged selections are counted apart";
  }
  EXPECT_FALSE(findings(r, "warning", "line").empty());
}

TEST(TesselCheck, ABusOrAdapterThatCannotWorkBlocksWithStatus2) {
  struct Case {
    const char* name;
    std::string scenario;
    json adapter_detected;
    json bus_state;
    const char* topic;  // of the blocking finding
  };
  const Case cases[] = {
      {"shorted bus", scenario("{\"shorted\": true}"), true, "shorted", "bus"},
      {"empty bus", "{\"devices\": []}", true, "empty", "bus"},
      {"no adapter", scenario("{\"silent\": true}"), false, nullptr, "adapter"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    SimulatorProcess sim(dir.write("bus.json", c.scenario));
    ASSERT_FALSE(sim.pty_path().empty());
    const CheckRun run = run_check({"--json", "--seconds", "1", sim.pty_path()});
    ASSERT_EQ(run.status, exited_with(2)) << run.out << run.err;
    const json& r = run.report;
    ASSERT_TRUE(r.is_object()) << run.out;
    EXPECT_EQ(r["adapter_detected"], c.adapter_detected);
    EXPECT_EQ(r["bus"]["state"], c.bus_state);
    EXPECT_TRUE(r["bus"]["chips"].empty());
    EXPECT_EQ(r["usable"], false);
    const auto blocking = findings(r, "blocking", c.topic);
    ASSERT_EQ(blocking.size(), 1u) << run.out;
    EXPECT_TRUE(blocking[0]["fix"].is_string());
  }
}

TEST(TesselCheck, MissingPortOrDanglingLinkIsNamedAndNothingElseIsClaimed) {
  TempDir dir;
  const std::string dangling = dir.path() + "/usb-gone-if00-port0";
  ASSERT_EQ(symlink((dir.path() + "/ttyUSB7").c_str(), dangling.c_str()), 0);
  struct Case {
    std::string port;
    const char* says;
  };
  for (const Case& c : {Case{dir.path() + "/ttyUSB9", "does not exist"}, Case{dangling, ", which does not exist"}}) {
    SCOPED_TRACE(c.port);
    const CheckRun run = run_check({"--json", c.port});
    ASSERT_EQ(run.status, exited_with(2)) << run.out << run.err;
    const json& r = run.report;
    ASSERT_TRUE(r.is_object()) << run.out;
    EXPECT_EQ(r["port"]["exists"], false);
    const auto port = findings(r, "blocking", "port");
    ASSERT_EQ(port.size(), 1u) << run.out;
    EXPECT_NE(port[0]["text"].get<std::string>().find(c.says), std::string::npos) << port[0].dump();
    EXPECT_EQ(port[0]["fix"], "ls -l /dev/serial/by-id/");
    EXPECT_TRUE(r["access"].is_null());
    EXPECT_TRUE(r["driver"]["name"].is_null());
    EXPECT_TRUE(r["adapter_detected"].is_null()) << "not tried, so not claimed either way";
    EXPECT_TRUE(r["bus"]["state"].is_null());
  }
}

// The setpriv prefix that runs a command as another user (nobody by default) with the
// given supplementary groups; empty when this test does not run as root or setpriv
// is missing.
std::vector<std::string> as_nobody(const std::string& groups, uid_t uid = 65534) {
  if (geteuid() != 0 || access("/usr/bin/setpriv", X_OK) != 0) return {};
  std::vector<std::string> prefix = {"/usr/bin/setpriv", "--reuid=" + std::to_string(uid), "--regid=65534"};
  prefix.push_back(groups.empty() ? "--clear-groups" : "--groups=" + groups);
  return prefix;
}

// A bus without a chip to measure the line with, where only the port matters.
std::string one_chip() { return "{\"devices\": [" + device(NUMBER_ONLY) + "]}"; }

TEST(TesselCheck, APortWithoutPermissionSaysWhatToDoAndTriesNoAdapter) {
  TempDir dir;
  SimulatorProcess sim(dir.write("bus.json", one_chip()));
  ASSERT_FALSE(sim.pty_path().empty());
  if (geteuid() != 0) {
    // Not root: a file nobody may read or write is refused to this user too.
    const std::string file = dir.write("ttyUSB0", "");
    ASSERT_EQ(chmod(file.c_str(), 0), 0);
    const CheckRun run = run_check({"--json", file});
    ASSERT_EQ(run.status, exited_with(2));
    EXPECT_EQ(run.report["access"]["read_write"], false);
    EXPECT_EQ(findings(run.report, "blocking", "permission").size(), 1u) << run.out;
    EXPECT_TRUE(run.report["adapter_detected"].is_null());
    return;
  }
  if (as_nobody("").empty()) GTEST_SKIP() << "root, but no setpriv to run the check as another user";
  // The simulator's pty given to group dialout, as udev gives a converter's port.
  const group* dialout = getgrnam("dialout");
  if (dialout == nullptr) GTEST_SKIP() << "no group dialout on this system";
  ASSERT_EQ(chown(sim.pty_path().c_str(), 0, dialout->gr_gid), 0);
  ASSERT_EQ(chmod(sim.pty_path().c_str(), 0660), 0);

  struct Case {
    const char* name;
    std::string groups;  // nobody's supplementary groups for the run
    int status;
    const char* topic;  // of the blocking finding, or nullptr
  };
  const Case cases[] = {
      {"not in the group", "", 2, "group"},
      {"the group in effect", std::to_string(dialout->gr_gid), 0, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const CheckRun run = run_check({"--json", "--seconds", "1", sim.pty_path()}, as_nobody(c.groups));
    ASSERT_EQ(run.status, exited_with(c.status)) << run.out << run.err;
    const json& r = run.report;
    ASSERT_TRUE(r.is_object()) << run.out;
    EXPECT_EQ(r["access"]["group"], "dialout");
    EXPECT_EQ(r["access"]["mode"], "0660");
    EXPECT_EQ(r["access"]["in_group"], false) << "nobody is in no group's list";
    if (c.topic) {
      EXPECT_EQ(r["access"]["read_write"], false);
      EXPECT_EQ(r["access"]["group_in_effect"], false);
      const auto blocking = findings(r, "blocking", c.topic);
      ASSERT_EQ(blocking.size(), 1u) << run.out;
      EXPECT_EQ(blocking[0]["fix"].get<std::string>().rfind("sudo usermod -aG dialout nobody", 0), 0u);
      EXPECT_TRUE(r["adapter_detected"].is_null());
    } else {
      EXPECT_EQ(r["access"]["read_write"], true);
      EXPECT_EQ(r["access"]["group_in_effect"], true);
      EXPECT_EQ(r["adapter_detected"], true);
    }
  }

  // A user whose own group the port belongs to, in a login started without it: the
  // database has it, the login does not yet.
  const passwd* daemon = getpwnam("daemon");
  if (daemon == nullptr || daemon->pw_gid == 0) GTEST_SKIP() << "no user daemon with a group of its own";
  const std::string group_name = getgrgid(daemon->pw_gid)->gr_name;
  ASSERT_EQ(chown(sim.pty_path().c_str(), 0, daemon->pw_gid), 0);
  const CheckRun run = run_check({"--json", sim.pty_path()}, as_nobody("", daemon->pw_uid));
  ASSERT_EQ(run.status, exited_with(2)) << run.out << run.err;
  EXPECT_EQ(run.report["access"]["in_group"], true);
  EXPECT_EQ(run.report["access"]["group_in_effect"], false);
  const auto blocking = findings(run.report, "blocking", "group");
  ASSERT_EQ(blocking.size(), 1u) << run.out;
  EXPECT_EQ(blocking[0]["fix"], "log out and in again, or for this shell: newgrp " + group_name);
}

// A converter's sysfs entries and the processes around it, from trees built here.
TEST(TesselCheck, DriverLatencyTimerAndModemManagerFromSysfsAndProc) {
  TempDir dir;
  SimulatorProcess sim(dir.write("bus.json", one_chip()));
  ASSERT_FALSE(sim.pty_path().empty());
  // sysfs names a tty by its path under /dev, '/' written as '!'.
  std::string name = sim.pty_path().substr(5);
  for (char& ch : name)
    if (ch == '/') ch = '!';

  struct Case {
    const char* name;
    const char* driver;
    const char* vendor;
    const char* product;
    const char* latency;  // the latency_timer file's text, or nullptr for none
    bool modem_manager;   // a ModemManager that has the port open
    bool brltty;          // a brltty that has not (yet) taken it
    json want_latency;
    int status;
  };
  const Case cases[] = {
      {"FTDI at 16 ms, ModemManager holding the port", "ftdi_sio", "0403", "6001", "16\n", true, false, 16, 2},
      {"FTDI at 1 ms, brltty running", "ftdi_sio", "0403", "6015", "1\n", false, true, 1, 0},
      {"CH340", "ch341", "1a86", "7523", nullptr, false, false, nullptr, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir trees;
    // As the kernel lays it out: the USB device, its interface, the usb-serial port
    // (with driver and latency timer), and the tty's link to that port.
    const std::string usb = "sys/devices/pci0000:00/usb1/1-1";
    const std::string port = usb + "/1-1:1.0/ttyUSB0";
    const fs::path device = fs::path(trees.path()) / port;
    fs::create_directories(device);
    trees.write(usb + "/idVendor", std::string(c.vendor) + "\n");
    trees.write(usb + "/idProduct", std::string(c.product) + "\n");
    fs::create_symlink(std::string("../../../../../../bus/usb-serial/drivers/") + c.driver, device / "driver");
    if (c.latency) trees.write(port + "/latency_timer", c.latency);
    const fs::path tty = fs::path(trees.path()) / "sys/class/tty" / name;
    fs::create_directories(tty);
    fs::create_symlink(device, tty / "device");
    const fs::path proc = fs::path(trees.path()) / "proc";
    fs::create_directories(proc / "4242/fd");
    trees.write("proc/4242/comm", c.modem_manager ? "ModemManager\n" : "bash\n");
    if (c.modem_manager) fs::create_symlink(sim.pty_path(), proc / "4242/fd/7");
    if (c.brltty) {
      fs::create_directories(proc / "77/fd");
      fs::create_symlink("/dev/null", proc / "77/fd/0");
      trees.write("proc/77/comm", "brltty\n");
    }

    const CheckRun run =
        run_check({"--json", "--seconds", "1", sim.pty_path()},
                  {"/usr/bin/env", "TESSEL_CHECK_SYSFS=" + trees.path() + "/sys", "TESSEL_CHECK_PROC=" + proc.string()});
    ASSERT_EQ(run.status, exited_with(c.status)) << run.out << run.err;
    const json& r = run.report;
    ASSERT_TRUE(r.is_object()) << run.out;
    EXPECT_EQ(r["driver"], (json{{"name", c.driver},
                                 {"latency_timer_ms", c.want_latency},
                                 {"usb_id", std::string(c.vendor) + ":" + c.product}}));
    EXPECT_EQ(r["adapter_detected"], true);
    const auto slow = findings(r, "warning", "driver");
    EXPECT_EQ(slow.size(), c.want_latency == 16 ? 1u : 0u) << run.out;
    for (const json& f : slow)
      EXPECT_NE(f["fix"].get<std::string>().find("60-tessel-adapter.rules /etc/udev/rules.d/"), std::string::npos);
    const auto held = findings(r, "blocking", "processes");
    ASSERT_EQ(held.size(), c.modem_manager ? 1u : 0u) << run.out;
    for (const json& f : held) {
      EXPECT_EQ(f["text"], "ModemManager (pid 4242) has the port open");
      EXPECT_EQ(f["fix"].get<std::string>().rfind("sudo systemctl stop ModemManager", 0), 0u);
    }
    const auto probing = findings(r, "warning", "processes");
    ASSERT_EQ(probing.size(), c.brltty ? 1u : 0u) << run.out;
    for (const json& f : probing) {
      EXPECT_EQ(f["text"].get<std::string>().rfind("brltty (pid 77) is running: ", 0), 0u) << f.dump();
      EXPECT_EQ(f["fix"].get<std::string>().rfind("sudo apt-get remove brltty", 0), 0u);
    }
    EXPECT_EQ(r["processes"].size(), c.modem_manager || c.brltty ? 1u : 0u);
    if (c.brltty) {
      EXPECT_EQ(r["processes"][0]["holds_port"], false);
    }
  }
}

}  // namespace

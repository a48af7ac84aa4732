// Scenario loading: what a file may say, and the one-line errors for what it may not.

#include <gtest/gtest.h>

#include <string>

#include "sim/chips/rom_only.h"
#include "sim/scenario.h"

namespace {

using namespace std::chrono_literals;

// Each case pairs one faulty scenario with the start of the line expected for it: file name, path
// to the field, problem. Paths count array elements from zero, so a bad field in the second device
// is reported as devices[1].colour.
TEST(SimScenario, LoadingErrorsNameTheFileTheFieldAndTheProblem) {
  struct Case {
    const char* name;
    const char* json;
    const char* error;  // the start of the expected line
  };
  // ROM text runs from the CRC byte down to the family: 8A0000000000A501 is CRC 8A, serial A5,
  // family 01. Family 1 with serial 165 (0xA5) is therefore the same device, and the duplicate
  // case shows that the two spellings are compared by number. The serial 0x1000000000000 is 2 to
  // the 48th, one more than six bytes can hold.
  const Case cases[] = {
      {"bad JSON", R"({"devices": [})", "t.json: json: parse error at line 1"},
      {"not an object", R"([1, 2])", "t.json: (top): the file must hold one JSON object"},
      {"unknown top field", R"({"colour": 1})", "t.json: colour: unknown field for a scenario"},
      {"devices not an array", R"({"devices": {}})", "t.json: devices: must be an array"},
      {"bad hex in rom", R"({"devices": [{"rom": "8A0000000000A5G1"}]})",
       "t.json: devices[0].rom: must be 16 hex digits, not \"8A0000000000A5G1\""},
      {"short rom", R"({"devices": [{"rom": "8A00A501"}]})",
       "t.json: devices[0].rom: must be 16 hex digits"},
      {"rom not a string", R"({"devices": [{"rom": 12}]})",
       "t.json: devices[0].rom: must be a string of 16 hex digits"},
      {"CRC mismatch", R"({"devices": [{"rom": "A20000000000A501"}]})",
       "t.json: devices[0].rom: CRC byte is A2, the number's CRC is 8A"},
      {"unknown field for the family",
       R"({"devices": [{"family": 1, "serial": 2}, {"family": 1, "serial": 3, "colour": 20}]})",
       "t.json: devices[1].colour: unknown field for family 0x01"},
      {"family out of range", R"({"devices": [{"family": 256, "serial": 1}]})",
       "t.json: devices[0].family: out of range (0 to 255)"},
      {"family not a number", R"({"devices": [{"family": "0xZZ", "serial": 1}]})",
       "t.json: devices[0].family: not a number: \"0xZZ\""},
      {"serial too large", R"({"devices": [{"family": 1, "serial": "0x1000000000000"}]})",
       "t.json: devices[0].serial: out of range"},
      {"serial not whole", R"({"devices": [{"family": 1, "serial": 2.5}]})",
       "t.json: devices[0].serial: must be a whole number"},
      {"serial missing", R"({"devices": [{"family": 1}]})", "t.json: devices[0].serial: missing"},
      {"no number at all", R"({"devices": [{"name": "x"}]})",
       "t.json: devices[0]: needs rom, or family and serial"},
      {"rom and family", R"({"devices": [{"rom": "8A0000000000A501", "family": 1}]})",
       "t.json: devices[0].rom: give either rom or family and serial, not both"},
      {"the same device twice",
       R"({"devices": [{"rom": "8A0000000000A501"}, {"family": 1, "serial": 165}]})",
       "t.json: devices[1]: device 8A0000000000A501 appears twice"},
      {"a branch the device does not have",
       R"({"devices": [{"family": 1, "serial": 1, "branches": {"main": []}}]})",
       "t.json: devices[0].branches.main: this device has no branch of that name"},
      {"bad presence", R"({"devices": [{"family": 1, "serial": 1, "presence": "loud"}]})",
       "t.json: devices[0].presence: must be \"normal\" or \"alarming\""},
      {"present not a flag", R"({"devices": [{"family": 1, "serial": 1, "present": 1}]})",
       "t.json: devices[0].present: must be true or false"},
      {"event for an unknown name", R"({"events": [{"at": 1, "name": "x", "action": "leave"}]})",
       "t.json: events[0].name: no device named \"x\""},
      {"event for an unknown rom",
       R"({"events": [{"at": 1, "rom": "8A0000000000A501", "action": "leave"}]})",
       "t.json: events[0].rom: no device 8A0000000000A501 in the scenario"},
      {"event with a bad action",
       R"({"devices": [{"name": "d", "family": 1, "serial": 1}],
           "events": [{"at": 1, "name": "d", "action": "explode"}]})",
       "t.json: events[0].action: must be \"leave\" or \"return\""},
      {"event in the past", R"({"devices": [{"name": "d", "family": 1, "serial": 1}],
           "events": [{"at": -1, "name": "d", "action": "leave"}]})",
       "t.json: events[0].at: out of range"},
      {"loss rate above 1", R"({"faults": {"loss_rate": 1.5}})",
       "t.json: faults.loss_rate: out of range (0 to 1)"},
      {"unknown fault", R"({"faults": {"fire": true}})", "t.json: faults.fire: unknown field for faults"},
      {"window that ends before it starts", R"({"faults": {"silent": {"from": 5, "until": 2}}})",
       "t.json: faults.silent.until: must be later than from"},
      {"bad window in a list", R"({"faults": {"shorted": [true, {"from": "soon"}]}})",
       "t.json: faults.shorted[1].from: not a number: \"soon\""},
      {"temperature of a bad kind", R"({"environment": {"temperature": "warm"}})",
       "t.json: environment.temperature: must be a number"},
      {"bad point", R"({"environment": {"humidity": {"points": [[0, 1], [2]]}}})",
       "t.json: environment.humidity.points[1]: must be [seconds, value]"},
      {"sine without a period", R"({"environment": {"wind_speed": {"mean": 3, "amplitude": 1}}})",
       "t.json: environment.wind_speed.period: missing"},
      {"unknown environment field", R"({"environment": {"pressure": 1000}})",
       "t.json: environment.pressure: unknown field for environment"},
      {"program voltage not a flag", R"({"adapter": {"program_voltage": "yes"}})",
       "t.json: adapter.program_voltage: must be true or false"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Scenario and error are new for every case, so a message left by an earlier case cannot
    // satisfy a later one.
    sim::Scenario scenario;
    std::string error;
    EXPECT_FALSE(sim::load_scenario(c.json, "t.json", scenario, error));
    // With a start position of 0, rfind can match only at the beginning, which makes this a
    // starts-with test. The tail is left open because some of it, such as the JSON parser's own
    // wording, is not fixed here.
    EXPECT_EQ(error.rfind(c.error, 0), 0u) << "error: " << error;
    // This looks at the whole message, since the prefix test says nothing about what follows the
    // prefix.
    EXPECT_EQ(error.find('\n'), std::string::npos) << "one line";
  }
}

TEST(SimScenario, UnreadableFile) {
  sim::Scenario scenario;
  std::string error;
  EXPECT_FALSE(sim::load_scenario_file("/nonexistent/x.json", scenario, error));
  // A file that cannot be read has no field to name, so the path is followed directly by the
  // problem.
  EXPECT_EQ(error, "/nonexistent/x.json: cannot be read");
}

TEST(SimScenario, DevicesByRomAndByFamilyAndSerial) {
  sim::Scenario scenario;
  std::string error;
  // The first ROM is given in lower case on purpose: hex digits of either case are accepted, and
  // rom_text prints them in upper case.
  ASSERT_TRUE(sim::load_scenario(R"({"devices": [
      {"rom": "8a0000000000a501", "name": "first"},
      {"family": "0x02", "serial": "0xABCDEF012345", "alarm": true},
      {"family": 1, "serial": 2, "present": false, "overdrive": true, "presence": "alarming"}]})",
                                 "t.json", scenario, error))
      << error;
  const auto& devices = scenario.bus->devices();
  // The device with present set to false is counted too. It belongs to the bus although it does
  // not start out present.
  ASSERT_EQ(devices.size(), 3u);
  EXPECT_EQ(sim::rom_text(devices[0]->rom()), "8A0000000000A501");
  // Comparing addresses shows that a lookup by name gives the bus's own device and not a copy; an
  // unknown name gives null.
  EXPECT_EQ(scenario.bus->find("first"), devices[0].get());
  EXPECT_EQ(scenario.bus->find("second"), nullptr);
  EXPECT_EQ(scenario.bus->find(devices[2]->rom()), devices[2].get());
  // Byte 0 the family, bytes 1-6 the serial least significant first, byte 7 the CRC.
  EXPECT_EQ(devices[1]->rom()[0], 0x02);
  // Serial 0xABCDEF012345 puts its lowest byte, 45, in byte 1 and its highest, AB, in byte 6.
  EXPECT_EQ(devices[1]->rom()[1], 0x45);
  EXPECT_EQ(devices[1]->rom()[6], 0xAB);
  EXPECT_TRUE(devices[1]->alarming());
  // The first device says nothing about alarm, so this checks the default.
  EXPECT_FALSE(devices[0]->alarming());
  EXPECT_FALSE(devices[2]->present());
  EXPECT_TRUE(devices[2]->overdrive_capable());
  EXPECT_EQ(devices[2]->presence(), sim::Presence::alarming);
  // The computed number round-trips through its printed form.
  sim::Rom parsed;
  // This device's CRC was computed from family and serial rather than read from the file, so the
  // round trip also shows that the computed byte is accepted by the parser.
  ASSERT_TRUE(sim::parse_rom_text(sim::rom_text(devices[1]->rom()), parsed));
  EXPECT_EQ(parsed, devices[1]->rom());
}

TEST(SimScenario, EnvironmentSignals) {
  sim::Scenario scenario;
  std::string error;
  // The temperature points are listed with the later one first, so the expected values below hold
  // only if they are put in time order.
  ASSERT_TRUE(sim::load_scenario(R"({"environment": {
      "temperature": {"points": [[60, 26], [0, 20]]},
      "wind_speed": {"mean": 10, "amplitude": 4, "period": 40},
      "wind_direction": 17.2,
      "humidity": 130}})",
                                 "t.json", scenario, error))
      << error;
  const sim::Environment& env = scenario.context->environment;
  struct Case {
    sim::Time t;
    double temperature, wind_speed;
  };
  // Temperature runs straight from 20 at 0 s to 26 at 60 s, so 10 s gives 20 + 6 * 10 / 60 = 21,
  // and after the last point 26 is held. Wind speed starts at its mean and follows a sine of
  // period 40 s: a quarter period (10 s) gives 10 + 4 = 14, three quarters (30 s) gives 10 - 4 =
  // 6, and both 60 s (one and a half periods) and 600 s (fifteen) are back at 10.
  const Case cases[] = {{0s, 20, 10}, {10s, 21, 14}, {30s, 23, 6}, {60s, 26, 10}, {600s, 26, 10}};
  for (const Case& c : cases) {
    // The signals are computed in floating point, so a small tolerance is allowed in place of
    // exact equality.
    EXPECT_NEAR(env.temperature_at(c.t), c.temperature, 1e-9) << sim::seconds(c.t);
    EXPECT_NEAR(env.wind_speed_at(c.t), c.wind_speed, 1e-9) << sim::seconds(c.t);
  }
  // The scenario says 17.2, so the fraction goes as well; directions are whole numbers from 0 to
  // 15.
  EXPECT_EQ(env.wind_direction_at(0s), 1);  // 17 wraps to 1
  // The scenario's 130 is limited to 100 percent.
  EXPECT_EQ(env.humidity_at(0s), 100.0);
  // An environment that no scenario has filled in reads 20 degrees.
  EXPECT_EQ(sim::Environment{}.temperature_at(5s), 20.0);
}

TEST(SimScenario, FaultsEventsAndAdapter) {
  sim::Scenario scenario;
  std::string error;
  // The ROM text in this event has 15 digits, one short. The device list is valid, so the error
  // must come from the event.
  EXPECT_FALSE(sim::load_scenario(R"({
      "devices": [{"name": "a", "family": 1, "serial": 1}],
      "events": [{"at": 3.5, "rom": "8C0000000000010" , "action": "leave"}]})",
                                  "t.json", scenario, error));
  EXPECT_EQ(error, "t.json: events[0].rom: must be 16 hex digits");

  // The scenario and error objects of the failed load are used again, so a load has to succeed
  // whatever an earlier failure left in them. The event count checked below would also show
  // leftovers.
  ASSERT_TRUE(sim::load_scenario(R"({
      "adapter": {"program_voltage": true},
      "devices": [{"name": "a", "family": 1, "serial": 1}, {"name": "b", "family": 1, "serial": 2}],
      "faults": {"seed": 7, "loss_rate": 0.25, "corrupt_rate": 0.5,
                 "silent": [{"from": 10, "until": 20}, {"from": 30}], "shorted": true},
      "events": [{"at": 9, "name": "b", "action": "return"},
                 {"at": 3.5, "name": "a", "action": "leave"}]})",
                                 "t.json", scenario, error))
      << error;
  EXPECT_TRUE(scenario.program_voltage);
  EXPECT_EQ(scenario.faults.seed, 7u);
  EXPECT_EQ(scenario.faults.loss_rate, 0.25);
  EXPECT_EQ(scenario.faults.corrupt_rate, 0.5);
  struct Case {
    sim::Time t;
    bool silent;
  };
  // A window includes its from and excludes its until: 10 s is silent and 20 s is not. The second
  // window has no until, so it is still open at 3000 s, and 29 s falls in the gap between the two.
  for (const Case& c : {Case{5s, false}, Case{10s, true}, Case{19s, true}, Case{20s, false},
                        Case{29s, false}, Case{3000s, true}})
    EXPECT_EQ(scenario.faults.silent_at(c.t), c.silent) << sim::seconds(c.t);
  // A bare true in place of a window or a list means faulty from the very start.
  EXPECT_TRUE(scenario.faults.shorted_at(0s));
  ASSERT_EQ(scenario.events.size(), 2u);
  // The file lists the event at 9 s first, so this one has moved ahead of it.
  EXPECT_EQ(scenario.events[0].at, 3500ms);  // sorted by time
  EXPECT_FALSE(scenario.events[0].present);
  // The event named its device "a", but what is stored is the ROM, so names are resolved while
  // loading.
  EXPECT_EQ(scenario.events[0].rom, sim::make_rom(1, 1));
  EXPECT_TRUE(scenario.events[1].present);
}

TEST(SimScenario, ExampleFilesLoad) {
  struct Case {
    const char* file;
    std::size_t devices;
  };
  // The counts are tied to the example files: adding or removing a device in one of them means
  // changing its number here.
  for (const Case& c : {Case{"empty.json", 0}, Case{"three.json", 3}, Case{"many.json", 100}}) {
    sim::Scenario scenario;
    std::string error;
    EXPECT_TRUE(sim::load_scenario_file(std::string(TESSEL_EXAMPLES_DIR) + "/" + c.file, scenario,
                                        error))
        << error;
    EXPECT_EQ(scenario.bus->devices().size(), c.devices) << c.file;
  }
}

}  // namespace

/*
 * Each check takes a program's captured output, picks out the known lines or blocks with regular
 * expressions, and compares the numbers in them with the truth passed in. Mismatches are collected
 * as text in a CheckResult and the scan usually goes on, so one call can report several. Small
 * helpers cut the output into lines, compare within a tolerance and look devices up by their
 * printed number. The bus and coupler checks share ListCheck for numbering and search order.
 * Nothing is kept from one call to the next except compiled patterns.
 */
#include "support/truth_checker.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <regex>
#include <sstream>

#include "support/roms.h"

namespace test_support {

namespace {

const std::string CTRL_C = "<< CTRL-C key abort >>";

// The lines of an output, the Ctrl-C notice taken out wherever it stands.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  std::size_t at = 0;
  // The <= matters: output ending in a line feed gives a last empty line, and empty output gives
  // one empty line. check_coupler_output needs that last line to close a list that ends the
  // output.
  while (at <= out.size()) {
    const std::size_t end = out.find('\n', at);
    std::string line = out.substr(at, end == std::string::npos ? std::string::npos : end - at);
    // The search restarts at the beginning after each erase, so a notice that only forms when its
    // two halves close up is taken out as well.
    for (auto c = line.find(CTRL_C); c != std::string::npos; c = line.find(CTRL_C))
      line.erase(c, CTRL_C.size());
    // Done after the notice is gone, because a notice behind the carriage return would hide it
    // from back().
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return lines;
}

// The output with the Ctrl-C notice taken out: it lands wherever the output stands.
std::string without_ctrl_c(std::string out) {
  for (auto c = out.find(CTRL_C); c != std::string::npos; c = out.find(CTRL_C))
    out.erase(c, CTRL_C.size());
  return out;
}

bool starts_with(const std::string& text, const std::string& head) {
  // compare() cuts the range to the length of text, so a text shorter than head is simply unequal
  // and needs no length test.
  return text.compare(0, head.size(), head) == 0;
}

// Both ends are inclusive. A NaN fails both comparisons and so counts as outside.
bool within(double value, TrueRange range, double tolerance) {
  return value >= range.low - tolerance && value <= range.high + tolerance;
}

std::string range_text(TrueRange range, double tolerance) {
  char text[96];
  // Plain equality is enough here, since exactly() stores the same double twice. A true 2.5 with
  // tolerance 0.0205 becomes "2.5 +- 0.0205".
  if (range.low == range.high)
    std::snprintf(text, sizeof text, "%.4g +- %.3g", range.low, tolerance);
  else
    std::snprintf(text, sizeof text, "%.4g..%.4g +- %.3g", range.low, range.high, tolerance);
  return text;
}

void add_wrong(CheckResult& result, const std::string& line, const std::string& why) {
  result.wrong.push_back("[" + line + "]: " + why);
}

// Works for any truth type with a rom member. It compares the printed form, so the output's number
// is never parsed. The pointer leads into the caller's vector and is null when no entry matches.
template <typename Truth>
const Truth* find_rom(const std::vector<Truth>& truth, const std::string& text) {
  for (const Truth& t : truth)
    if (rom_text(t.rom) == text) return &t;
  return nullptr;
}

// The result is signed so that -1 can mean absent and a position can be compared directly with
// ListCheck::last.
std::ptrdiff_t position_of(const std::vector<RomNumber>& roms, const std::string& text) {
  for (std::size_t i = 0; i < roms.size(); ++i)
    if (rom_text(roms[i]) == text) return static_cast<std::ptrdiff_t>(i);
  return -1;
}

// A numbered list of numbers "(n) ROM" or "nROM", checked against the devices that may
// appear in it, in search order. Adds to result; returns how many lines it judged.
struct ListCheck {
  // Not owned: the vector must outlive the check.
  const std::vector<RomNumber>* allowed;
  // Lines judged so far, wrong ones included. Callers read it at the end of a list to see whether
  // the list was short.
  std::size_t number = 0;
  // Position of the last known device. It starts at -1 so that position 0 passes the order test.
  std::ptrdiff_t last = -1;
  // With A, B, C allowed and A, C, B printed, the positions are 0, 2, 1, and the third line is
  // wrong because 1 is not above 2.
  void line(CheckResult& result, const std::string& text, std::size_t n, const std::string& rom) {
    ++result.values;
    // The counter goes up whatever was printed, so it counts lines, not the program's numbers: 1,
    // 3, 4 gives "numbered 3, not 2" and then "numbered 4, not 3".
    if (n != ++number) add_wrong(result, text, "numbered " + std::to_string(n) + ", not " +
                                                   std::to_string(number));
    const std::ptrdiff_t at = position_of(*allowed, rom);
    if (at < 0) {
      add_wrong(result, text, rom + " is not there");
      // last stays as it was, so an unknown device does not upset the order test of the next line.
      return;
    }
    if (at <= last) add_wrong(result, text, "repeated or out of search order");
    last = at;
  }
};

}  // namespace

TrueRange exactly(double value) { return {value, value}; }

std::string describe(const CheckResult& result) {
  std::ostringstream text;
  text << "values " << result.values << ", failures " << result.failures << ", passes "
       << result.passes << " (" << result.passes_without_value << " without a value";
  if (result.incomplete) text << ", " << result.incomplete << " incomplete";
  text << "), " << result.wrong.size() << " wrong";
  for (const std::string& w : result.wrong) text << "\n  " << w;
  return text.str();
}

// ---------------------------------------------------------------- weather_station

CheckResult check_weather(const std::string& out, const WeatherTruth& truth) {
  // The sensor gives 1/16 degree C (0.1125 F), the record one decimal.
  constexpr double TEMPERATURE_TOLERANCE_F = 0.0625 * 1.8 + 0.05 + 0.01;
  // The conversion rises with the temperature, so low stays low. The tolerance comes to 0.1725 F:
  // at a constant 20 C, which is 68 F, the printed values 67.9 to 68.1 pass and 67.8 does not.
  const TrueRange fahrenheit{truth.temperature_c.low * 1.8 + 32.0,
                             truth.temperature_c.high * 1.8 + 32.0};
  // The number groups take in leading spaces used as padding; std::stod skips them.
  static const std::regex record(R"(^(\d\d):(\d\d):(\d\d),( *-?\d+\.\d), (\d\d),( *-?\d+\.\d)$)");
  // Tried only after the full pattern has failed, so a damaged record is reported instead of being
  // passed over as a message.
  static const std::regex looks_like_record(R"(^\d\d:\d\d:\d\d,)");
  CheckResult result;
  // Joins failure lines with no record between them into one failed pass. Two error lines and then
  // a record give 2 failures and 2 passes, 1 of them without a value.
  bool in_failure = false;
  for (const std::string& text : lines_of(out)) {
    std::smatch m;
    if (std::regex_match(text, m, record)) {
      ++result.passes;
      in_failure = false;
      const int hours = std::stoi(m[1]), minutes = std::stoi(m[2]), seconds = std::stoi(m[3]);
      // A 60th second is let through, as a leap second can show one.
      if (hours > 23 || minutes > 59 || seconds > 60) add_wrong(result, text, "no time of day");
      const double f = std::stod(m[4]);
      ++result.values;
      if (!within(f, fahrenheit, TEMPERATURE_TOLERANCE_F))
        add_wrong(result, text, "temperature, true " + range_text(fahrenheit, TEMPERATURE_TOLERANCE_F));
      const int direction = std::stoi(m[5]);
      // 16 means no direction was found, so it is neither judged nor counted as a value.
      if (direction != 16) {
        ++result.values;
        if (std::find(truth.directions.begin(), truth.directions.end(), direction) ==
            truth.directions.end()) {
          std::string want;
          for (int d : truth.directions) want += (want.empty() ? "" : " or ") + std::to_string(d);
          add_wrong(result, text, "direction, true " + want + " (or 16)");
        }
      }
      const double mph = std::stod(m[6]);
      ++result.values;
      if (!within(mph, truth.wind_mph, truth.wind_slack_mph))
        add_wrong(result, text, "wind speed, true " + range_text(truth.wind_mph, truth.wind_slack_mph));
      continue;
    }
    if (std::regex_search(text, looks_like_record)) {
      add_wrong(result, text, "a record that does not parse");
      continue;
    }
    // Other messages fall through without touching in_failure, so they do not split a failed pass
    // in two.
    if (starts_with(text, "Error") || starts_with(text, "Failed to close channel B")) {
      ++result.failures;
      if (!in_failure) {
        ++result.passes;
        ++result.passes_without_value;
      }
      in_failure = true;
    }
  }
  return result;
}

std::vector<std::string> check_weather_output(const std::string& out, const WeatherTruth& truth) {
  return check_weather(out, truth).wrong;
}

// ---------------------------------------------------------------- atod_test

CheckResult check_atod_output(const std::string& printed, const std::vector<ConverterTruth>& truth) {
  // The notice has to go from the whole text first, because the block pattern spans line feeds and
  // offsets into this string are kept below.
  const std::string out = without_ctrl_c(printed);
  // One 8-bit step on the 5.12 V range, and the printing's rounding.
  constexpr double STEP = 5.12 / 256 + 0.0005;
  const std::string conversion_error = "Error doing conversion, verify device present: ";
  const std::string read_error = "Error reading channel, verify device present: ";
  static const std::regex block_start(R"(\n\n([0-9A-F]{16}))");
  // Only the start of the line is described; what follows the fourth voltage and its space is not
  // looked at.
  static const std::regex values(R"(^  (\d+\.\d{3})   (\d+\.\d{3})   (\d+\.\d{3})   (\d+\.\d{3}) )");
  CheckResult result;
  // Offset and device number of each block. All are gathered before any is judged, since a block
  // ends where the next one starts.
  std::vector<std::pair<std::size_t, std::string>> starts;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), block_start);
       it != std::sregex_iterator(); ++it)
    starts.emplace_back(static_cast<std::size_t>(it->position(0)), (*it)[1]);
  for (std::size_t i = 0; i < starts.size(); ++i) {
    // Skips the two line feeds and the 16 digits of the number.
    const std::size_t from = starts[i].first + 2 + 16;
    const std::size_t to = i + 1 < starts.size() ? starts[i + 1].first : out.size();
    std::string block = out.substr(from, to - from);
    // Converters found by a later search are set up after the reading; not judged here.
    block = block.substr(0, block.find("\nDevice(s) Found: \n"));
    // Text for the messages: the number and the block up to its first blank line. The search
    // starts at 1 so that two line feeds at the very start do not cut it to nothing.
    const std::string shown = starts[i].second + block.substr(0, block.find("\n\n", 1));
    ++result.passes;
    const ConverterTruth* converter = find_rom(truth, starts[i].second);
    if (!converter) {
      add_wrong(result, shown, "not a converter on the bus");
      continue;
    }
    // Kept apart because a failed conversion and a failed channel read lead to different
    // complaints once the whole block has been read.
    bool failed_conversion = false, any_failure = false;
    bool printed = false;
    for (const std::string& text : lines_of(block)) {
      std::smatch m;
      if (std::regex_search(text, m, values, std::regex_constants::match_continuous)) {
        // The second set is still counted and compared, so its own errors show up too.
        if (printed) add_wrong(result, shown, "two sets of voltages in one reading");
        printed = true;
        for (std::size_t k = 0; k < 4; ++k) {
          ++result.values;
          const double v = std::stod(m[k + 1]);
          // STEP is 0.02 + 0.0005 V, so for a true 2.5 V the printed values 2.480 to 2.520 pass.
          if (std::fabs(v - converter->volts[k]) > STEP)
            add_wrong(result, shown, std::string("channel ") + char('A' + k) + ", true " +
                                         range_text(exactly(converter->volts[k]), STEP));
        }
        continue;
      }
      // Closing messages can land in the last block and say nothing about the reading.
      if (text.empty() || starts_with(text, "Closing port") ||
          starts_with(text, "KT617 not found"))
        continue;
      if (starts_with(text, conversion_error)) {
        failed_conversion = true;
        any_failure = true;
        ++result.failures;
      } else if (starts_with(text, read_error)) {
        any_failure = true;
        ++result.failures;
      } else {
        add_wrong(result, shown, "unexpected text [" + text + "]");
      }
    }
    if (printed && failed_conversion)
      add_wrong(result, shown, "voltages printed after a failed conversion");
    // Leaves out the failed conversion handled just above, so one reading does not get both
    // complaints.
    if (printed && any_failure && !failed_conversion)
      add_wrong(result, shown, "voltages and a read error in one reading");
    // Also reached by a block with neither voltages nor an error line: it counts as a pass without
    // a value.
    if (!printed) ++result.passes_without_value;
  }
  return result;
}

// ---------------------------------------------------------------- humidity_test

CheckResult check_humidity_output(const std::string& printed, const HumidityTruth& truth) {
  const std::string out = without_ctrl_c(printed);
  constexpr double SUPPLY_LOW = 4.0, SUPPLY_HIGH = 5.8;
  // 10 mV per count, printed to 10 mV; 1/32 degree per count, printed to 0.01.
  constexpr double VOLT_TOLERANCE = 0.01 + 0.005 + 1e-9;
  constexpr double TEMPERATURE_TOLERANCE = 0.03125 + 0.005 + 1e-9;
  // The humidity from printed (rounded) inputs against the one printed with four decimals.
  constexpr double FORMULA_TOLERANCE = 0.35;
  // 10 mV of output is 0.32 %RH.
  constexpr double HUMIDITY_TOLERANCE = 0.4;
  // The two raw strings join into one pattern over four successive lines. The groups are humidity,
  // temperature, supply and output, in that order.
  static const std::regex block(
      R"(The humidity is:  (\S+)\nGiven that the temp was:   (\S+)\n)"
      R"(and the volt supply was:   (\S+)\nwith the volt output was:  (\S+)\n)");
  CheckResult result;
  for (auto it = std::sregex_iterator(out.begin(), out.end(), block); it != std::sregex_iterator();
       ++it) {
    ++result.passes;
    const std::string text = (*it)[0];
    const double rh = std::stod((*it)[1]), t = std::stod((*it)[2]);
    const double vs = std::stod((*it)[3]), vo = std::stod((*it)[4]);
    result.values += 4;
    if (!within(t, truth.temperature_c, TEMPERATURE_TOLERANCE))
      add_wrong(result, text, "temperature, true " + range_text(truth.temperature_c, TEMPERATURE_TOLERANCE));
    // The sensor this block can be: its supply, clamped as the program does, and output.
    bool matched = false;
    // Supply and output must both fit the same sensor. A supply that fits one and an output that
    // fits another do not make a match.
    for (const HumiditySensorTruth& sensor : truth.sensors) {
      // A true supply of 6.2 V is expected to be printed as 5.8 V.
      const double supply = std::clamp(sensor.supply_volts, SUPPLY_LOW, SUPPLY_HIGH);
      if (std::fabs(vs - supply) > VOLT_TOLERANCE) continue;
      // A fixed pin voltage is the expected output as it stands; a negative one means the output
      // has to be worked out from the climate.
      TrueRange output = exactly(sensor.pin_volts);
      if (sensor.pin_volts < 0) {
        // Vs (0.16 + 0.0062 RH (1.0546 - 0.00216 T)) over the run's corners.
        double low = 1e9, high = -1e9;
        // The formula is linear in humidity and in temperature taken singly, so its extremes over
        // the two ranges lie at the four corners.
        for (double h : {truth.humidity.low, truth.humidity.high})
          for (double c : {truth.temperature_c.low, truth.temperature_c.high}) {
            // Uses the real supply, not the clamped one. At 5 V, 50 %RH and 25 C this is 5 * (0.16
            // + 0.31 * 1.0006), about 2.351 V.
            const double v = sensor.supply_volts * (0.16 + 0.0062 * h * (1.0546 - 0.00216 * c));
            low = std::min(low, v);
            high = std::max(high, v);
          }
        output = {low, high};
      }
      if (within(vo, output, VOLT_TOLERANCE)) matched = true;
    }
    if (!matched) add_wrong(result, text, "supply or output voltage of no sensor on the bus");
    // The output formula turned round; 161.29 is 1 / 0.0062. With 2.35 V at a 5 V supply, 0.47 -
    // 0.16 gives 50.0, and at 25 C the division by 1.0006 leaves 49.97 %RH.
    const double uncompensated = (vo / vs - 0.16) * 161.29032258064515;
    const double formula = std::clamp(uncompensated / (t * -0.00216 + 1.0546), 0.0, 100.0);
    if (std::fabs(formula - rh) > FORMULA_TOLERANCE)
      add_wrong(result, text, "humidity not from the values printed with it");
    // A block does not say which sensor it came from, and a fixed pin voltage has no tie to the
    // true humidity. So the humidity is held against the truth only when no sensor has its pin
    // fixed.
    const bool sensor_output =
        std::all_of(truth.sensors.begin(), truth.sensors.end(),
                    [](const HumiditySensorTruth& s) { return s.pin_volts < 0; });
    if (sensor_output && !within(rh, truth.humidity, HUMIDITY_TOLERANCE))
      add_wrong(result, text, "humidity, true " + range_text(truth.humidity, HUMIDITY_TOLERANCE));
  }
  // Failure lines stand outside the four-line blocks, so they need their own sweep. Each counts as
  // one pass without a value.
  for (const std::string& text : lines_of(out))
    if (starts_with(text, "Error reading humidity sensor ")) {
      ++result.failures;
      ++result.passes;
      ++result.passes_without_value;
    }
  return result;
}

// ---------------------------------------------------------------- bus_scan

CheckResult check_bus_scan_output(const std::string& out,
                                  const std::vector<RomNumber>& in_search_order) {
  static const std::regex line(R"(^\((\d+)\) ([0-9A-F]{16})$)");
  CheckResult result;
  // Lines outside the start and end markers are not judged, and a pass counts only once its end
  // marker is seen.
  bool in_pass = false;
  ListCheck list{&in_search_order};
  for (const std::string& text : lines_of(out)) {
    if (text == "-------------------- Start of search") {
      in_pass = true;
      // A fresh list makes numbering and search order begin again in each pass.
      list = ListCheck{&in_search_order};
      continue;
    }
    if (!in_pass) continue;
    if (text == "-------------------- End of search") {
      in_pass = false;
      ++result.passes;
      // With three devices on the bus, no line is a pass without a value and two lines are an
      // incomplete one. On an empty bus, no line is the full answer and adds to neither count.
      if (list.number == 0 && !in_search_order.empty()) ++result.passes_without_value;
      else if (list.number < in_search_order.size()) ++result.incomplete;
      continue;
    }
    std::smatch m;
    if (std::regex_match(text, m, line)) {
      list.line(result, text, std::stoul(m[1]), m[2]);
    } else if (!text.empty() && !starts_with(text, "Closing port")) {
      add_wrong(result, text, "not a device line");
    }
  }
  return result;
}

// ---------------------------------------------------------------- switch_test

CheckResult check_switch_output(const std::string& out, const std::vector<SwitchTruth>& truth) {
  // A menu entry has its index and two spaces before the number. A number alone on its line is a
  // picked device, so the two patterns cannot match the same line.
  static const std::regex menu_line(R"(^(\d+)  ([0-9A-F]{16})$)");
  static const std::regex rom_line(R"(^[0-9A-F]{16}$)");
  static const std::regex quit_line(R"(^(\d+) To quit\.$)");
  CheckResult result;
  const std::vector<std::string> lines = lines_of(out);
  // Set by a failure text and used up by the next device number, since the failure is printed
  // ahead of the state it spoils.
  bool failed_pick = false;
  std::size_t listed = 0;      // switches in the menu being read
  bool maybe_short = false;    // that menu said it may be incomplete
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const std::string& text = lines[i];
    std::smatch m;
    if (std::regex_match(text, m, menu_line)) {
      ++result.values;
      ++listed;
      if (!find_rom(truth, m[2])) add_wrong(result, text, "not a switch on the bus");
      continue;
    }
    if (text == LIST_MAYBE_INCOMPLETE) {
      maybe_short = true;
      continue;
    }
    if (std::regex_match(text, m, quit_line)) {
      // A menu without the notice lists every switch.
      if (!maybe_short && listed < truth.size())
        add_wrong(result, text, "a menu of " + std::to_string(listed) + " shown as complete");
      // The quit line ends a menu, so the count and the notice must not carry over into the next
      // one.
      listed = 0;
      maybe_short = false;
      continue;
    }
    if (text == "Switch not set" || text == "Switch not read") {
      failed_pick = true;
      ++result.failures;
      continue;
    }
    if (!std::regex_match(text, rom_line)) continue;
    // A picked device: its number, then the state text.
    ++result.passes;
    const SwitchTruth* sw = find_rom(truth, text);
    if (!sw) {
      add_wrong(result, text, "picked a switch that is not on the bus");
      // Cleared here too, or the failure would be charged to the next pick.
      failed_pick = false;
      continue;
    }
    // The state text runs to the first empty line or the end of the output.
    std::vector<std::string> state;
    for (std::size_t j = i + 1; j < lines.size() && !lines[j].empty(); ++j)
      state.push_back(lines[j]);
    // After a failed set or read the state text proves nothing, so it is not compared.
    if (failed_pick) {
      ++result.passes_without_value;
      failed_pick = false;
      continue;
    }
    // The expected lines in printing order, channel B before channel A. An empty entry keeps the
    // place of a line that is not judged.
    std::vector<std::string> want;
    const auto level = [](bool high, const char* pin) {
      return std::string(high ? "Hi level on PIO " : "Lo level on PIO ") + pin;
    };
    if (sw->channels == 2) {
      want = {"Channel A and B", sw->supply ? "Supply" : "No Supply", "", "",
              level(sw->level_b_high, "B"), level(sw->level_a_high, "A"), "Channel B off",
              "Channel A off"};
    } else {
      want = {"Channel A", sw->supply ? "Supply" : "No Supply", "", level(sw->level_a_high, "A"),
              "Channel A off"};
    }
    // The activity latches (left empty above) are not judged.
    bool same = state.size() >= want.size();
    for (std::size_t k = 0; same && k < want.size(); ++k)
      if (!want[k].empty() && state[k] != want[k]) same = false;
    // Takes off the unjudged latch lines: 8 - 2 = 6 values for two channels, 5 - 1 = 4 for one.
    result.values += want.size() - (sw->channels == 2 ? 2 : 1);
    if (!same) {
      std::string shown;
      for (const std::string& s : state) shown += s + "|";
      add_wrong(result, text + " " + shown, "state of the switch, both channels off");
    }
  }
  return result;
}

// ---------------------------------------------------------------- addr_switch_test

CheckResult check_addr_switch_output(const std::string& out,
                                     const std::vector<AddrSwitchTruth>& truth) {
  // The level part is optional; group 4 is set only when the line ends in high or low.
  static const std::regex device(
      R"(^Device ([0-9A-F]{16}) is (active|not active)( and is (high|low)\.)?$)");
  CheckResult result;
  for (const std::string& text : lines_of(out)) {
    std::smatch m;
    if (starts_with(text, "Error ")) {
      ++result.failures;
      ++result.passes;
      ++result.passes_without_value;
      continue;
    }
    if (!std::regex_match(text, m, device)) {
      if (starts_with(text, "Device ")) add_wrong(result, text, "a device line that does not parse");
      continue;
    }
    ++result.passes;
    ++result.values;
    const AddrSwitchTruth* sw = find_rom(truth, m[1]);
    if (!sw) {
      add_wrong(result, text, "not a switch on the bus");
      continue;
    }
    // Without a printed level only the device number can be judged, so the line counts as one
    // value instead of two.
    if (!m[4].matched) continue;
    ++result.values;
    const bool active = m[2] == "active";
    // An active switch must read low even where line_high is true; an inactive one must read
    // whatever line_high says.
    const bool high = m[4] == "high";
    // The transistor on pulls the output low; off, the outside circuit sets it.
    const bool want_high = active ? false : sw->line_high;
    if (high != want_high) add_wrong(result, text, want_high ? "true level high" : "true level low");
  }
  return result;
}

// ---------------------------------------------------------------- coupler_test

CheckResult check_coupler_output(const std::string& out, const CouplerTruth& truth) {
  // Index and number are printed with nothing between them. The last 16 characters are the number
  // and the digits before them the index, so 12900000000000105 is index 1 and device
  // 2900000000000105.
  static const std::regex line(R"(^(\d+)([0-9A-F]{16})$)");
  CheckResult result;
  // Null outside a list; inside one it points to the devices of the branch being read.
  const std::vector<RomNumber>* branch = nullptr;
  // Only a starting value: each heading puts in a new list before any line is judged.
  ListCheck list{&truth.main};
  bool flagged = false;  // the list said it may be incomplete
  for (const std::string& text : lines_of(out)) {
    if (text == "The device on the main branch" || text == "The device on the Auxiliary branch") {
      branch = text == "The device on the main branch" ? &truth.main : &truth.aux;
      list = ListCheck{branch};
      flagged = false;
      continue;
    }
    if (!branch) continue;
    if (text == LIST_MAYBE_INCOMPLETE) {
      flagged = true;
      ++result.failures;
      continue;
    }
    // An empty line closes the list, and only then is its length known. Once branch is null,
    // further empty lines are not counted as passes.
    if (text.empty()) {
      ++result.passes;
      if (list.number < branch->size()) {
        // A short list must say so; shown as complete it is a wrong answer.
        if (!flagged)
          add_wrong(result, "list of " + std::to_string(list.number),
                    "shown as complete, the branch has " + std::to_string(branch->size()));
        else if (list.number == 0)
          ++result.passes_without_value;
        else
          ++result.incomplete;
      }
      branch = nullptr;
      continue;
    }
    std::smatch m;
    if (std::regex_match(text, m, line))
      list.line(result, text, std::stoul(m[1]), m[2]);
    else
      add_wrong(result, text, "not a device line");
  }
  // A sweep of its own, because these texts can stand outside a list, where the loop above skips
  // everything.
  for (const std::string& text : lines_of(out))
    if (text.find("didn't work") != std::string::npos) ++result.failures;
  return result;
}

// ---------------------------------------------------------------- sha_eeprom_test

CheckResult check_sha_read_output(const std::string& out, const std::vector<std::uint8_t>& memory,
                                  const std::vector<std::uint16_t>& addresses) {
  // Eight bytes, each with a space behind it, the last one included: 24 characters. The offsets
  // used below depend on that.
  static const std::regex byte_line(R"(^(?:[0-9A-F]{2} ){8}$)");
  CheckResult result;
  const std::vector<std::string> lines = lines_of(out);
  // Pairs the prompts with the addresses in order. It moves on for a failed read too, or later
  // reads would be held against the wrong address.
  std::size_t read = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (lines[i] != "Enter memory address to read as integer") continue;
    ++result.passes;
    if (read >= addresses.size()) {
      add_wrong(result, lines[i], "more reads than were asked for");
      break;
    }
    const std::size_t address = addresses[read++];
    // Either the failure text, or an empty line, four lines of bytes and "Read Complete".
    std::size_t at = i + 1;
    if (at < lines.size() && lines[at] == "READ DIDN'T WORK") {
      ++result.failures;
      ++result.passes_without_value;
      continue;
    }
    std::string bytes;
    // Turns false at the first line that is missing or misshapen and stays false. Each index is
    // tested against the size before it is used.
    bool shaped = at < lines.size() && lines[at].empty();
    for (std::size_t k = 1; shaped && k <= 4; ++k) {
      shaped = at + k < lines.size() && std::regex_match(lines[at + k], byte_line);
      if (shaped) bytes += lines[at + k];
    }
    shaped = shaped && at + 5 < lines.size() && lines[at + 5] == "Read Complete";
    if (!shaped) {
      add_wrong(result, lines[i], "neither the 32 bytes nor the failure text");
      continue;
    }
    // The second bound stops at the end of memory: a read at address 120 of 128 bytes has 8 bytes
    // judged.
    for (std::size_t k = 0; k < 32 && address + k < memory.size(); ++k) {
      ++result.values;
      // The joined lines hold 3 characters per byte, so byte 9, the second on the second line,
      // starts at 27.
      const auto printed = static_cast<unsigned>(std::stoul(bytes.substr(3 * k, 2), nullptr, 16));
      if (printed != memory[address + k]) {
        char why[64];
        std::snprintf(why, sizeof why, "byte 0x%02zX is %02X, printed %02X", address + k,
                      memory[address + k], printed);
        add_wrong(result, bytes, why);
      }
    }
  }
  return result;
}

}  // namespace test_support

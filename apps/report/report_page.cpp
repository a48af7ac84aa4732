// Writing the report page: HTML text, the charts' SVG, the wind roses and the tables.
// All text is built with fmt into growing strings, so nothing is ever cut.

#include "apps/report/report_page.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>

#include "apps/report/report_chart.h"
#include "apps/report/text.h"

namespace {

constexpr double MS_PER_MPH = 0.44704;  // exact, by the definition of the mile
// The charts' own coordinates; the page scales them to the screen's width.
constexpr double CHART_WIDTH = 640;
constexpr double CHART_HEIGHT = 230;
// The left labels end 4 units before this edge, so the room for them is what lies to the left of
// it.
constexpr double PLOT_LEFT = 58;
constexpr double PLOT_RIGHT = 566;  // room for "11.2 m/s" on the right
// SVG's y grows downwards, so the top of the plot is the smaller number and higher values get
// smaller y.
constexpr double PLOT_TOP = 10;
// The 30 units left below the plot hold the time labels, whose baseline is at 218.
constexpr double PLOT_BOTTOM = 200;
constexpr long MAX_GRID_LINES = 20;  // nice_step aims at 5; the rounding of the ends adds a few
constexpr double PI = 3.14159265358979323846;
// Clockwise from north in steps of 22.5°. The index is the stored direction number, 0 to 15, and
// also the sector number of the wind roses.
constexpr const char* COMPASS[16] = {"N",  "NNE", "NE", "ENE", "E",  "ESE", "SE", "SSE",
                                     "S",  "SSW", "SW", "WSW", "W",  "WNW", "NW", "NNW"};
// Wind chill's formula, as the page names it.
constexpr const char* WIND_CHILL_FORMULA =
    "NWS wind chill: 35.74 + 0.6215 T &#8722; 35.75 V<sup>0.16</sup> + 0.4275 T V<sup>0.16</sup> "
    "(T in °F, V in mph), for T &#8804; 50 °F and V &#8805; 3 mph";

using Out = std::string;

// One pass over the input, so the ampersands of the inserted entities are not escaped again.
// Single quotes pass through unchanged: a value put into an attribute needs double quotes around
// it. Bytes of UTF-8 characters are copied as they are.
std::string escaped(const std::string& text) {
    std::string out;
    for (char c : text) {
        switch (c) {
            case '&': out += "&amp;"; break;
            case '<': out += "&lt;"; break;
            case '>': out += "&gt;"; break;
            case '"': out += "&quot;"; break;
            default: out += c;
        }
    }
    return out;
}

std::string utc_time(std::int64_t t) {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm utc{};
    gmtime_r(&when, &utc);
    return fmt::format("{:%Y-%m-%d %H:%M:%S} UTC", utc);
}

double to_fahrenheit(double c) { return c * 1.8 + 32.0; }
double to_ms(double mph) { return mph * MS_PER_MPH; }

std::string temperature_text(double c) { return fmt::format("{:.1f} °C / {:.1f} °F", c, to_fahrenheit(c)); }
std::string wind_text(double mph) { return fmt::format("{:.1f} mph / {:.1f} m/s", mph, to_ms(mph)); }

// A compass point for a mean direction in degrees.
const char* compass_of(double degrees) { return COMPASS[static_cast<int>(std::lround(degrees / 22.5)) % 16]; }

// A step of 1, 2 or 5 times a power of ten that gives about `ticks` divisions.
double nice_step(double range, int ticks) {
    // The range must be above zero, or the logarithm has no finite value. A range of 23 with 5
    // ticks gives a rough step of 4.6 and a power of 1; 1 and 2 are too small, so the step becomes
    // 5.
    const double rough = range / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * power >= rough) return m * power;
    }
    // Reached when the rough step lies between 5 and 10 times the power: a range of 30 with 5
    // ticks gives 6, and the step becomes 10.
    return 10.0 * power;
}

// Turns times and values into chart coordinates. Both mappings divide by the length of their
// range, so t1 must lie after t0 and v1 must differ from v0. With values from 0 to 10, a 5 is
// drawn at 200 - 190 * 0.5 = 105.
struct Scale {
    std::int64_t t0, t1;
    double v0, v1;
    double x(std::int64_t t) const {
        // A bucket can have its middle outside the time shown; it is then drawn on the plot's edge
        // instead of over the labels. Values are not clamped, so the value range has to enclose
        // them.
        const std::int64_t clamped = std::clamp(t, t0, t1);
        return PLOT_LEFT + (PLOT_RIGHT - PLOT_LEFT) * static_cast<double>(clamped - t0) / static_cast<double>(t1 - t0);
    }
    double y(double v) const { return PLOT_BOTTOM - (PLOT_BOTTOM - PLOT_TOP) * (v - v0) / (v1 - v0); }
};

// Selects a chart's series, title, element id, units and way of scaling.
enum class Kind { temperature, wind, direction };

// One value series of a chart, taken from the buckets; false where a bucket has none.
using Value = bool (*)(const ReadingSummary&, double&);
// The comma expression stores the value first and then returns true. This and the four after it
// have a value for each bucket; the direction is the one that can be missing.
bool value_min(const ReadingSummary& s, double& v) { return v = s.celsius_min, true; }
bool value_mean(const ReadingSummary& s, double& v) { return v = summary_mean_celsius(s), true; }
bool value_max(const ReadingSummary& s, double& v) { return v = s.celsius_max, true; }
bool value_wind(const ReadingSummary& s, double& v) { return v = summary_mean_mph(s), true; }
bool value_gust(const ReadingSummary& s, double& v) { return v = s.gust_mph, true; }
bool value_direction(const ReadingSummary& s, double& v) { return summary_mean_direction(s, v); }

// The name becomes both the group's CSS class and its data-series attribute, so a new name also
// needs its colour rule in STYLE.
struct SeriesDef {
    const char* name;
    Value value;
    bool line;  // a line through the points, or dots
};

// A bucket is plotted at the middle of its time: one that starts at 10:00 and lasts an hour is
// drawn at 10:30.
std::int64_t middle(const SummaryRow& b) { return b.start + b.length / 2; }

// Draws the horizontal lines with a label at both ends. It relies on the chart having set v0 to a
// multiple of the step, so that the left labels are round numbers.
void value_grid(Out& out, const Scale& scale, Kind kind, double step) {
    if (kind == Kind::direction) {
        // The direction scale is fixed: five lines from 0° to 360°, with north at the bottom and
        // again at the top, where the index 16 wraps round to 0.
        for (int k = 0; k <= 4; ++k) {
            const double y = scale.y(90.0 * k);
            put(out, "<line class=\"grid\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>", PLOT_LEFT, y,
                PLOT_RIGHT, y);
            // The y of a text is its baseline; 4 units lower, the label looks centred on its line.
            put(out, "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\">{}</text>", PLOT_LEFT - 4, y + 4,
                COMPASS[(k * 4) % 16]);
            put(out, "<text x=\"{:.1f}\" y=\"{:.1f}\">{}°</text>\n", PLOT_RIGHT + 4, y + 4, 90 * k);
        }
        return;
    }
    // The left unit's ticks, the right unit's value at the same heights. The lines are
    // counted, not stepped to, so rounding can never keep the loop going.
    const long lines = std::clamp(std::lround((scale.v1 - scale.v0) / step), 1L, MAX_GRID_LINES);
    // One line more than there are steps, so both ends of the scale get one: from -5 to 15 in
    // steps of 5, the count is 4 and the lines are at -5, 0, 5, 10 and 15.
    for (long i = 0; i <= lines; ++i) {
        // Multiplied from v0 rather than added up step by step, so rounding errors do not
        // accumulate.
        const double v = scale.v0 + static_cast<double>(i) * step;
        const double y = scale.y(v);
        const bool celsius = kind == Kind::temperature;
        put(out, "<line class=\"grid\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>", PLOT_LEFT, y,
            PLOT_RIGHT, y);
        put(out, "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"end\">{:g} {}</text>", PLOT_LEFT - 4, y + 4, v,
            celsius ? "°C" : "mph");
        // The right unit is converted at the same height and is seldom round, hence its fixed
        // decimal: 10 mph stands opposite 4.5 m/s.
        put(out, "<text x=\"{:.1f}\" y=\"{:.1f}\">{:.1f} {}</text>\n", PLOT_RIGHT + 4, y + 4,
            celsius ? to_fahrenheit(v) : to_ms(v), celsius ? "°F" : "m/s");
    }
}

// Writes one heading and one SVG. The extremes of the buckets fix the scale, which the grid,
// ticks, band and series then share. SVG paints later elements over earlier ones, so the order of
// the steps keeps the grid under the band and the band under the lines. data.end must lie after
// data.shown_start, since the scale divides by the time between them.
void chart(Out& out, const ChartSpan& span, const ChartData& data, Kind kind) {
    static constexpr SeriesDef TEMPERATURE[] = {{"min", value_min, true}, {"mean", value_mean, true},
                                                {"max", value_max, true}};
    static constexpr SeriesDef WIND[] = {{"mean", value_wind, true}, {"gust", value_gust, true}};
    static constexpr SeriesDef DIRECTION[] = {{"direction", value_direction, false}};
    const SeriesDef* defs = kind == Kind::temperature ? TEMPERATURE : kind == Kind::wind ? WIND : DIRECTION;
    // These counts are the lengths of the three arrays above; a series added there is neither
    // scaled nor drawn until its count is raised here.
    const std::size_t def_count = kind == Kind::temperature ? 3 : kind == Kind::wind ? 2 : 1;
    const char* id = kind == Kind::temperature ? "temperature" : kind == Kind::wind ? "wind" : "direction";
    const char* title = kind == Kind::temperature ? "Temperature (band: lowest to highest; line: mean)"
                        : kind == Kind::wind      ? "Wind speed (mean and gust)"
                                                  : "Wind direction (vector mean)";

    // The two start crossed over, so the first value replaces both. If they are still crossed
    // after the loop, no bucket had a value.
    double lowest = std::numeric_limits<double>::max();
    double highest = std::numeric_limits<double>::lowest();
    for (const SummaryRow& b : data.buckets) {
        // All series of the chart share one scale, so a wind chart reaches up to its strongest
        // gust and not just to the highest mean.
        for (std::size_t k = 0; k < def_count; ++k) {
            double v = 0.0;
            if (!defs[k].value(b.summary, v)) continue;
            lowest = std::min(lowest, v);
            highest = std::max(highest, v);
        }
    }
    // A span without data gets a scale of its own and says so; no extremes are made up.
    const bool empty = lowest > highest;
    // The full circle with a line each 90° is the direction's scale; the other kinds replace it
    // below.
    Scale scale{data.shown_start, data.end, 0.0, 360.0};
    double step = 90.0;
    if (kind != Kind::direction) {
        // Wind charts start at 0 even if the calmest bucket had 8 mph, so heights can be compared
        // as speeds. Temperatures start near their own lowest value.
        const double low = empty ? 0.0 : (kind == Kind::wind ? std::min(lowest, 0.0) : lowest);
        const double high = empty ? 10.0 : highest;
        // A range of at least 1 keeps nice_step defined when all values are equal, and keeps tiny
        // changes from filling the chart. For -3.2 to 12.4 °C the step is 5 and the scale runs
        // from -5 to 15.
        step = nice_step(std::max(high - low, 1.0), 5);
        scale.v0 = std::floor(low / step) * step;
        scale.v1 = std::ceil(high / step) * step;
        // When all values are the same multiple of the step, such as 20.0, both roundings can land
        // on it. The scale would then have no height and y() would divide by zero.
        if (scale.v1 <= scale.v0) scale.v1 = scale.v0 + step;
    }
    put(out, "<h3>{}, {}", title, span.title);
    if (data.since && !data.buckets.empty()) {
        put(out, " <span class=\"since\">(data since {})</span>", local_text(data.buckets.front().start, "%Y-%m-%d %H:%M"));
    }
    out += "</h3>\n";
    // The tag stays open here, since the extremes are added to it only when there are some. The
    // id, such as "wind-day", also selects the colours: STYLE matches ids that begin with "wind".
    put(out, "<svg id=\"{}-{}\" class=\"chart\" viewBox=\"0 0 {:.0f} {:.0f}\" role=\"img\" data-start=\"{}\" data-end=\"{}\"",
        id, span.name, CHART_WIDTH, CHART_HEIGHT, data.shown_start, data.end);
    if (!empty) put(out, " data-min=\"{:.4f}\" data-max=\"{:.4f}\"", lowest, highest);
    // The value scale: v0 is drawn at y0, v1 at y1, so a reader can take values back.
    put(out, " data-v0=\"{:.4f}\" data-y0=\"{:.1f}\" data-v1=\"{:.4f}\" data-y1=\"{:.1f}\">\n", scale.v0, PLOT_BOTTOM,
        scale.v1, PLOT_TOP);
    value_grid(out, scale, kind, step);
    // The tick's exact time goes into data-time, because its x is rounded and its label shortened.
    for (const Tick& tick : time_ticks(data.shown_start, data.end)) {
        const double x = scale.x(tick.time);
        put(out, "<line class=\"grid\" x1=\"{:.1f}\" y1=\"{:.1f}\" x2=\"{:.1f}\" y2=\"{:.1f}\"/>", x, PLOT_TOP, x,
            PLOT_BOTTOM);
        put(out, "<text class=\"tick\" data-time=\"{}\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>\n",
            tick.time, x, PLOT_BOTTOM + 18, tick.label);
    }
    // The grid, the ticks and the frame are drawn all the same, so an empty span keeps its place
    // and size on the page.
    if (empty) {
        put(out, "<text class=\"empty\" x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">no data in this span</text>\n",
            (PLOT_LEFT + PLOT_RIGHT) / 2, (PLOT_TOP + PLOT_BOTTOM) / 2);
    }
    // Segments: buckets further apart than the gap are not joined.
    std::vector<std::vector<const SummaryRow*>> segments;
    const std::int64_t gap = gap_seconds(data);
    for (const SummaryRow& b : data.buckets) {
        // The distance is taken from the end of the last bucket to the start of this one, and
        // reaching the gap already splits: with a gap of 3600 s, 3599 joins and 3600 starts a new
        // segment. The test for empty comes first, as back() needs an element.
        if (segments.empty() || b.start - segments.back().back()->end() >= gap) segments.emplace_back();
        // Segments point into data.buckets, which must not change while they are in use.
        segments.back().push_back(&b);
    }
    // The temperature's band from the lowest to the highest value of each bucket.
    if (kind == Kind::temperature) {
        // Each outline runs along the highest values from left to right and returns along the
        // lowest from right to left, so it closes without crossing itself. A single bucket
        // encloses no area; it shows up through the dots of its series.
        for (const auto& segment : segments) {
            out += "<polygon class=\"band\" points=\"";
            for (const SummaryRow* b : segment) put(out, "{:.1f},{:.1f} ", scale.x(middle(*b)), scale.y(b->summary.celsius_max));
            for (auto it = segment.rbegin(); it != segment.rend(); ++it) {
                put(out, "{:.1f},{:.1f} ", scale.x(middle(**it)), scale.y((*it)->summary.celsius_min));
            }
            // Takes off the space after the last point.
            out.pop_back();
            out += "\"/>";
        }
        out += "\n";
    }
    for (std::size_t k = 0; k < def_count; ++k) {
        const SeriesDef& def = defs[k];
        std::size_t points = 0;
        // The drawing is collected apart, because the group's opening tag carries the number of
        // points, known only after the loop.
        std::string body;
        for (const auto& segment : segments) {
            std::string line;
            std::size_t in_line = 0;
            for (const SummaryRow* b : segment) {
                double v = 0.0;
                if (!def.value(b->summary, v)) continue;
                ++points;
                const double x = scale.x(middle(*b));
                // Dots go straight into the body and `line` stays empty. Directions are not joined
                // because a turn from 350° to 10° would draw a line across the whole chart.
                if (!def.line) {
                    fmt::format_to(std::back_inserter(body), "<circle cx=\"{:.1f}\" cy=\"{:.1f}\" r=\"2\"/>", x, scale.y(v));
                    continue;
                }
                // The count is tested before it is raised, so the first point gets no space in
                // front.
                fmt::format_to(std::back_inserter(line), "{}{:.1f},{:.1f}", in_line++ ? " " : "", x, scale.y(v));
            }
            if (!def.line || in_line == 0) continue;
            // A lone bucket between gaps is a dot as well, since a line needs two points.
            if (in_line == 1) {
                // The dot reuses the text of the point, so it sits at exactly the same rounded
                // coordinates.
                const auto comma = line.find(',');
                fmt::format_to(std::back_inserter(body), "<circle cx=\"{}\" cy=\"{}\" r=\"2\"/>", line.substr(0, comma),
                               line.substr(comma + 1));
            }
            body += "<polyline points=\"" + line + "\"/>";
        }
        put(out, "<g class=\"series {}\" data-series=\"{}\" data-points=\"{}\">{}</g>\n", def.name, def.name, points, body);
    }
    // Drawn last, so that the frame lies on top of the grid and the series.
    put(out, "<rect class=\"frame\" x=\"{:.1f}\" y=\"{:.1f}\" width=\"{:.1f}\" height=\"{:.1f}\"/>\n</svg>\n", PLOT_LEFT,
        PLOT_TOP, PLOT_RIGHT - PLOT_LEFT, PLOT_BOTTOM - PLOT_TOP);
}

// Weights per direction sector, calm and no direction counted apart.
inline constexpr double CALM_MPH = 1.0;  // below it the vane shows no wind
// Each record counts in exactly one place, so the sectors, `calm` and `no_direction` add up to
// `records`. For the interval rose the unit is still the reading, not the interval.
struct WindRose {
    std::int64_t records = 0;
    std::int64_t sector[16] = {};
    std::int64_t calm = 0;
    std::int64_t no_direction = 0;
};

WindRose rose_of_readings(const std::vector<ReportRow>& rows, std::int64_t since) {
    WindRose rose;
    for (const ReportRow& row : rows) {
        // A reading exactly at `since` is out, matching the window used when the last day's
        // readings are loaded.
        if (row.time <= since) continue;
        ++rose.records;
        // Calm is tested first: a slow reading counts as calm whether or not it has a direction,
        // and a direction it does have is not used.
        if (row.mph < CALM_MPH) {
            ++rose.calm;
        } else if (row.direction < 0) {
            ++rose.no_direction;
        } else {
            // The index fits because the archive reader rejects directions outside 0 to 15, and -1
            // was handled above.
            ++rose.sector[row.direction];
        }
    }
    return rose;
}

// Each interval's mean direction, weighted by its readings.
WindRose rose_of_intervals(const std::vector<SummaryRow>& intervals, std::int64_t since) {
    WindRose rose;
    for (const SummaryRow& interval : intervals) {
        // An interval that began before `since` is left out whole, even if part of it lies within
        // the span.
        if (interval.start < since) continue;
        const std::int64_t n = interval.summary.readings;
        double degrees = 0.0;
        // An interval with 180 readings weighs three times as much as one with 60.
        rose.records += n;
        // The mean speed decides for the whole interval, so single gusts in a calm interval do not
        // reach a sector.
        if (summary_mean_mph(interval.summary) < CALM_MPH) {
            rose.calm += n;
        } else if (!summary_mean_direction(interval.summary, degrees)) {
            rose.no_direction += n;
        } else {
            // Rounds to the nearest point and wraps round at north: 350° / 22.5 is 15.56, which
            // rounds to 16 and becomes sector 0.
            rose.sector[std::lround(degrees / 22.5) % 16] += n;
        }
    }
    return rose;
}

// Sectors are drawn relative to the largest one, while their labels give the share of all records.
// That way a rose fills its circle even when the wind is spread evenly, and the rings carry the
// true percentages.
void wind_rose(Out& out, const std::string& id, const std::string& title, const WindRose& rose) {
    constexpr double CENTER = 130;
    constexpr double RADIUS = 105;
    // With no records, dividing by 1 gives shares of 0 instead of an undefined value; `most`
    // starts at 1 for the same reason.
    const double total = static_cast<double>(std::max<std::int64_t>(rose.records, 1));
    std::int64_t most = 1;
    for (std::int64_t n : rose.sector) most = std::max(most, n);
    put(out, "<figure><figcaption>{}</figcaption>\n", title);
    put(out,
        "<svg id=\"{}\" class=\"rose\" viewBox=\"0 0 260 260\" role=\"img\" data-records=\"{}\" data-calm=\"{}\""
        " data-no-direction=\"{}\">\n",
        id, rose.records, rose.calm, rose.no_direction);
    for (int k = 0; k < 16; ++k) {
        // Sector k is centred on k sixteenths of a turn clockwise from north.
        const double share = static_cast<double>(rose.sector[k]) / total;
        const double r = RADIUS * static_cast<double>(rose.sector[k]) / static_cast<double>(most);
        // Half a sector to each side of its compass point: north runs from -11.25° to +11.25°.
        const double a0 = (k - 0.5) * 2 * PI / 16;
        const double a1 = (k + 0.5) * 2 * PI / 16;
        // From the centre to the first edge, along a clockwise arc to the second and back. The
        // angle starts at the top and turns clockwise, hence the sine for x and the negative
        // cosine for y. A sector without records is written too, with radius 0, so there are
        // always 16 paths.
        put(out,
            "<path class=\"sector\" data-direction=\"{}\" data-share=\"{:.4f}\" d=\"M{:.0f},{:.0f} L{:.1f},{:.1f} "
            "A{:.1f},{:.1f} 0 0 1 {:.1f},{:.1f} Z\"><title>{}: {:.1f} %</title></path>\n",
            k, share, CENTER, CENTER, CENTER + r * std::sin(a0), CENTER - r * std::cos(a0), r, r,
            CENTER + r * std::sin(a1), CENTER - r * std::cos(a1), COMPASS[k], 100 * share);
    }
    // Rings at quarters of the largest sector, each labelled with its share.
    for (int ring = 1; ring <= 4; ++ring) {
        const double r = RADIUS * ring / 4.0;
        put(out, "<circle class=\"grid\" cx=\"{:.0f}\" cy=\"{:.0f}\" r=\"{:.1f}\"/>", CENTER, CENTER, r);
        // Without records the rings stay but have no percentages to show.
        if (rose.records == 0) continue;
        // 33.75°, the edge between NNE and NE.
        const double a = 3 * PI / 16;  // between the labelled points
        // If the largest sector holds 30 of 120 records, the outer ring reads 25.0 % and the
        // second 12.5 %.
        put(out, "<text class=\"ring\" x=\"{:.1f}\" y=\"{:.1f}\">{:.1f} %</text>\n", CENTER + r * std::sin(a) + 2,
            CENTER - r * std::cos(a), 100.0 * static_cast<double>(most) * ring / 4.0 / total);
    }
    // Every fourth point, N, E, S and W, set at 118 units, just outside the outer ring at 105.
    for (int k = 0; k < 16; k += 4) {
        const double a = k * 2 * PI / 16;
        put(out, "<text x=\"{:.1f}\" y=\"{:.1f}\" text-anchor=\"middle\">{}</text>", CENTER + 118 * std::sin(a),
            CENTER - 118 * std::cos(a) + 4, COMPASS[k]);
    }
    out += "</svg>\n";
    // The figure is still open here, so both ways out have to close it.
    if (rose.records == 0) {
        out += "<p>readings: 0; no data in this span</p></figure>\n";
        return;
    }
    // The percentages have the same total as the sectors, so together they make up 100 %.
    put(out, "<p>readings: {}; calm (below {:.0f} mph): {:.1f} %; no direction: {:.1f} %</p></figure>\n", rose.records,
        CALM_MPH, 100 * static_cast<double>(rose.calm) / total, 100 * static_cast<double>(rose.no_direction) / total);
}

void latest_table(Out& out, const ReportArchive& archive) {
    if (archive.rows.empty()) {
        put(out, "<p id=\"latest-none\">No reading in the last 24 hours; the latest is from {}.</p>\n",
            local_text(archive.latest, "%Y-%m-%d %H:%M:%S %Z"));
        return;
    }
    // The rows are sorted by time, so the last one is the latest.
    const ReportRow& latest = archive.rows.back();
    const std::string direction = latest.direction < 0
                                      ? std::string("not known")
                                      : fmt::format("{} ({})", COMPASS[latest.direction], latest.direction);
    double chill = 0.0;
    // The Fahrenheit value from the formula is turned back into Celsius, which temperature_text
    // expects. When the formula does not apply and it is not above 50 °F, the wind must have been
    // too weak, so the second test is enough to name the reason.
    const std::string chill_text = wind_chill_f(latest.fahrenheit, latest.mph, chill)
                                       ? temperature_text((chill - 32.0) / 1.8)
                                       : latest.fahrenheit > 50.0 ? "does not apply (above 50 °F)"
                                                                  : "does not apply (wind below 3 mph)";
    put(out, "<table id=\"latest\">\n<tr><th colspan=\"2\">Latest reading, {} ({})</th></tr>\n",
        local_text(latest.time, "%Y-%m-%d %H:%M:%S"), utc_time(latest.time));
    put(out, "<tr><td>Temperature</td><td id=\"latest-temperature\">{}</td></tr>\n", temperature_text(latest.celsius));
    put(out, "<tr><td>Wind chill</td><td id=\"latest-wind-chill\">{}</td></tr>\n", chill_text);
    put(out, "<tr><td>Wind direction</td><td id=\"latest-direction\">{}</td></tr>\n", direction);
    put(out, "<tr><td>Wind speed</td><td id=\"latest-wind\">{}</td></tr>\n", wind_text(latest.mph));
    // The coldest the wind made it feel over the day, where the formula applies.
    const ReportRow* coldest = nullptr;
    double coldest_chill = 0.0;
    for (const ReportRow& row : archive.rows) {
        // wind_chill_f fills `chill` before the comparison reads it, and && keeps that order. Of
        // equal values the earliest reading stays.
        if (wind_chill_f(row.fahrenheit, row.mph, chill) && (coldest == nullptr || chill < coldest_chill)) {
            coldest = &row;
            coldest_chill = chill;
        }
    }
    // Stays null when no reading of the day was both cold and windy enough.
    if (coldest == nullptr) {
        out += "<tr><td>Lowest wind chill, last 24 hours</td><td id=\"day-wind-chill\">none: it did not apply</td></tr>\n";
    } else {
        put(out, "<tr><td>Lowest wind chill, last 24 hours</td><td id=\"day-wind-chill\">{}<br><small "
                 "id=\"day-wind-chill-time\">{}</small></td></tr>\n",
            temperature_text((coldest_chill - 32.0) / 1.8), local_text(coldest->time, "%Y-%m-%d %H:%M:%S"));
    }
    out += "</table>\n";
}

// The merge of the days from `since` on.
ReadingSummary days_since(const std::vector<SummaryRow>& days, std::int64_t since) {
    // Stays at 0 readings when no day qualifies, which callers test for.
    ReadingSummary all;
    for (const SummaryRow& day : days) {
        // Days are taken whole, by their start, so `since` should be the start of a local day.
        if (day.start >= since) summary_merge(all, day.summary);
    }
    return all;
}

void extremes_table(Out& out, const ReportArchive& archive, std::int64_t end) {
    struct Period {
        const char* id;
        const char* name;
        std::int64_t since;
        const char* time_format;
    };
    // These are calendar periods: "Today" begins at local midnight, not 24 hours ago. The longer
    // the period, the more of the date its format shows. "All time" starts at the smallest
    // possible number, which lets each day through.
    const Period periods[] = {{"today", "Today", local_day_start(end), "%H:%M"},
                              {"week", "This week", local_week_start(end), "%a %d %b %H:%M"},
                              {"month", "This month", local_month_start(end), "%d %b %H:%M"},
                              {"year", "This year", local_year_start(end), "%Y-%m-%d %H:%M"},
                              {"all", "All time", std::numeric_limits<std::int64_t>::min(), "%Y-%m-%d %H:%M"}};
    out += "<h2>Highs and lows</h2>\n<div class=\"scroll\"><table id=\"extremes\">\n"
           "<tr><th></th><th>Lowest</th><th>Highest</th><th>Strongest gust</th><th>Mean temperature</th>"
           "<th>Mean wind</th></tr>\n";
    for (const Period& p : periods) {
        const ReadingSummary s = days_since(archive.days, p.since);
        put(out, "<tr><th>{}</th>", p.name);
        // Tested before anything else is read, since a summary without readings has no extremes or
        // means. The one cell spans the five value columns.
        if (s.readings == 0) {
            put(out, "<td id=\"{}-low\" colspan=\"5\">no readings</td></tr>\n", p.id);
            continue;
        }
        put(out, "<td id=\"{0}-low\">{1}<br><small id=\"{0}-low-time\">{2}</small></td>", p.id,
            temperature_text(s.celsius_min), local_text(s.celsius_min_time, p.time_format));
        put(out, "<td id=\"{0}-high\">{1}<br><small id=\"{0}-high-time\">{2}</small></td>", p.id,
            temperature_text(s.celsius_max), local_text(s.celsius_max_time, p.time_format));
        put(out, "<td id=\"{0}-gust\">{1}<br><small id=\"{0}-gust-time\">{2}</small></td>", p.id, wind_text(s.gust_mph),
            local_text(s.gust_time, p.time_format));
        put(out, "<td id=\"{}-mean\">{}</td><td id=\"{}-wind\">{}</td></tr>\n", p.id,
            temperature_text(summary_mean_celsius(s)), p.id, wind_text(summary_mean_mph(s)));
    }
    out += "</table></div>\n";
}

// One row per month or per year: the merge of its days.
void summary_table(Out& out, const ReportArchive& archive, bool by_year) {
    struct Group {
        std::string key;
        ReadingSummary summary;
        int days = 0;
    };
    std::vector<Group> groups;
    for (const SummaryRow& day : archive.days) {
        const std::string key = local_text(day.start, by_year ? "%Y" : "%Y-%m");
        // Comparing with the last group is enough because the days are sorted by start. Unsorted
        // days would give a month two rows, and two elements the same ids.
        if (groups.empty() || groups.back().key != key) groups.push_back({key, {}, 0});
        summary_merge(groups.back().summary, day.summary);
        ++groups.back().days;
    }
    const char* id = by_year ? "yearly" : "monthly";
    // The time of an extreme shows just what the row's key leaves out: the day in a month's row,
    // month and day in a year's row.
    const char* at = by_year ? "%m-%d" : "%d";
    put(out, "<h2>{} summary</h2>\n<div class=\"scroll\"><table id=\"{}\">\n", by_year ? "Yearly" : "Monthly", id);
    put(out, "<tr><th>{}</th><th>Mean °C</th><th>Lowest °C</th><th>Highest °C</th><th>Mean wind mph</th>"
             "<th>Gust mph</th><th>Direction</th><th>Days</th></tr>\n", by_year ? "Year" : "Month");
    // The newest first, as a reader looks for it.
    for (auto g = groups.rbegin(); g != groups.rend(); ++g) {
        const ReadingSummary& s = g->summary;
        double degrees = 0.0;
        const std::string direction = summary_mean_direction(s, degrees)
                                          ? fmt::format("{} ({:.0f}°)", compass_of(degrees), degrees)
                                          : std::string("none");
        const std::string key = g->key;
        // The key makes the ids unique across both tables, as in "2026-03-low" and "2026-low". The
        // last column counts days that have a summary, not calendar days.
        put(out, "<tr><th>{0}</th><td id=\"{0}-mean\">{1:.1f}</td><td id=\"{0}-low\">{2:.1f} <small>({3})</small></td>"
                 "<td id=\"{0}-high\">{4:.1f} <small>({5})</small></td><td id=\"{0}-wind\">{6:.1f}</td>"
                 "<td id=\"{0}-gust\">{7:.1f} <small>({8})</small></td><td id=\"{0}-direction\">{9}</td>"
                 "<td id=\"{0}-days\">{10}</td></tr>\n",
            key, summary_mean_celsius(s), s.celsius_min, local_text(s.celsius_min_time, at), s.celsius_max,
            local_text(s.celsius_max_time, at), summary_mean_mph(s), s.gust_mph, local_text(s.gust_time, at),
            direction, g->days);
    }
    out += "</table></div>\n";
}

// The rules hang on class names and ids written by the functions above, so both have to change
// together. Polylines need fill:none, as SVG would otherwise fill the area they enclose. The rules
// for ids beginning with "wind" are more specific and so override the temperature's colour for
// "mean".
constexpr const char* STYLE =
    "body{font-family:sans-serif;margin:0 auto;padding:0 .6em;max-width:60em;color:#222;line-height:1.35}"
    "h2{font-size:1.15em;margin:1.4em 0 .3em}h3{margin:1em 0 .2em;font-size:.95em}"
    ".since{font-weight:normal;color:#a04000}"
    "svg{display:block;width:100%;height:auto}svg.chart{max-width:760px}"
    "svg text{font-size:15px;fill:#444}svg text.ring{font-size:10px;fill:#777}"
    ".grid{stroke:#ddd;stroke-width:1;fill:none}"
    ".frame{fill:none;stroke:#999}"
    ".series polyline{fill:none;stroke-width:1.4}"
    ".band{fill:#f5c6c0;stroke:none}"
    ".series.mean polyline{stroke:#c0392b}.series.min polyline,.series.max polyline{stroke:#e6a39c;stroke-width:.6}"
    "svg[id^=wind] .series.mean polyline{stroke:#2471a3}svg[id^=wind] .series.gust polyline{stroke:#a9cce3}"
    ".series circle{fill:#555}.series.direction circle{fill:#1b4f72}"
    ".sector{fill:#5dade2;stroke:#1b4f72;stroke-width:.5}"
    ".roses{display:flex;flex-wrap:wrap;gap:1em}figure{margin:0;flex:1 1 16em;max-width:22em}"
    ".scroll{overflow-x:auto;max-width:100%}"
    "table{border-collapse:collapse;margin:.6em 0}td,th{border:1px solid #ccc;padding:.2em .45em;text-align:left}"
    "small{color:#666}@media (max-width:480px){table{font-size:.85em}}";

// What the skipped rows were, or nothing when every row could be true.
void skipped(Out& out, const ReportArchive& archive) {
    const std::size_t total = archive.skipped_total();
    if (total == 0) return;
    // In the order of the Impossible enum, whose value is the index. The limits are spelled out in
    // the texts, so a change to the constants in report_data.h has to be repeated here.
    static constexpr const char* REASONS[IMPOSSIBLE_KINDS] = {
        "a time missing, before 2026 or in the future", "a temperature outside -55 to 125 °C (or °F not matching it)",
        "a wind direction other than 0 to 15 or none", "a wind speed outside 0 to 254 mph",
        "a summary that its readings cannot have made"};
    put(out, "<p id=\"skipped\">{} {} skipped as impossible:", total, total == 1 ? "row" : "rows");
    // A space before the first reason, then "; " between the rest; reasons with no rows are left
    // out.
    const char* separator = " ";
    for (int k = 0; k < IMPOSSIBLE_KINDS; ++k) {
        if (archive.skipped[k] == 0) continue;
        put(out, "{}{} with {}", separator, archive.skipped[k], REASONS[k]);
        separator = "; ";
    }
    out += ".</p>\n";
}

}  // namespace

// Fahrenheit and mph in, Fahrenheit out. The limits themselves still count: exactly 50 °F and
// exactly 3 mph give a value. On false `chill` is left as it was. At 30 °F and 10 mph the result
// is about 21.2 °F.
bool wind_chill_f(double fahrenheit, double mph, double& chill) {
    if (fahrenheit > 50.0 || mph < 3.0) return false;
    const double v = std::pow(mph, 0.16);
    chill = 35.74 + 0.6215 * fahrenheit - 35.75 * v + 0.4275 * fahrenheit * v;
    return true;
}

// A failed read comes first, because counts from an archive that was not read to its end say
// little. The error texts begin with their verb, as in "cannot be read", and so complete the
// sentence. Meant for an archive without data.
std::string report_no_data_reason(const ReportArchive& archive) {
    if (!archive.error.empty()) return "the archive " + archive.error;
    if (archive.skipped_total() != 0) return "the archive holds no records that can be true";
    return "the archive holds no records yet";
}

std::string report_page(const std::string& archive_name, const ReportArchive& archive) {
    Out out;
    // Spares the string repeated growth; a longer page still fits, since it grows as needed.
    out.reserve(512 * 1024);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
           "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n";
    out += "<title>Weather report: " + escaped(archive_name) + "</title>\n";
    out += std::string("<style>") + STYLE + "</style>\n</head>\n<body>\n";
    out += "<h1>Weather report</h1>\n<p>Archive <code>" + escaped(archive_name) + "</code>";
    // Also taken after a failed read that left nothing to show. The page is closed here and
    // returned complete; past this point there is at least one reading or one day.
    if (!archive.has_data()) {
        out += "</p>\n<p id=\"no-data\">There is no data to show: " + escaped(report_no_data_reason(archive)) + ".</p>\n";
        skipped(out, archive);
        out += "</body>\n</html>\n";
        return out;
    }
    out += archive.station.empty() ? std::string(", station of unknown ROM number")
                                   : ", station " + escaped(archive.station);
    if (archive.other_stations != 0) put(out, " ({} other stations in it are not shown)", archive.other_stations);
    put(out, "; readings of the last 24 hours: {}; days with data: {}; times are local ({}).</p>\n", archive.rows.size(),
        archive.days.size(), local_text(archive.now, "%Z"));
    put(out, "<p id=\"made\">Made for {}.</p>\n", local_text(archive.now, "%Y-%m-%d %H:%M:%S"));
    if (archive.schema == 1) {
        out += "<p id=\"version-1\">This archive is of version 1 (readings only): weather_station brings it to "
               "version 2 at its next start. Until then its summaries are worked out here from the readings.</p>\n";
    }
    skipped(out, archive);

    // Worked out once and passed on, so the table of extremes, the charts and the roses all end at
    // the same moment.
    const std::int64_t end = report_end(archive);
    latest_table(out, archive);
    extremes_table(out, archive, end);
    for (const ChartSpan& span : CHART_SPANS) {
        // The buckets are merged once per span and shared by its three charts, which therefore
        // have the same time axis.
        const ChartData data = chart_data(archive, span, end);
        put(out, "<h2 id=\"span-{}\">The {}</h2>\n", span.name, span.title);
        chart(out, span, data, Kind::temperature);
        chart(out, span, data, Kind::wind);
        chart(out, span, data, Kind::direction);
    }
    out += "<h2>Wind roses</h2>\n<div class=\"roses\">\n";
    wind_rose(out, "rose-day", "Last 24 hours, of the readings", rose_of_readings(archive.rows, end - DAY_SECONDS));
    // Whole minutes are named as minutes, other lengths in seconds: 900 gives "15-minute", 90
    // gives "90-second".
    wind_rose(out, "rose-month",
              archive.interval_length % 60 == 0
                  ? fmt::format("Last 30 days, of each {}-minute interval's mean direction", archive.interval_length / 60)
                  : fmt::format("Last 30 days, of each {}-second interval's mean direction", archive.interval_length),
              rose_of_intervals(archive.intervals, end - 30 * DAY_SECONDS));
    out += "</div>\n";
    summary_table(out, archive, false);
    summary_table(out, archive, true);
    put(out, "<p id=\"wind-chill-formula\">Wind chill: {}.</p>\n", WIND_CHILL_FORMULA);
    out += "</body>\n</html>\n";
    return out;
}

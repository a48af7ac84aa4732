// Writing the report page: HTML text, the charts' SVG, the wind rose and the table.

#include "apps/report/report_page.h"

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <ctime>
#include <limits>

namespace {

constexpr double MS_PER_MPH = 0.44704;  // exact, by the definition of the mile
constexpr double CHART_WIDTH = 760;
constexpr double CHART_HEIGHT = 220;
constexpr double PLOT_LEFT = 56;
constexpr double PLOT_RIGHT = 704;
constexpr double PLOT_TOP = 12;
constexpr double PLOT_BOTTOM = 190;
constexpr long MAX_GRID_LINES = 20;  // nice_step aims at 5; the rounding of the ends adds a few
constexpr const char* COMPASS[16] = {"N",  "NNE", "NE", "ENE", "E",  "ESE", "SE", "SSE",
                                     "S",  "SSW", "SW", "WSW", "W",  "WNW", "NW", "NNW"};

void append(std::string& out, const char* format, ...) __attribute__((format(printf, 2, 3)));
void append(std::string& out, const char* format, ...) {
    char buffer[512];
    va_list args;
    va_start(args, format);
    const int n = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    if (n > 0) out.append(buffer, std::min(static_cast<std::size_t>(n), sizeof buffer - 1));
}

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

std::string local_time(std::int64_t t, const char* format) {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

std::string utc_time(std::int64_t t) {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm utc{};
    gmtime_r(&when, &utc);
    char text[32];
    std::strftime(text, sizeof text, "%Y-%m-%d %H:%M:%S UTC", &utc);
    return text;
}

// A step of 1, 2 or 5 times a power of ten that gives about `ticks` divisions.
double nice_step(double range, int ticks) {
    const double rough = range / ticks;
    const double power = std::pow(10.0, std::floor(std::log10(rough)));
    for (double m : {1.0, 2.0, 5.0}) {
        if (m * power >= rough) return m * power;
    }
    return 10.0 * power;
}

struct Scale {
    std::int64_t t0, t1;
    double v0, v1;
    double x(std::int64_t t) const {
        return PLOT_LEFT + (PLOT_RIGHT - PLOT_LEFT) * static_cast<double>(t - t0) / static_cast<double>(t1 - t0);
    }
    double y(double v) const { return PLOT_BOTTOM - (PLOT_BOTTOM - PLOT_TOP) * (v - v0) / (v1 - v0); }
};

struct Unit {
    const char* left;               // "°C"
    const char* right;              // "°F"
    double (*convert)(double);      // left to right
};
double to_fahrenheit(double c) { return c * 1.8 + 32.0; }
double to_ms(double mph) { return mph * MS_PER_MPH; }

void chart(std::string& out, const std::string& id, const char* title, const Span& span,
           const std::vector<Series>& series, const Unit& unit, std::int64_t end, bool from_zero) {
    double lowest = std::numeric_limits<double>::max();
    double highest = std::numeric_limits<double>::lowest();
    for (const Series& s : series) {
        for (const Segment& segment : s.segments) {
            for (const SeriesPoint& p : segment) {
                lowest = std::min(lowest, p.value);
                highest = std::max(highest, p.value);
            }
        }
    }
    // A span without records gets a scale of its own and says so; no extremes are made up.
    const bool empty = lowest > highest;
    if (empty) {
        lowest = 0.0;
        highest = 10.0;
    }
    // The scale may start at zero; data-min stays the lowest value drawn.
    const double scale_low = from_zero ? std::min(lowest, 0.0) : lowest;
    const double step = nice_step(std::max(highest - scale_low, 1.0), 5);
    Scale scale{end - span.seconds, end, std::floor(scale_low / step) * step, std::ceil(highest / step) * step};
    if (scale.v1 <= scale.v0) scale.v1 = scale.v0 + step;

    append(out, "<h3>%s, %s</h3>\n", title, span.title);
    append(out, "<svg id=\"%s\" class=\"chart\" viewBox=\"0 0 %.0f %.0f\" width=\"%.0f\" height=\"%.0f\" role=\"img\"",
           id.c_str(), CHART_WIDTH, CHART_HEIGHT, CHART_WIDTH, CHART_HEIGHT);
    if (!empty) append(out, " data-min=\"%.4f\" data-max=\"%.4f\"", lowest, highest);
    // The value scale: v0 is drawn at y0, v1 at y1, so a reader can take values back.
    append(out, " data-v0=\"%.4f\" data-y0=\"%.1f\" data-v1=\"%.4f\" data-y1=\"%.1f\">\n", scale.v0, PLOT_BOTTOM,
           scale.v1, PLOT_TOP);
    // Value grid: the left unit's ticks, the right unit's value at the same heights. The
    // lines are counted, not stepped to, so rounding can never keep the loop going.
    const long lines = std::clamp(std::lround((scale.v1 - scale.v0) / step), 1L, MAX_GRID_LINES);
    for (long i = 0; i <= lines; ++i) {
        const double v = scale.v0 + static_cast<double>(i) * step;
        const double y = scale.y(v);
        append(out, "<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", PLOT_LEFT, y,
               PLOT_RIGHT, y);
        append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"end\">%g %s</text>", PLOT_LEFT - 4, y + 4, v,
               unit.left);
        append(out, "<text x=\"%.1f\" y=\"%.1f\">%.1f %s</text>\n", PLOT_RIGHT + 4, y + 4, unit.convert(v),
               unit.right);
    }
    // Time grid: hours for a day, days for longer spans, in local time.
    const std::int64_t tick = span.seconds <= DAY_SECONDS ? 3 * 3600 : (span.seconds <= 7 * DAY_SECONDS ? DAY_SECONDS : 5 * DAY_SECONDS);
    std::tm local{};
    const std::time_t first = static_cast<std::time_t>(scale.t0);
    localtime_r(&first, &local);
    local.tm_min = 0;
    local.tm_sec = 0;
    if (tick >= DAY_SECONDS) local.tm_hour = 0;
    local.tm_isdst = -1;
    const std::time_t rounded = std::mktime(&local);
    const std::int64_t first_tick = rounded == static_cast<std::time_t>(-1) ? scale.t0 : static_cast<std::int64_t>(rounded);
    const std::int64_t ticks = span.seconds / tick + 2;  // the rounding down may add one
    for (std::int64_t i = 0; i < ticks; ++i) {
        const std::int64_t t = first_tick + i * tick;
        if (t < scale.t0 || t > scale.t1) continue;
        const double x = scale.x(t);
        append(out, "<line class=\"grid\" x1=\"%.1f\" y1=\"%.1f\" x2=\"%.1f\" y2=\"%.1f\"/>", x, PLOT_TOP, x,
               PLOT_BOTTOM);
        append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>\n", x, PLOT_BOTTOM + 16,
               local_time(t, tick < DAY_SECONDS ? "%H:%M" : "%d %b").c_str());
    }
    if (empty) {
        append(out, "<text class=\"empty\" x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">no records in this span</text>\n",
               (PLOT_LEFT + PLOT_RIGHT) / 2, (PLOT_TOP + PLOT_BOTTOM) / 2);
    }
    for (const Series& s : series) {
        append(out, "<g class=\"series %s\" data-series=\"%s\" data-points=\"%zu\">", s.name.c_str(),
               s.name.c_str(), s.points());
        for (const Segment& segment : s.segments) {
            if (segment.size() == 1) {
                // A lone record between gaps: a dot, since a line needs two points.
                append(out, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"1.5\"/>", scale.x(segment[0].time),
                       scale.y(segment[0].value));
            }
            out += "<polyline points=\"";
            for (const SeriesPoint& p : segment) append(out, "%.1f,%.1f ", scale.x(p.time), scale.y(p.value));
            if (!segment.empty()) out.pop_back();
            out += "\"/>";
        }
        out += "</g>\n";
    }
    append(out, "<rect class=\"frame\" x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\"/>\n", PLOT_LEFT,
           PLOT_TOP, PLOT_RIGHT - PLOT_LEFT, PLOT_BOTTOM - PLOT_TOP);
    out += "</svg>\n";
}

void wind_rose(std::string& out, const std::string& id, const char* title, const WindRose& rose) {
    constexpr double CENTER = 130;
    constexpr double RADIUS = 110;
    constexpr double PI = 3.14159265358979323846;
    const double total = static_cast<double>(std::max<std::size_t>(rose.records, 1));
    std::size_t most = 1;
    for (std::size_t n : rose.sector) most = std::max(most, n);
    append(out, "<figure><figcaption>%s</figcaption>\n", title);
    append(out,
           "<svg id=\"%s\" class=\"rose\" viewBox=\"0 0 260 260\" width=\"260\" height=\"260\" role=\"img\""
           " data-records=\"%zu\" data-calm=\"%zu\" data-no-direction=\"%zu\">\n",
           id.c_str(), rose.records, rose.calm, rose.no_direction);
    for (double r : {0.25, 0.5, 0.75, 1.0}) {
        append(out, "<circle class=\"grid\" cx=\"%.0f\" cy=\"%.0f\" r=\"%.1f\"/>", CENTER, CENTER, RADIUS * r);
    }
    for (int k = 0; k < 16; ++k) {
        // Sector k is centred on k sixteenths of a turn clockwise from north.
        const double share = static_cast<double>(rose.sector[k]) / total;
        const double r = RADIUS * static_cast<double>(rose.sector[k]) / static_cast<double>(most);
        const double a0 = (k - 0.5) * 2 * PI / 16;
        const double a1 = (k + 0.5) * 2 * PI / 16;
        append(out,
               "<path class=\"sector\" data-direction=\"%d\" data-share=\"%.4f\" d=\"M%.0f,%.0f L%.1f,%.1f "
               "A%.1f,%.1f 0 0 1 %.1f,%.1f Z\"><title>%s: %.1f %%</title></path>\n",
               k, share, CENTER, CENTER, CENTER + r * std::sin(a0), CENTER - r * std::cos(a0), r, r,
               CENTER + r * std::sin(a1), CENTER - r * std::cos(a1), COMPASS[k], 100 * share);
    }
    for (int k = 0; k < 16; k += 4) {
        const double a = k * 2 * PI / 16;
        append(out, "<text x=\"%.1f\" y=\"%.1f\" text-anchor=\"middle\">%s</text>", CENTER + 122 * std::sin(a),
               CENTER - 122 * std::cos(a) + 4, COMPASS[k]);
    }
    out += "</svg>\n";
    if (rose.records == 0) {
        out += "<p>records: 0; no records in this span</p></figure>\n";
        return;
    }
    append(out, "<p>records: %zu; calm (below %.0f mph): %.1f %%; no direction: %.1f %%</p></figure>\n",
           rose.records, CALM_MPH, 100 * static_cast<double>(rose.calm) / total,
           100 * static_cast<double>(rose.no_direction) / total);
}

std::string temperature_text(const ReportRow& r) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f °C / %.1f °F", r.celsius, r.fahrenheit);
    return text;
}

std::string wind_text(const ReportRow& r) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f mph / %.1f m/s", r.mph, r.mph * MS_PER_MPH);
    return text;
}

void table(std::string& out, const DayExtremes& day) {
    const ReportRow& latest = day.latest;
    const std::string direction =
        latest.direction < 0 ? std::string("not known")
                             : std::string(COMPASS[latest.direction]) + " (" + std::to_string(latest.direction) + ")";
    append(out, "<table id=\"summary\">\n<tr><th colspan=\"3\">Latest record, %s (%s)</th></tr>\n",
           local_time(latest.time, "%Y-%m-%d %H:%M:%S").c_str(), utc_time(latest.time).c_str());
    append(out, "<tr><td>Temperature</td><td id=\"latest-temperature\" colspan=\"2\">%s</td></tr>\n",
           temperature_text(latest).c_str());
    append(out, "<tr><td>Wind direction</td><td id=\"latest-direction\" colspan=\"2\">%s</td></tr>\n",
           direction.c_str());
    append(out, "<tr><td>Wind speed</td><td id=\"latest-wind\" colspan=\"2\">%s</td></tr>\n",
           wind_text(latest).c_str());
    append(out, "<tr><th colspan=\"3\">Extremes of %s</th></tr>\n",
           local_time(day.day_start, "%Y-%m-%d").c_str());
    append(out, "<tr><td>Lowest temperature</td><td id=\"day-low\">%s</td><td>%s</td></tr>\n",
           temperature_text(day.coldest).c_str(), local_time(day.coldest.time, "%H:%M:%S").c_str());
    append(out, "<tr><td>Highest temperature</td><td id=\"day-high\">%s</td><td>%s</td></tr>\n",
           temperature_text(day.warmest).c_str(), local_time(day.warmest.time, "%H:%M:%S").c_str());
    append(out, "<tr><td>Strongest wind</td><td id=\"day-wind\">%s</td><td>%s</td></tr>\n</table>\n",
           wind_text(day.windiest).c_str(), local_time(day.windiest.time, "%H:%M:%S").c_str());
}

constexpr const char* STYLE =
    "body{font-family:sans-serif;margin:1.5em;color:#222}"
    "h3{margin:1.2em 0 .2em;font-size:1em}"
    "svg text{font-size:11px;fill:#444}"
    ".grid{stroke:#ddd;stroke-width:1;fill:none}"
    ".frame{fill:none;stroke:#999}"
    ".series polyline{fill:none;stroke-width:1.2}"
    ".series.records polyline,.series.mean polyline{stroke:#c0392b}"
    ".series.min polyline,.series.max polyline{stroke:#e6a39c;stroke-width:.8}"
    "#wind-24h .series polyline,#wind-7d .series.mean polyline,#wind-30d .series.mean polyline{stroke:#2471a3}"
    "#wind-7d .series.min polyline,#wind-7d .series.max polyline,"
    "#wind-30d .series.min polyline,#wind-30d .series.max polyline{stroke:#a9cce3}"
    ".series circle{fill:#555}"
    ".sector{fill:#5dade2;stroke:#1b4f72;stroke-width:.5}"
    ".roses{display:flex;gap:2em}figure{margin:0}"
    "table{border-collapse:collapse;margin:1em 0}td,th{border:1px solid #ccc;padding:.25em .6em;text-align:left}";

// What the skipped rows were, or nothing when every row could be true.
void skipped(std::string& out, const ReportArchive& archive) {
    const std::size_t total = archive.skipped_total();
    if (total == 0) return;
    static constexpr const char* REASONS[IMPOSSIBLE_KINDS] = {
        "a time missing, before 2026 or in the future", "a temperature outside -55 to 125 °C (or °F not matching it)",
        "a wind direction other than 0 to 15 or none", "a wind speed outside 0 to 254 mph"};
    append(out, "<p id=\"skipped\">%zu %s skipped as impossible:", total, total == 1 ? "row" : "rows");
    const char* separator = " ";
    for (int k = 0; k < IMPOSSIBLE_KINDS; ++k) {
        if (archive.skipped[k] == 0) continue;
        append(out, "%s%zu with %s", separator, archive.skipped[k], REASONS[k]);
        separator = "; ";
    }
    out += ".</p>\n";
}

}  // namespace

std::string report_no_data_reason(const ReportArchive& archive) {
    if (!archive.error.empty()) return "the archive " + archive.error;
    if (archive.has_station) {
        return "the archive holds no records of the last " + std::to_string(REPORT_DAYS) +
               " days that can be true; the latest is from " + local_time(archive.latest, "%Y-%m-%d %H:%M:%S %Z");
    }
    if (archive.skipped_total() != 0) return "the archive holds no records that can be true";
    return "the archive holds no records yet";
}

std::string report_page(const std::string& archive_name, const ReportArchive& archive) {
    std::string out;
    out.reserve(256 * 1024);
    out += "<!DOCTYPE html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n";
    // Texts of any length go in whole, not through append's buffer.
    out += "<title>Weather report: " + escaped(archive_name) + "</title>\n";
    out += std::string("<style>") + STYLE + "</style>\n</head>\n<body>\n";
    out += "<h1>Weather report</h1>\n<p>Archive <code>" + escaped(archive_name) + "</code>";
    if (archive.rows.empty()) {
        out += "</p>\n<p id=\"no-data\">There is no data to show: " + escaped(report_no_data_reason(archive)) + ".</p>\n";
        skipped(out, archive);
        out += "</body>\n</html>\n";
        return out;
    }
    out += archive.station.empty() ? std::string(", station of unknown ROM number")
                                   : ", station " + escaped(archive.station);
    if (archive.other_stations != 0) append(out, " (%zu other stations in it are not shown)", archive.other_stations);
    append(out, "; records of the last %d days: %zu; times are local (%s).</p>\n", REPORT_DAYS,
           archive.rows.size(), local_time(archive.now, "%Z").c_str());
    append(out, "<p id=\"made\">Made for %s.</p>\n", local_time(archive.now, "%Y-%m-%d %H:%M:%S").c_str());
    skipped(out, archive);

    table(out, report_day(archive.rows));
    const std::int64_t end = report_end(archive);
    out += "<div class=\"roses\">\n";
    wind_rose(out, "rose-24h", "Wind rose, last 24 hours", report_wind_rose(archive.rows, end - DAY_SECONDS));
    wind_rose(out, "rose-30d", "Wind rose, last 30 days",
              report_wind_rose(archive.rows, end - REPORT_DAYS * DAY_SECONDS));
    out += "</div>\n";
    const Unit celsius{"°C", "°F", to_fahrenheit};
    const Unit mph{"mph", "m/s", to_ms};
    for (const Span& span : REPORT_SPANS) {
        chart(out, std::string("temperature-") + span.name, "Temperature", span,
              report_series(archive.rows, span, Quantity::celsius, end), celsius, end, false);
        chart(out, std::string("wind-") + span.name, "Wind speed", span,
              report_series(archive.rows, span, Quantity::mph, end), mph, end, true);
    }
    out += "</body>\n</html>\n";
    return out;
}

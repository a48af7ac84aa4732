// weather_report as a process: the page of a generated archive, loaded in headless
// Chromium, carries the charts' points, gaps and extremes, the wind rose's shares and
// the day's table, with no console error and nothing fetched; an empty, missing or
// foreign archive gives a message and a page that says there is no data.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "support/process.h"

namespace {

using namespace std::chrono_literals;
using test_support::bin_path;
using test_support::exited_with;
using test_support::file_text;
using test_support::Process;
using test_support::ProcessOptions;
using test_support::TempDir;

// 2026-12-25 18:00:00 UTC: the latest record; the tests run in UTC.
constexpr long long END = 1798221600;
constexpr int MINUTES = 2 * 24 * 60;  // two days of one record a minute
constexpr int GAP_FIRST = 300;        // the station off from 6 to 5 hours before the end
constexpr int GAP_LAST = 359;

struct Row {
    long long time;
    double celsius;
    int direction;  // -1: not known
    double mph;
};

// Record k minutes before the end, with spikes that make the extremes of the day.
std::vector<Row> generated_rows() {
    std::vector<Row> rows;
    rows.push_back({END - 20 * 86400, 12.0, 3, 5.0});  // a lone record 20 days back
    for (int k = MINUTES - 1; k >= 0; --k) {
        if (k >= GAP_FIRST && k <= GAP_LAST) continue;
        Row row{END - 60LL * k, 10.0 + (k % 20) * 0.25, k % 50 == 0 ? -1 : k % 16, (k % 30) * 0.5};
        if (k == 100) row.celsius = 31.5;
        if (k == 200) row.celsius = -4.5;
        if (k == 150) row.mph = 40.0;
        rows.push_back(row);
    }
    return rows;
}

std::string make_archive(const TempDir& dir, const std::vector<Row>& rows) {
    std::string text;
    for (const Row& r : rows) {
        text += std::to_string(r.time) + " " + std::to_string(r.celsius) + " " + std::to_string(r.direction) +
                " " + std::to_string(r.mph) + "\n";
    }
    const std::string archive = dir.path() + "/weather.db";
    Process maker(bin_path("make_weather_archive"), {archive, "--rows"}, ProcessOptions{"", text, false});
    const auto status = maker.wait_exit(30s);
    EXPECT_TRUE(status.has_value() && *status == exited_with(0)) << maker.err();
    return archive;
}

struct ReportRun {
    std::string out, err;
    std::optional<test_support::ExitStatus> status;
};

ReportRun run_report(const std::vector<std::string>& args) {
    setenv("TZ", "UTC", 1);
    Process report(bin_path("weather_report"), args);
    ReportRun run;
    run.status = report.wait_exit(30s);
    run.out = report.out();
    run.err = report.err();
    return run;
}

// Reads the report back as the browser built it: a page beside it loads it in a frame
// and writes what its SVG elements hold into its own DOM, which Chromium dumps.
constexpr const char* CHECK_PAGE = R"(<!DOCTYPE html>
<html><body><iframe id="report" src="index.html"></iframe><pre id="result"></pre>
<script>
document.getElementById('report').addEventListener('load', () => {
  const d = document.getElementById('report').contentDocument;
  const lines = [];
  for (const svg of d.querySelectorAll('svg.chart')) {
    const v0 = +svg.dataset.v0, y0 = +svg.dataset.y0, v1 = +svg.dataset.v1, y1 = +svg.dataset.y1;
    const value = y => v0 + (y - y0) * (v1 - v0) / (y1 - y0);
    for (const g of svg.querySelectorAll('g.series')) {
      let points = 0, segments = 0, low = Infinity, high = -Infinity;
      for (const line of g.querySelectorAll('polyline')) {
        ++segments;
        for (let i = 0; i < line.points.numberOfItems; ++i) {
          const v = value(line.points.getItem(i).y);
          ++points; low = Math.min(low, v); high = Math.max(high, v);
        }
      }
      lines.push(`${svg.id}/${g.dataset.series} ${points} ${segments} ${low} ${high}`);
    }
  }
  for (const rose of d.querySelectorAll('svg.rose')) {
    const counts = [...rose.querySelectorAll('path.sector')].map(p => p.dataset.share);
    lines.push(`${rose.id} records=${rose.dataset.records} calm=${rose.dataset.calm} none=${rose.dataset.noDirection} shares=${counts.join(',')}`);
  }
  for (const id of ['latest-temperature', 'latest-direction', 'latest-wind', 'day-low', 'day-high', 'day-wind']) {
    lines.push(`${id}=${d.getElementById(id).textContent}`);
  }
  lines.push(`fetched=${d.querySelectorAll('[src],[href],script,link,img,iframe').length}`);
  document.getElementById('result').textContent = lines.join('\n');
});
</script></body></html>
)";

struct Browser {
    std::string dom;
    std::string log;
};

Browser load_in_chromium(const TempDir& profile, const std::string& page, const std::string& extra) {
    std::vector<std::string> args = {"--headless", "--disable-gpu", "--user-data-dir=" + profile.path(),
                                     "--allow-file-access-from-files", "--enable-logging=stderr", "--v=0"};
    // Chromium's sandbox refuses to start as root.
    if (geteuid() == 0) args.push_back("--no-sandbox");
    args.push_back(extra);
    args.push_back("file://" + page);
    Process browser("/usr/bin/chromium", args);
    const auto status = browser.wait_exit(60s);
    EXPECT_TRUE(status.has_value() && *status == exited_with(0)) << browser.err();
    return {browser.out(), browser.err()};
}

// The console lines Chromium logged for the report page itself.
std::vector<std::string> console_lines_of(const std::string& log, const std::string& page) {
    std::vector<std::string> lines;
    std::istringstream in(log);
    for (std::string line; std::getline(in, line);) {
        if (line.find(":CONSOLE") != std::string::npos && line.find(page) != std::string::npos) {
            lines.push_back(line);
        }
    }
    return lines;
}

// The lines the check page wrote, by their first word.
std::map<std::string, std::string> result_lines(const std::string& dom) {
    std::map<std::string, std::string> found;
    const std::string open = "<pre id=\"result\">";
    const auto start = dom.find(open);
    const auto end = dom.find("</pre>", start);
    if (start == std::string::npos || end == std::string::npos) return found;
    std::istringstream in(dom.substr(start + open.size(), end - start - open.size()));
    for (std::string line; std::getline(in, line);) {
        const auto cut = line.find_first_of(" =");
        if (cut != std::string::npos) found[line.substr(0, cut)] = line.substr(cut + 1);
    }
    return found;
}

// What the browser holds for one series: its points and segments, and the lowest and
// highest value drawn (read back through the chart's scale).
struct Drawn {
    int points = -1;
    int segments = -1;
    double low = 0.0;
    double high = 0.0;
};

Drawn drawn(const std::map<std::string, std::string>& result, const std::string& series) {
    Drawn d;
    const auto it = result.find(series);
    if (it != result.end()) std::sscanf(it->second.c_str(), "%d %d %lf %lf", &d.points, &d.segments, &d.low, &d.high);
    return d;
}

// Coordinates are drawn to 0.1 px; on these charts that is well below 0.05 of a unit.
constexpr double DRAWN_TOLERANCE = 0.05;

TEST(WeatherReport, PageInChromiumShowsTheArchive) {
    TempDir dir;
    const auto rows = generated_rows();
    const std::string archive = make_archive(dir, rows);
    const std::string out_dir = dir.path() + "/report";
    std::filesystem::create_directory(out_dir);
    const auto run = run_report({archive, "-o", out_dir});
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, exited_with(0)) << run.err;
    EXPECT_EQ(run.err, "");

    std::ofstream(out_dir + "/check.html") << CHECK_PAGE;
    TempDir profile;
    const Browser check = load_in_chromium(profile, out_dir + "/check.html", "--dump-dom");
    const std::string page = out_dir + "/index.html";
    EXPECT_EQ(console_lines_of(check.log, "index.html"), std::vector<std::string>{}) << check.log;
    const auto result = result_lines(check.dom);
    ASSERT_FALSE(result.empty()) << check.dom << check.log;

    // Every record of the last day drawn, the hour off a gap; the longer spans in
    // 15-minute and hourly buckets, an empty bucket a gap, the lone old record a third
    // segment of the 30 days.
    struct Expected {
        const char* series;
        int points, segments;
        double low, high;  // NAN: not checked
    };
    const int day_points = 24 * 60 - (GAP_LAST - GAP_FIRST + 1);
    const int week_buckets = MINUTES / 15 - 4;
    const int month_buckets = MINUTES / 60 - 1 + 1;
    const Expected expected[] = {
        {"temperature-24h/records", day_points, 2, -4.5, 31.5},
        {"temperature-7d/min", week_buckets, 2, -4.5, NAN},
        {"temperature-7d/mean", week_buckets, 2, NAN, NAN},
        {"temperature-7d/max", week_buckets, 2, NAN, 31.5},
        {"temperature-30d/min", month_buckets, 3, -4.5, NAN},
        {"temperature-30d/max", month_buckets, 3, NAN, 31.5},
        {"wind-24h/records", day_points, 2, 0.0, 40.0},
        {"wind-7d/max", week_buckets, 2, NAN, 40.0},
        {"wind-30d/max", month_buckets, 3, NAN, 40.0},
    };
    for (const Expected& e : expected) {
        const Drawn d = drawn(result, e.series);
        EXPECT_EQ(d.points, e.points) << e.series;
        EXPECT_EQ(d.segments, e.segments) << e.series;
        if (!std::isnan(e.low)) {
            EXPECT_NEAR(d.low, e.low, DRAWN_TOLERANCE) << e.series;
        }
        if (!std::isnan(e.high)) {
            EXPECT_NEAR(d.high, e.high, DRAWN_TOLERANCE) << e.series;
        }
    }

    // The wind rose of the last day, counted here from the rows themselves.
    std::size_t records = 0, calm = 0, none = 0, sector[16] = {};
    for (const Row& r : rows) {
        if (r.time <= END - 86400) continue;
        ++records;
        if (r.mph < 1.0) {
            ++calm;
        } else if (r.direction < 0) {
            ++none;
        } else {
            ++sector[r.direction];
        }
    }
    std::string shares;
    for (std::size_t n : sector) {
        char share[16];
        std::snprintf(share, sizeof share, "%.4f", static_cast<double>(n) / static_cast<double>(records));
        shares += (shares.empty() ? "" : ",") + std::string(share);
    }
    EXPECT_EQ(result.at("rose-24h"), "records=" + std::to_string(records) + " calm=" + std::to_string(calm) +
                                         " none=" + std::to_string(none) + " shares=" + shares);

    // The latest record (k = 0: 10 °C, direction not known, calm) and the day's extremes.
    EXPECT_EQ(result.at("latest-temperature"), "10.0 °C / 50.0 °F");
    EXPECT_EQ(result.at("latest-direction"), "not known");
    EXPECT_EQ(result.at("latest-wind"), "0.0 mph / 0.0 m/s");
    EXPECT_EQ(result.at("day-high"), "31.5 °C / 88.7 °F");
    EXPECT_EQ(result.at("day-low"), "-4.5 °C / 23.9 °F");
    EXPECT_EQ(result.at("day-wind"), "40.0 mph / 17.9 m/s");
    EXPECT_EQ(result.at("fetched"), "0");

    // The page itself renders to a screenshot without a console line.
    const Browser shot = load_in_chromium(profile, page, "--screenshot=" + dir.path() + "/shot.png");
    EXPECT_EQ(console_lines_of(shot.log, "index.html"), std::vector<std::string>{}) << shot.log;
    EXPECT_GT(std::filesystem::file_size(dir.path() + "/shot.png"), 10000u);
}

TEST(WeatherReport, NoDataIsSaidOnThePageAndOnStandardError) {
    struct Case {
        const char* name;
        std::function<std::string(const TempDir&)> archive;
        int status;
        const char* message;  // on standard error and in the page
    };
    const Case cases[] = {
        {"missing", [](const TempDir& d) { return d.path() + "/none.db"; }, 1, "cannot be opened"},
        {"not a database", [](const TempDir& d) { return d.write("notes.db", "just some text, long enough\n"); },
         1, "cannot be read"},
        {"empty archive", [](const TempDir& d) { return make_archive(d, {}); }, 0, "holds no records yet"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string archive = c.archive(dir);
        const auto run = run_report({"-o", dir.path(), archive});
        ASSERT_TRUE(run.status.has_value()) << c.name;
        EXPECT_EQ(*run.status, exited_with(c.status)) << c.name;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
        const std::string page = file_text(dir.path() + "/index.html");
        EXPECT_NE(page.find("<p id=\"no-data\">There is no data to show"), std::string::npos) << c.name << page;
        EXPECT_EQ(page.find("<svg"), std::string::npos) << c.name;
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none.db")) << c.name;
    }
}

TEST(WeatherReport, ReadsWhileAWriterHoldsItsTransaction) {
    TempDir dir;
    const std::string archive = make_archive(dir, {{END, 20.0, 4, 10.0}});
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(archive.c_str(), &writer), SQLITE_OK);
    ASSERT_EQ(sqlite3_exec(writer,
                           "BEGIN IMMEDIATE; INSERT INTO record (station_id, time_utc, unix_time,"
                           " temperature_c, temperature_f, direction, wind_mph)"
                           " VALUES (1, 'x', 1798221660, 30.0, 86.0, 5, 20.0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Into a folder that the report makes.
    const std::string out_dir = dir.path() + "/www/weather";
    const auto run = run_report({"-o", out_dir, archive});
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, exited_with(0)) << run.err;
    // What was committed, not what is under way.
    const std::string page = file_text(out_dir + "/index.html");
    EXPECT_NE(page.find("<td id=\"latest-temperature\" colspan=\"2\">20.0 °C / 68.0 °F</td>"), std::string::npos)
        << page;
    EXPECT_NE(page.find("records of the last 30 days: 1;"), std::string::npos);
}

TEST(WeatherReport, UsageErrors) {
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"a.db", "b.db"}, {"-o"}, {"--bogus", "a.db"}}) {
        const auto run = run_report(args);
        ASSERT_TRUE(run.status.has_value());
        EXPECT_EQ(*run.status, exited_with(1)) << args.size();
        EXPECT_NE(run.err.find("Usage: weather_report"), std::string::npos) << run.err;
    }
}

}  // namespace

// weather_report as a process: the page of a generated archive, loaded in headless
// Chromium at a phone's width, carries the charts' buckets, gaps and extremes, the wind
// rose's shares and the latest reading, fits the screen, and fetches nothing; an empty
// archive gives a page that says so, one that cannot be read leaves the old page.

#include <gtest/gtest.h>

#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <regex>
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
// The minute-by-minute rows run from 18:01 on 23 December to 18:00 on the 25th. With the lone
// record of 5 December they fall on four UTC dates, matching the 4 points expected of the all-time
// charts. Changing this or the gap changes the expected numbers of the first test.
constexpr int MINUTES = 2 * 24 * 60;  // two days of one record a minute
// Both ends are left out: k = 300 is 13:00 and k = 359 is 12:01, so 60 records are missing. The
// neighbours that remain are the readings at 12:00 and 13:01.
constexpr int GAP_FIRST = 300;        // the station off from 6 to 5 hours before the end
constexpr int GAP_LAST = 359;

// One reading as a test wants it in the archive. The same rows are later read again to work out
// what the page must show, so a row serves both as input and as expected result.
struct Row {
    long long time;
    double celsius;
    int direction;  // -1: not known
    double mph;
};

// Record k minutes before the end, with spikes that make the extremes of the day.
std::vector<Row> generated_rows() {
    // Rows go in oldest first: one lone record, then 2,880 minutes less the 60 of the gap, 2,821
    // in all.
    std::vector<Row> rows;
    rows.push_back({END - 20 * 86400, 12.0, 3, 5.0});  // a lone record 20 days back
    for (int k = MINUTES - 1; k >= 0; --k) {
        if (k >= GAP_FIRST && k <= GAP_LAST) continue;
        // The pattern stays within 10.0 to 14.75 °C and 0 to 14.5 mph, so the three spikes below
        // stand out as the extremes. The periods 20, 50, 16 and 30 differ, which mixes directions,
        // unknown directions and calm readings. For example k = 100 gives 10.0 °C, no direction
        // and 5.0 mph before its spike.
        Row row{END - 60LL * k, 10.0 + (k % 20) * 0.25, k % 50 == 0 ? -1 : k % 16, (k % 30) * 0.5};
        // The spikes lie at 16:20, 14:40 and 15:30 on the 25th. That is within the last 24 hours
        // and also after midnight UTC, so the same three values are the extremes of the day charts
        // and of today's table.
        if (k == 100) row.celsius = 31.5;
        if (k == 200) row.celsius = -4.5;
        if (k == 150) row.mph = 40.0;
        rows.push_back(row);
    }
    return rows;
}

// Writes the rows as text, one "time celsius direction mph" line per record, and has the
// make_weather_archive program turn them into weather.db in the test's folder. An empty list of
// rows gives an archive without records. Returns the path of the archive even if the maker failed;
// the failure is then already recorded.
std::string make_archive(const TempDir& dir, const std::vector<Row>& rows) {
    std::string text;
    for (const Row& r : rows) {
        // std::to_string prints six decimals, so the values used here, such as 10.25, reach the
        // maker without loss. A direction of -1 is written as it is.
        text += std::to_string(r.time) + " " + std::to_string(r.celsius) + " " + std::to_string(r.direction) +
                " " + std::to_string(r.mph) + "\n";
    }
    const std::string archive = dir.path() + "/weather.db";
    Process maker(bin_path("make_weather_archive"), {archive, "--rows"}, ProcessOptions{"", text, false});
    const auto status = maker.wait_exit(30s);
    // EXPECT and not ASSERT, because an ASSERT macro returns without a value and so does not
    // compile in a function that returns one.
    EXPECT_TRUE(status.has_value() && *status == exited_with(0)) << maker.err();
    return archive;
}

// What one run left behind. The status is empty when the process did not end within its time
// limit, so tests assert has_value() before they dereference it.
struct ReportRun {
    std::string out, err;
    std::optional<test_support::ExitStatus> status;
};

// Runs a program to its end and collects both streams. It leaves the environment alone, so a
// caller that goes round run_report must set TZ itself beforehand.
ReportRun run_program(const std::string& path, const std::vector<std::string>& args) {
    // Bounded: a report that loops on its data fails here instead of hanging the suite.
    Process report(path, args);
    // The streams are read after the wait, so that they hold what the process wrote up to its
    // exit.
    ReportRun run;
    run.status = report.wait_exit(30s);
    run.out = report.out();
    run.err = report.err();
    return run;
}

// The page is made for END unless the arguments say otherwise; the report (and the
// archive maker after it) keeps the time zone given.
ReportRun run_report(std::vector<std::string> args, bool at_end = true, const char* tz = "UTC") {
    // This changes the test process itself, and the zone stays set after the call. Later calls of
    // local_format in the same test therefore use the zone the report ran in. A test that needs
    // another zone has to pass it here too, or the default puts UTC back.
    setenv("TZ", tz, 1);
    // localtime_r need not look at TZ again by itself, so the change has to be made known to the C
    // library before times are formatted in this process.
    tzset();
    // The arguments are taken by value, so the option goes into a copy and not into the caller's
    // list. Tests of the arguments themselves pass false to have exactly their own list reach the
    // program.
    if (at_end) args.insert(args.begin(), "--now=" + std::to_string(END));
    return run_program(bin_path("weather_report"), args);
}

// Reads the report back as the browser built it: a page beside it loads it in a frame
// and writes what its SVG elements hold into its own DOM, which Chromium dumps.
constexpr const char* CHECK_PAGE = R"(<!DOCTYPE html>
<html><body style="margin:0"><iframe id="report" src="index.html" style="width:390px;height:844px;border:0"></iframe>
<pre id="result"></pre>
<script>
document.getElementById('report').addEventListener('load', () => {
  const d = document.getElementById('report').contentDocument;
  const lines = [];
  for (const svg of d.querySelectorAll('svg.chart')) {
    const v0 = +svg.dataset.v0, y0 = +svg.dataset.y0, v1 = +svg.dataset.v1, y1 = +svg.dataset.y1;
    const value = y => v0 + (y - y0) * (v1 - v0) / (y1 - y0);
    for (const g of svg.querySelectorAll('g.series')) {
      let points = 0, segments = 0, low = Infinity, high = -Infinity;
      const take = y => { const v = value(y); ++points; low = Math.min(low, v); high = Math.max(high, v); };
      for (const line of g.querySelectorAll('polyline')) {
        ++segments;
        for (let i = 0; i < line.points.numberOfItems; ++i) take(line.points.getItem(i).y);
      }
      // Lone buckets: a dot, besides a polyline of one point on a line series.
      for (const dot of g.querySelectorAll('circle')) {
        if (g.querySelector('polyline') === null) { ++segments; take(dot.cy.baseVal.value); }
      }
      lines.push(`${svg.id}/${g.dataset.series} ${points} ${segments} ${low} ${high}`);
    }
  }
  for (const rose of d.querySelectorAll('svg.rose')) {
    const counts = [...rose.querySelectorAll('path.sector')].map(p => p.dataset.share);
    const rings = [...rose.querySelectorAll('text.ring')].length;
    lines.push(`${rose.id} records=${rose.dataset.records} calm=${rose.dataset.calm} none=${rose.dataset.noDirection} rings=${rings} shares=${counts.join(',')}`);
  }
  for (const id of ['latest-temperature', 'latest-direction', 'latest-wind', 'today-low', 'today-high', 'today-gust']) {
    lines.push(`${id}=${d.getElementById(id).firstChild.textContent}`);
  }
  lines.push(`fetched=${d.querySelectorAll('[src],[href],script,link,img,iframe').length}`);
  // At a phone's width nothing sticks out sideways.
  lines.push(`scroll-width=${d.documentElement.scrollWidth}`);
  document.getElementById('result').textContent = lines.join('\n');
});
</script></body></html>
)";

// The two streams of one Chromium run: standard output, which holds the page's DOM when it was
// asked for with --dump-dom, and standard error, where the console lines are logged.
struct Browser {
    std::string dom;
    std::string log;
};

// Runs Chromium once on a local file and waits for it to end. The extra argument picks what the
// run is for: --dump-dom prints the DOM after the scripts have run, --screenshot writes a picture.
// The profile folder keeps the run apart from a user's own browser data.
Browser load_in_chromium(const TempDir& profile, const std::string& page, const std::string& extra) {
    // Chromium treats file pages as foreign to each other, so without
    // --allow-file-access-from-files the check page could not look into the frame that holds the
    // report. Logging to standard error is what makes console messages visible to
    // console_lines_of.
    std::vector<std::string> args = {"--headless", "--disable-gpu", "--user-data-dir=" + profile.path(),
                                     "--allow-file-access-from-files", "--enable-logging=stderr", "--v=0"};
    // Chromium's sandbox refuses to start as root, and as any user in a chroot or a
    // container without user namespaces ("No usable sandbox!"). The page is our own
    // local file, so it is shown without one.
    args.push_back("--no-sandbox");
    args.push_back(extra);
    args.push_back("file://" + page);
    Process browser("/usr/bin/chromium", args);
    // The limit is twice that of the other programs, as a browser takes longer to start. A browser
    // that hangs or fails is recorded here and the caller still gets its streams.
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
    // No result element gives an empty map. So does an element left empty because the check page's
    // load handler did not run to its end, and the caller's check for an empty map catches both.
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
    // The counts start at -1, which no drawn series can have. A series missing from the page thus
    // fails the comparison of its points and segments instead of passing as empty.
    int points = -1;
    int segments = -1;
    double low = 0.0;
    double high = 0.0;
};

// Looks a series up under "chart/series" and reads the four numbers in the order in which the
// check page wrote them: points, segments, low, high. If the name is not found the defaults stay.
Drawn drawn(const std::map<std::string, std::string>& result, const std::string& series) {
    Drawn d;
    const auto it = result.find(series);
    if (it != result.end()) std::sscanf(it->second.c_str(), "%d %d %lf %lf", &d.points, &d.segments, &d.low, &d.high);
    return d;
}

// Coordinates are drawn to 0.1 px; on these charts that is well below 0.05 of a unit.
constexpr double DRAWN_TOLERANCE = 0.05;

TEST(WeatherReport, PageInChromiumShowsTheArchive) {
    // The archive, the report folder and later the screenshot share this folder. The browser
    // profile gets one of its own.
    TempDir dir;
    const auto rows = generated_rows();
    const std::string archive = make_archive(dir, rows);
    const std::string out_dir = dir.path() + "/report";
    std::filesystem::create_directory(out_dir);
    // Here the archive comes before -o, while other tests put it last, so both orders are covered.
    const auto run = run_report({archive, "-o", out_dir});
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, exited_with(0)) << run.err;
    EXPECT_EQ(run.err, "");

    // The check page has to lie beside index.html, because its frame loads the report by a
    // relative address. The temporary stream is closed at the end of the statement, so the file is
    // complete before Chromium opens it.
    std::ofstream(out_dir + "/check.html") << CHECK_PAGE;
    TempDir profile;
    const Browser check = load_in_chromium(profile, out_dir + "/check.html", "--dump-dom");
    const std::string page = out_dir + "/index.html";
    EXPECT_EQ(console_lines_of(check.log, "index.html"), std::vector<std::string>{}) << check.log;
    const auto result = result_lines(check.dom);
    // The lookups with at() further down throw on a missing key, so it is better to stop here and
    // show the DOM and the log when nothing came back.
    ASSERT_FALSE(result.empty()) << check.dom << check.log;

    // The last day in 5-minute buckets of readings, the hour off a gap; the week and
    // month in buckets of the archive's 5-minute intervals (the month's 2 hours long,
    // which the gap does not empty), the lone old reading a segment of its own in the
    // month; all time in days.
    struct Expected {
        // The key as drawn() expects it: the id of the chart, a slash, and the series within it.
        const char* series;
        // A point count of -1 means that the exact number is left open and more than 20 are asked
        // for.
        int points, segments;
        double low, high;  // NAN: not checked
    };
    // The 289 5-minute buckets that 24 hours of readings from 18:01 to 18:00 touch, less
    // the 11 that the gap from 12:01 to 13:00 leaves empty.
    const int day_points = 24 * 12 + 1 - 11;
    // Two segments have different causes. In the day and week charts the hour off splits the line;
    // in the month and all-time charts the second segment is the lone reading of 20 days back.
    const Expected expected[] = {
        {"temperature-day/min", day_points, 2, -4.5, NAN},
        {"temperature-day/max", day_points, 2, NAN, 31.5},
        {"wind-day/gust", day_points, 2, NAN, 40.0},
        {"temperature-week/min", -1, 2, -4.5, NAN},
        {"temperature-week/max", -1, 2, NAN, 31.5},
        {"wind-week/gust", -1, 2, NAN, 40.0},
        {"temperature-month/min", -1, 2, -4.5, NAN},
        {"temperature-all/max", 4, 2, NAN, 31.5},
        {"wind-all/gust", 4, 2, NAN, 40.0},
    };
    for (const Expected& e : expected) {
        const Drawn d = drawn(result, e.series);
        if (e.points >= 0) {
            EXPECT_EQ(d.points, e.points) << e.series;
        } else {
            EXPECT_GT(d.points, 20) << e.series;
        }
        EXPECT_EQ(d.segments, e.segments) << e.series;
        // NAN compares unequal even to itself, so the unchecked bounds have to be told apart with
        // isnan.
        if (!std::isnan(e.low)) {
            EXPECT_NEAR(d.low, e.low, DRAWN_TOLERANCE) << e.series;
        }
        if (!std::isnan(e.high)) {
            EXPECT_NEAR(d.high, e.high, DRAWN_TOLERANCE) << e.series;
        }
    }
    // No chart draws anything near the 2,000 readings of the day.
    for (const auto& [series, text] : result) {
        // Names with a slash are the chart series. The other keys, such as rose-day or fetched,
        // have no points to count.
        if (series.find('/') != std::string::npos) {
            EXPECT_LE(drawn(result, series).points, 300) << series;
        }
    }

    // The wind rose of the last day, counted here from the rows themselves.
    std::size_t records = 0, calm = 0, none = 0, sector[16] = {};
    for (const Row& r : rows) {
        // The window is open at its start and closed at its end. A reading exactly 24 hours old is
        // out and one at END is in, which is 1,440 minutes less the 60 of the gap.
        if (r.time <= END - 86400) continue;
        ++records;
        // Calm is tested before the missing direction, so a reading that is both counts once, as
        // calm. The latest reading, k = 0, is such a one. Swapping the branches would move 8
        // readings from calm to none.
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
        // The divisor is the number of records with the calm ones and those without a direction
        // included. The sector shares therefore add up to about 0.92 here and not to 1. Four
        // decimals are compared as text with what the page holds.
        std::snprintf(share, sizeof share, "%.4f", static_cast<double>(n) / static_cast<double>(records));
        shares += (shares.empty() ? "" : ",") + std::string(share);
    }
    EXPECT_EQ(result.at("rose-day"), "records=" + std::to_string(records) + " calm=" + std::to_string(calm) +
                                         " none=" + std::to_string(none) + " rings=4 shares=" + shares);

    // The latest reading (k = 0: 10 °C, direction not known, calm) and the day's extremes.
    EXPECT_EQ(result.at("latest-temperature"), "10.0 °C / 50.0 °F");
    EXPECT_EQ(result.at("latest-direction"), "not known");
    EXPECT_EQ(result.at("latest-wind"), "0.0 mph / 0.0 m/s");
    EXPECT_EQ(result.at("today-high"), "31.5 °C / 88.7 °F");
    EXPECT_EQ(result.at("today-low"), "-4.5 °C / 23.9 °F");
    EXPECT_EQ(result.at("today-gust"), "40.0 mph / 17.9 m/s");
    EXPECT_EQ(result.at("fetched"), "0");
    // atoi gives 0 for text that is no number, which the lower bound then turns down. The upper
    // bound is the width of the frame in the check page.
    const int scroll_width = std::atoi(result.at("scroll-width").c_str());
    EXPECT_GT(scroll_width, 300);
    EXPECT_LE(scroll_width, 390);

    // The page itself renders to a screenshot without a console line.
    const Browser shot = load_in_chromium(profile, page, "--screenshot=" + dir.path() + "/shot.png");
    EXPECT_EQ(console_lines_of(shot.log, "index.html"), std::vector<std::string>{}) << shot.log;
    // A missing file makes file_size throw and so fails the test. The lower bound tells a drawn
    // page from a picture that is nearly blank.
    EXPECT_GT(std::filesystem::file_size(dir.path() + "/shot.png"), 10000u);
}

TEST(WeatherReport, AnArchiveThatCannotBeReadLeavesTheOldPage) {
    // Each case makes its own archive path from a fresh folder, so the function is called inside
    // the loop. All three runs must fail in the same way: exit status 1, the reason, and the old
    // page untouched.
    struct Case {
        const char* name;
        std::function<std::string(const TempDir&)> archive;
        const char* message;  // on standard error
    };
    const Case cases[] = {
        {"missing", [](const TempDir& d) { return d.path() + "/none.db"; }, "cannot be opened"},
        {"not a database", [](const TempDir& d) { return d.write("notes.db", "just some text, long enough\n"); },
         "cannot be read"},
        {"another schema", [](const TempDir& d) {
             // A proper archive is made first and then only its version number is raised, so the
             // version is the one thing the report can object to.
             const std::string path = make_archive(d, {});
             sqlite3* db = nullptr;
             sqlite3_open(path.c_str(), &db);
             sqlite3_exec(db, "PRAGMA user_version = 3", nullptr, nullptr, nullptr);
             sqlite3_close(db);
             return path;
         }, "has schema version 3, this program reads versions 1 and 2"},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string archive = c.archive(dir);
        // The page lies in the folder the report is told to write to, which is where a careless
        // write would replace or shorten it.
        const std::string old_page = dir.write("index.html", "the last good page\n");
        const auto run = run_report({"-o", dir.path(), archive});
        ASSERT_TRUE(run.status.has_value()) << c.name;
        EXPECT_EQ(*run.status, exited_with(1)) << c.name;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.name << ": " << run.err;
        EXPECT_NE(run.err.find("nothing written, the old page is kept"), std::string::npos) << c.name << ": " << run.err;
        EXPECT_EQ(file_text(old_page), "the last good page\n") << c.name;
        // Opening a missing database in SQLite's default mode creates an empty file. This makes
        // sure that the report does not leave one where the archive was expected.
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/none.db")) << c.name;
    }
}

TEST(WeatherReport, AnEmptyArchiveGetsAPageThatSaysSo) {
    TempDir dir;
    // An empty archive is not a failure: the status is 0, the old page may be replaced, and the
    // remark on standard error comes beside a complete page without charts.
    const auto run = run_report({"-o", dir.path(), make_archive(dir, {})});
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, exited_with(0)) << run.err;
    EXPECT_NE(run.err.find("holds no records yet"), std::string::npos) << run.err;
    const std::string page = file_text(dir.path() + "/index.html");
    EXPECT_NE(page.find("<p id=\"no-data\">There is no data to show: the archive holds no records yet."),
              std::string::npos) << page;
    EXPECT_EQ(page.find("<svg"), std::string::npos);
}

TEST(WeatherReport, ReadsWhileAWriterHoldsItsTransaction) {
    TempDir dir;
    // One committed record, at END itself. It is the only one the page may show.
    const std::string archive = make_archive(dir, {{END, 20.0, 4, 10.0}});
    sqlite3* writer = nullptr;
    ASSERT_EQ(sqlite3_open(archive.c_str(), &writer), SQLITE_OK);
    // BEGIN IMMEDIATE takes the write lock at once, and the inserted row stays uncommitted. It
    // lies 60 seconds after END with 30.0 °C, so a report that saw it would show another latest
    // temperature.
    ASSERT_EQ(sqlite3_exec(writer,
                           "BEGIN IMMEDIATE; INSERT INTO record (station_id, time_utc, unix_time,"
                           " temperature_c, temperature_f, direction, wind_mph)"
                           " VALUES (1, 'x', 1798221660, 30.0, 86.0, 5, 20.0)",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    // Into a folder that the report makes.
    const std::string out_dir = dir.path() + "/www/weather";
    const auto run = run_report({"-o", out_dir, archive});
    // The transaction is ended only after the report has finished, as the whole run has to take
    // place while it is open.
    sqlite3_exec(writer, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close(writer);
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, exited_with(0)) << run.err;
    // What was committed, not what is under way.
    const std::string page = file_text(out_dir + "/index.html");
    EXPECT_NE(page.find("<td id=\"latest-temperature\">20.0 °C / 68.0 °F</td>"), std::string::npos) << page;
    // The count is a second sign that the uncommitted row was left out.
    EXPECT_NE(page.find("readings of the last 24 hours: 1;"), std::string::npos);
}

TEST(WeatherReport, UsageErrors) {
    // In order: no archive, two archives, -o without its value, an option that does not exist,
    // --csv together with -o, and --span without --csv.
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{}, {"a.db", "b.db"}, {"-o"}, {"--bogus", "a.db"}, {"--csv", "a.csv", "-o", "d", "a.db"},
          {"--span", "week", "a.db"}}) {
        // The false keeps --now out of the list. With it the first case would no longer be a call
        // without arguments.
        const auto run = run_report(args, false);
        ASSERT_TRUE(run.status.has_value());
        EXPECT_EQ(*run.status, exited_with(1)) << args.size();
        EXPECT_NE(run.err.find("Usage: weather_report"), std::string::npos) << run.err;
    }
}

// Archives made here cell by cell, without the real schema's NOT NULL and CHECK
// constraints, as a damaged or hand-edited archive can be. Every column the report does
// not need is NULL.
std::string craft_archive(const TempDir& dir, const std::string& counter_rom, const std::vector<std::string>& records) {
    const std::string path = dir.path() + "/crafted.db";
    std::string sql =
        "CREATE TABLE station (id INTEGER PRIMARY KEY, method TEXT, counter_rom TEXT, temperature_rom TEXT,"
        " direction_rom TEXT, vane_roms TEXT, direction_offset INTEGER);"
        "CREATE TABLE record (id INTEGER PRIMARY KEY, station_id INTEGER, time_utc TEXT, unix_time INTEGER,"
        " temperature_c REAL, temperature_f REAL, direction INTEGER, wind_mph REAL);"
        "CREATE INDEX record_by_time ON record(unix_time); PRAGMA user_version = 1;"
        "INSERT INTO station (id, counter_rom) VALUES (1, " + counter_rom + ");";
    // Each string fills one VALUES list, so it must have six values in the order of these columns.
    // Record ids are given out in the order of the list.
    for (const std::string& values : records) {
        sql += "INSERT INTO record (station_id, unix_time, temperature_c, temperature_f, direction, wind_mph)"
               " VALUES (" + values + ");";
    }
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    char* error = nullptr;
    // The script runs statement by statement and stops at the first error. The message is
    // allocated by SQLite, so it goes back through sqlite3_free, which accepts the null left by a
    // run without errors.
    EXPECT_EQ(sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &error), SQLITE_OK) << (error ? error : "");
    sqlite3_free(error);
    sqlite3_close(db);
    return path;
}

// A record of station 1 as SQL values: time, °C, °F, direction, mph.
std::string cells(const std::string& time, const std::string& celsius, const std::string& fahrenheit,
                  const std::string& direction, const std::string& mph) {
    return "1, " + time + ", " + celsius + ", " + fahrenheit + ", " + direction + ", " + mph;
}
// The same for a true row. °F is worked out from °C, as the report skips rows where the two do not
// match, and a direction of -1 becomes NULL. {END - 60, 11.0, -1, 2.5} ends in "11.0000, 51.8000,
// NULL, 2.5000".
std::string cells(const Row& r) {
    char text[160];
    std::snprintf(text, sizeof text, "1, %lld, %.4f, %.4f, %s, %.4f", r.time, r.celsius, r.celsius * 1.8 + 32.0,
                  r.direction < 0 ? "NULL" : std::to_string(r.direction).c_str(), r.mph);
    return text;
}

// The page's own form of a temperature, for comparison as text: 31.5 gives "31.5 °C / 88.7 °F".
std::string temperature_text(double c) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f °C / %.1f °F", c, c * 1.8 + 32.0);
    return text;
}
// One mph is 0.44704 m/s, so 40.0 gives "40.0 mph / 17.9 m/s".
std::string wind_text(double mph) {
    char text[64];
    std::snprintf(text, sizeof text, "%.1f mph / %.1f m/s", mph, mph * 0.44704);
    return text;
}

// The text of the element with this id, up to its closing tag.
std::string element_text(const std::string& page, const std::string& id) {
    const auto at = page.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "(no " + id + ")";
    const auto start = page.find('>', at) + 1;
    return page.substr(start, page.find('<', start) - start);
}

// An attribute of the element with this id.
std::string attribute(const std::string& page, const std::string& id, const std::string& name) {
    const auto at = page.find("id=\"" + id + "\"");
    if (at == std::string::npos) return "(no " + id + ")";
    const auto end = page.find('>', at);
    const auto found = page.find(" " + name + "=\"", at);
    // Without the comparison with the end of the tag, the search would run on and return the same
    // attribute of a later element.
    if (found == std::string::npos || found > end) return "(no " + name + ")";
    // The 3 stands for the space, the equals sign and the opening quote that surround the name in
    // the search text.
    const auto start = found + name.size() + 3;
    return page.substr(start, page.find('"', start) - start);
}

// The data attributes of the charts hold four decimals, so 10 is compared as "10.0000".
std::string fixed4(double v) {
    char text[32];
    std::snprintf(text, sizeof text, "%.4f", v);
    return text;
}

// What the page must show of these true rows (all within the last day before END):
// the count, the latest reading, today's extremes, the 24-hour charts' extremes and
// the rose's counts, each worked out here from the rows.
void expect_page_of(const std::string& page, const std::vector<Row>& rows, const std::string& name) {
    SCOPED_TRACE(name);
    EXPECT_NE(page.find("readings of the last 24 hours: " + std::to_string(rows.size()) + ";"), std::string::npos);
    const Row* latest = &rows[0];
    const Row *coldest = latest, *warmest = latest, *windiest = latest;
    std::size_t calm = 0, none = 0;
    for (const Row& r : rows) {
        if (r.time > latest->time) latest = &r;
        if (r.celsius < coldest->celsius) coldest = &r;
        if (r.celsius > warmest->celsius) warmest = &r;
        if (r.mph > windiest->mph) windiest = &r;
        // The same order as in the rose test above: a calm reading is not looked at for its
        // direction.
        if (r.mph < 1.0) ++calm;
        else if (r.direction < 0) ++none;
    }
    // Sector numbers go clockwise from north in steps of 22.5 degrees, so 4 is E and 15 is NNW.
    static constexpr const char* COMPASS[16] = {"N", "NNE", "NE", "ENE", "E", "ESE", "SE", "SSE",
                                                "S", "SSW", "SW", "WSW", "W", "WNW", "NW", "NNW"};
    EXPECT_EQ(element_text(page, "latest-temperature"), temperature_text(latest->celsius));
    EXPECT_EQ(element_text(page, "latest-direction"),
              latest->direction < 0 ? std::string("not known")
                                    : std::string(COMPASS[latest->direction]) + " (" + std::to_string(latest->direction) + ")");
    EXPECT_EQ(element_text(page, "latest-wind"), wind_text(latest->mph));
    EXPECT_EQ(element_text(page, "today-low"), temperature_text(coldest->celsius));
    EXPECT_EQ(element_text(page, "today-high"), temperature_text(warmest->celsius));
    EXPECT_EQ(element_text(page, "today-gust"), wind_text(windiest->mph));
    EXPECT_EQ(attribute(page, "temperature-day", "data-min"), fixed4(coldest->celsius));
    EXPECT_EQ(attribute(page, "temperature-day", "data-max"), fixed4(warmest->celsius));
    EXPECT_EQ(attribute(page, "wind-day", "data-max"), fixed4(windiest->mph));
    EXPECT_EQ(attribute(page, "rose-day", "data-records"), std::to_string(rows.size()));
    EXPECT_EQ(attribute(page, "rose-day", "data-calm"), std::to_string(calm));
    EXPECT_EQ(attribute(page, "rose-day", "data-no-direction"), std::to_string(none));
    // Searched for in the whole page, to find a number printed as not-a-number or infinite. The
    // page's wording is bound by this too: a word such as "information" would fail the next check.
    EXPECT_EQ(page.find("nan"), std::string::npos);
    EXPECT_EQ(page.find("inf"), std::string::npos);
}

// Three true records of the last hour; a bad row is put between them, where it would
// change the extremes, the charts and the rose if it were taken.
const std::vector<Row> TRUE_ROWS = {{END - 3600, 10.0, 2, 4.0}, {END - 1800, 12.5, 6, 8.0}, {END - 60, 11.0, -1, 2.5}};
// 17:45, between the second true row at 17:30 and the third at 17:59. A bad row at this time lies
// inside each chart's span but is not the latest reading, so it could change the extremes and
// counts if it were accepted.
const std::string BAD_TIME = std::to_string(END - 900);

TEST(WeatherReport, RowsThatCannotBeTrueAreSkippedAndCounted) {
    struct Case {
        const char* name;
        // Written with cells(), which leaves the remaining values plausible. 12.0 and 53.6 are a
        // matching pair, so a row is refused for the one value under test.
        std::vector<std::string> bad;  // records beside the true ones
        std::size_t skipped;
        const char* reason;            // in the page's count of skipped rows
    };
    // These texts are compared in full with the page's paragraph, so a change of wording in the
    // report has to be made here as well.
    const std::string t = BAD_TIME;
    const char* TEMPERATURE = "with a temperature outside -55 to 125 °C (or °F not matching it)";
    const char* DIRECTION = "with a wind direction other than 0 to 15 or none";
    const char* WIND = "with a wind speed outside 0 to 254 mph";
    const char* TIME = "with a time missing, before 2026 or in the future";
    // SQLite reads 9e999 as infinity. 125.5 with 257.9 and 3e15 with 5.4e15 are pairs that do
    // match, so they can be refused for their range alone. 2^40 becomes 0 when cut to 32 bits,
    // which would pass for a north wind if the range were checked after the cut. The second of the
    // large times is 100 below the largest 64-bit integer, so adding two minutes to it would
    // overflow.
    const Case cases[] = {
        {"NULL temperature", {cells(t, "NULL", "NULL", "3", "5.0")}, 1, TEMPERATURE},
        {"NULL °F only", {cells(t, "12.0", "NULL", "3", "5.0")}, 1, TEMPERATURE},
        {"text temperature", {cells(t, "'warm'", "'warm'", "3", "5.0")}, 1, TEMPERATURE},
        {"infinite temperature", {cells(t, "9e999", "9e999", "3", "5.0"), cells(t, "-9e999", "-9e999", "3", "5.0")},
         2, TEMPERATURE},
        {"3e15 °C", {cells(t, "3e15", "5.4e15", "3", "5.0")}, 1, TEMPERATURE},
        {"above the sensor's range", {cells(t, "125.5", "257.9", "3", "5.0")}, 1, TEMPERATURE},
        {"below the sensor's range", {cells(t, "-55.5", "-67.9", "3", "5.0")}, 1, TEMPERATURE},
        {"°F not matching °C", {cells(t, "12.0", "60.0", "3", "5.0")}, 1, TEMPERATURE},
        {"direction 2^40", {cells(t, "12.0", "53.6", "1099511627776", "5.0")}, 1, DIRECTION},
        {"direction 16, -1, text, 3.5",
         {cells(t, "12.0", "53.6", "16", "5.0"), cells(t, "12.0", "53.6", "-1", "5.0"),
          cells(t, "12.0", "53.6", "'N'", "5.0"), cells(t, "12.0", "53.6", "3.5", "5.0")},
         4, DIRECTION},
        {"wind negative, huge, infinite, NULL",
         {cells(t, "12.0", "53.6", "3", "-1.0"), cells(t, "12.0", "53.6", "3", "1e6"),
          cells(t, "12.0", "53.6", "3", "9e999"), cells(t, "12.0", "53.6", "3", "NULL")},
         4, WIND},
        // A station clock once set 50 years ahead must not hide every true record.
        {"time 50 years ahead", {cells(std::to_string(END + 50LL * 31557600), "12.0", "53.6", "3", "5.0")}, 1, TIME},
        {"time 1e17 and 2^63-100",
         {cells("100000000000000000", "12.0", "53.6", "3", "5.0"),
          cells("9223372036854775707", "12.0", "53.6", "3", "5.0")},
         2, TIME},
        {"time NULL, text, fractional, before 2026",
         {cells("NULL", "12.0", "53.6", "3", "5.0"), cells("'yesterday'", "12.0", "53.6", "3", "5.0"),
          cells(std::to_string(END - 900) + ".5", "12.0", "53.6", "3", "5.0"),
          cells("1000000000", "12.0", "53.6", "3", "5.0")},
         4, TIME},
        // Within the skew a station clock may be ahead; 11 minutes is beyond it.
        {"time just beyond the skew", {cells(std::to_string(END + 660), "12.0", "53.6", "3", "5.0")}, 1, TIME},
        {"NULL station", {"NULL, " + t + ", 40.0, 104.0, 3, 50.0"}, 0, ""},
    };
    for (const Case& c : cases) {
        TempDir dir;
        std::vector<std::string> records;
        for (const Row& r : TRUE_ROWS) records.push_back(cells(r));
        // Puts the bad rows after the second true one, so that true rows have to be read both
        // before and after them.
        records.insert(records.begin() + 2, c.bad.begin(), c.bad.end());
        const std::string archive = craft_archive(dir, "'4600000005A0011D'", records);
        const auto run = run_report({"-o", dir.path(), archive});
        ASSERT_TRUE(run.status.has_value()) << c.name << ": did not end";
        EXPECT_EQ(*run.status, exited_with(0)) << c.name << ": " << run.err;
        const std::string page = file_text(dir.path() + "/index.html");
        // The true rows must give the same page whatever was put between them. This is the main
        // check of the test; the count of skipped rows comes on top.
        expect_page_of(page, TRUE_ROWS, c.name);
        // The row without a station belongs to no station's data and is left out without being
        // counted. Its 40.0 °C and 50.0 mph would show as extremes if it were taken.
        if (c.skipped == 0) {
            EXPECT_EQ(page.find("id=\"skipped\""), std::string::npos) << c.name;
            EXPECT_EQ(run.err, "") << c.name;
            continue;
        }
        // The page has "1 row" but "4 rows". The line on standard error, checked below, says
        // "rows" for one as well.
        const std::string count = std::to_string(c.skipped) + (c.skipped == 1 ? " row" : " rows");
        EXPECT_EQ(element_text(page, "skipped"),
                  count + " skipped as impossible: " + std::to_string(c.skipped) + " " + c.reason + ".")
            << c.name;
        EXPECT_NE(run.err.find(std::to_string(c.skipped) + " rows skipped as impossible"), std::string::npos)
            << c.name << ": " << run.err;
    }
}

TEST(WeatherReport, ArchivesWithNothingTrueToShow) {
    // One run per case, each with an archive that has records but none that can be true. The page
    // must say so and draw no chart, and the program still ends with status 0.
    struct Case {
        const char* name;
        const char* counter_rom;
        std::vector<std::string> records;
        const char* says;  // the page's no-data paragraph, after "There is no data to show: "
        const char* skipped;
    };
    const std::string t = BAD_TIME;
    // Near 3e15 neighbouring doubles are 0.5 apart, so a loop that steps along an axis by 0.1
    // stays where it is. The rows cover the last 200 minutes, and their °F values differ by 1 from
    // row to row.
    std::vector<std::string> constant;  // huge, nearly constant temperatures, once an endless grid
    for (int k = 0; k < 200; ++k) {
        constant.push_back(cells(std::to_string(END - 60 * k), "3e15", std::to_string(5.4e15 + k), "3", "5.0"));
    }
    const Case cases[] = {
        {"huge nearly constant temperatures", "'4600000005A0011D'", constant,
         "the archive holds no records that can be true.",
         "200 rows skipped as impossible: 200 with a temperature outside -55 to 125 °C (or °F not matching it)."},
        {"only times far ahead", "'4600000005A0011D'",
         {cells("100000000000000000", "12.0", "53.6", "3", "5.0"),
          cells("9223372036854775707", "12.0", "53.6", "3", "5.0")},
         "the archive holds no records that can be true.",
         "2 rows skipped as impossible: 2 with a time missing, before 2026 or in the future."},
    };
    for (const Case& c : cases) {
        TempDir dir;
        const std::string archive = craft_archive(dir, c.counter_rom, c.records);
        const auto run = run_report({"-o", dir.path(), archive});
        ASSERT_TRUE(run.status.has_value()) << c.name << ": did not end";
        EXPECT_EQ(*run.status, exited_with(0)) << c.name << ": " << run.err;
        const std::string page = file_text(dir.path() + "/index.html");
        EXPECT_EQ(element_text(page, "no-data"), std::string("There is no data to show: ") + c.says) << c.name;
        // A null text stands for a page without the paragraph, for which element_text answers "(no
        // skipped)".
        EXPECT_EQ(element_text(page, "skipped"), c.skipped ? c.skipped : "(no skipped)") << c.name;
        EXPECT_EQ(page.find("<svg"), std::string::npos) << c.name;
    }
}

TEST(WeatherReport, AReadingOlderThanADayIsStillShownInTheLongerSpans) {
    TempDir dir;
    // 40 days before END is 18:00 on 15 November, outside the day and month spans but inside the
    // year and all-time ones.
    const std::string archive =
        craft_archive(dir, "NULL", {cells(std::to_string(END - 40 * 86400), "12.0", "53.6", "3", "5.0")});
    const auto run = run_report({"-o", dir.path(), archive});
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, exited_with(0)) << run.err;
    const std::string page = file_text(dir.path() + "/index.html");
    EXPECT_EQ(element_text(page, "latest-none"),
              "No reading in the last 24 hours; the latest is from 2026-11-15 18:00:00 UTC.");
    EXPECT_EQ(element_text(page, "all-low"), temperature_text(12.0));
    // The monthly cell holds the value, a space and then the day in a small tag, so the text read
    // up to that tag ends in a space.
    EXPECT_EQ(element_text(page, "2026-11-low"), "12.0 ");
    EXPECT_EQ(attribute(page, "temperature-all", "data-min"), fixed4(12.0));
    // The answer names the attribute and not the element: the day chart is still on the page, but
    // has no lowest value as it has no readings.
    EXPECT_EQ(attribute(page, "temperature-day", "data-min"), "(no data-min)");
}

TEST(WeatherReport, NowIsTheClockNotTheNewestRow) {
    // The station's id may be missing; the page says so rather than crash.
    const long long now = static_cast<long long>(std::time(nullptr));
    // The older row is the colder one and calm, the newer one has a direction and 3.0 mph. Each of
    // the values checked below can thus be traced to one of the two.
    const std::vector<Row> rows = {{now - 7200, -3.0, 0, 0.5}, {now - 120, -2.5, 15, 3.0}};
    TempDir dir;
    std::vector<std::string> records = {cells(rows[0]), cells(rows[1])};
    // If the newest row decided what now is, this one would push the two true rows towards the
    // edge of the last 24 hours and become the latest reading.
    records.push_back(cells(std::to_string(now + 86400), "12.0", "53.6", "3", "5.0"));      // a day ahead
    records.push_back(cells(std::to_string(now - 40 * 86400), "30.0", "86.0", "3", "5.0"));  // out of the span
    const std::string archive = craft_archive(dir, "NULL", records);
    // No --now is given, and the zone falls back to UTC, which the comparison of days below
    // depends on.
    const auto run = run_report({"-o", dir.path(), archive}, false);
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, exited_with(0)) << run.err;
    const std::string page = file_text(dir.path() + "/index.html");
    EXPECT_NE(page.find(", station of unknown ROM number;"), std::string::npos);
    EXPECT_EQ(element_text(page, "skipped"),
              "1 row skipped as impossible: 1 with a time missing, before 2026 or in the future.");
    EXPECT_EQ(element_text(page, "latest-temperature"), temperature_text(rows[1].celsius));
    EXPECT_EQ(element_text(page, "latest-direction"), "NNW (15)");
    EXPECT_EQ(attribute(page, "temperature-day", "data-min"), fixed4(rows[0].celsius));
    EXPECT_EQ(attribute(page, "rose-day", "data-records"), "2");
    EXPECT_EQ(attribute(page, "rose-day", "data-calm"), "1");
    // Today is the (UTC) day of now: a row counts for it only when it is of that day.
    std::vector<double> today;
    for (const Row& r : rows) {
        // Dividing Unix seconds by 86400 numbers the UTC days. Shortly after midnight the rows of
        // two hours and of two minutes ago can still belong to yesterday, so the list may hold
        // two, one or no values depending on when the test runs.
        if (r.time / 86400 == now / 86400) today.push_back(r.celsius);
    }
    if (today.empty()) {
        EXPECT_EQ(element_text(page, "today-low"), "no readings");
    } else {
        EXPECT_EQ(element_text(page, "today-low"), temperature_text(*std::min_element(today.begin(), today.end())));
        EXPECT_EQ(element_text(page, "today-high"), temperature_text(*std::max_element(today.begin(), today.end())));
    }
}

TEST(WeatherReport, AnUnknownCsvSpanIsRefused) {
    TempDir dir;
    // The archive does not exist either. The message is about the span alone, so the arguments are
    // checked before the archive is opened.
    const auto run = run_report({"--csv", dir.path() + "/a.csv", "--span", "decade", dir.path() + "/none.db"}, false);
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, exited_with(1));
    // The whole of standard error is compared, so nothing may be printed besides this line.
    EXPECT_EQ(run.err, "weather_report: --span takes day, week, month, year or all, not \"decade\"\n");
    EXPECT_FALSE(std::filesystem::exists(dir.path() + "/a.csv"));
}

TEST(WeatherReport, BadNowIsRefused) {
    // Not a number; a number for a time in 2001; a number with a letter after it; and one too
    // large for 64 bits. A parser that stops at the first wrong character would accept the third.
    for (const char* now : {"--now=abc", "--now=1000000000", "--now=1798221600x", "--now=99999999999999999999"}) {
        TempDir dir;
        // The false matters here: a second, valid --now in front would blur which of the two was
        // judged.
        const auto run = run_report({now, "-o", dir.path(), dir.path() + "/none.db"}, false);
        ASSERT_TRUE(run.status.has_value());
        EXPECT_EQ(*run.status, exited_with(1)) << now;
        EXPECT_NE(run.err.find("--now takes Unix seconds"), std::string::npos) << now << ": " << run.err;
        EXPECT_FALSE(std::filesystem::exists(dir.path() + "/index.html")) << now;
    }
}

TEST(WeatherReport, PlantedLinksInTheOutputFolderAreNotFollowed) {
    TempDir dir;
    const std::string archive = craft_archive(dir, "'4600000005A0011D'", {cells(TRUE_ROWS[0])});
    // The file both links point to. Writing through either link would change its text.
    const std::string victim = dir.write("victim", "precious\n");
    const std::string out_dir = dir.path() + "/www";
    std::filesystem::create_directory(out_dir);
    // The old temporary name, and the page itself, as links to the victim.
    std::filesystem::create_symlink(victim, out_dir + "/index.html.tmp");
    // When a new file is renamed onto a link, the link itself is replaced and its target is left
    // alone. That is the result checked below: index.html is no longer a link and the victim has
    // its old text.
    std::filesystem::create_symlink(victim, out_dir + "/index.html");
    const auto run = run_report({"-o", out_dir, archive});
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, exited_with(0)) << run.err;
    EXPECT_TRUE(file_text(victim) == "precious\n") << "the victim was written";
    EXPECT_FALSE(std::filesystem::is_symlink(out_dir + "/index.html"));
    // The page must also be complete, so the links may not simply have stopped the report.
    expect_page_of(file_text(out_dir + "/index.html"), {TRUE_ROWS[0]}, "after the links");
    // Nothing else is left in the folder.
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(out_dir)) ++entries;
    // The two are the new page and the planted index.html.tmp link, which the report neither used
    // nor removed.
    EXPECT_EQ(entries, 2u);
    // A web server usually runs as another user, so the page has to be readable for others, even
    // if it was first written under a temporary name.
    EXPECT_EQ(std::filesystem::status(out_dir + "/index.html").permissions() & std::filesystem::perms::others_read,
              std::filesystem::perms::others_read);
}

TEST(WeatherReport, AFailedWriteLeavesTheOldPage) {
    TempDir dir;
    const std::string archive = craft_archive(dir, "'4600000005A0011D'", {cells(TRUE_ROWS[0])});
    const std::string old_page = dir.write("index.html", "the old page\n");
    // A file size limit below the page's size makes the write fail part way.
    setenv("TZ", "UTC", 1);
    // The limit is set in a shell that then becomes the report, so the test process itself is not
    // bound by it. Going over the limit normally kills a process with SIGXFSZ; an ignored signal
    // stays ignored across exec, so the write returns an error instead. The argument after the
    // script is the shell's $0, here the program, and the rest are its arguments.
    const auto run = run_program("/bin/sh", {"-c", "ulimit -f 1; trap '' XFSZ; exec \"$0\" \"$@\"",
                                             bin_path("weather_report"), "--now=" + std::to_string(END), "-o",
                                             dir.path(), archive});
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, exited_with(1));
    EXPECT_NE(run.err.find("weather_report: cannot write " + dir.path() + "/index.html: File too large"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(file_text(old_page), "the old page\n");
    std::size_t entries = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(dir.path())) ++entries;
    EXPECT_EQ(entries, 2u);  // the archive and the old page: no temporary left
}

// The ticks of one chart: the time and the label of each.
std::vector<std::pair<long long, std::string>> ticks_of(const std::string& page, const std::string& id) {
    std::vector<std::pair<long long, std::string>> ticks;
    const auto start = page.find("<svg id=\"" + id + "\"");
    if (start == std::string::npos) return ticks;
    // Only this chart's part of the page is searched, or the ticks of the charts after it would be
    // counted too. The regex iterators point into the string, so it has to stay alive for the
    // whole loop.
    const std::string svg = page.substr(start, page.find("</svg>", start) - start);
    // The class must come first and data-time directly after it; other attributes may follow. The
    // two groups are the time in Unix seconds and the label.
    const std::regex tick("<text class=\"tick\" data-time=\"(\\d+)\"[^>]*>([^<]*)</text>");
    for (auto it = std::sregex_iterator(svg.begin(), svg.end(), tick); it != std::sregex_iterator(); ++it) {
        ticks.emplace_back(std::stoll((*it)[1]), (*it)[2]);
    }
    return ticks;
}

// Formats in the zone last set with setenv and tzset in this process, so it agrees with the page
// as long as the report was run with the same TZ.
std::string local_format(long long t, const char* format) {
    const std::time_t when = static_cast<std::time_t>(t);
    std::tm local{};
    localtime_r(&when, &local);
    char text[64];
    std::strftime(text, sizeof text, format, &local);
    return text;
}

TEST(WeatherReport, DateTicksAreLocalMidnightsAcrossClockChanges) {
    // The last Sundays of October and of March 2026 lie within the week before these.
    struct Case {
        const char* name;
        long long now;
        const char* change_day;
    };
    const Case cases[] = {{"autumn", 1793188800, "25 Oct"}, {"spring", 1775044800, "29 Mar"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Set before the archive is made and not just by run_report, so that the maker works in
        // the same zone as the report.
        setenv("TZ", "Europe/Berlin", 1);
        tzset();
        std::vector<Row> rows;
        // A reading each half hour over 40 days, so that the week and month charts are filled from
        // edge to edge and reach across the change.
        for (long long t = c.now - 40 * 86400; t <= c.now; t += 1800) rows.push_back({t, 8.0, 4, 6.0});
        TempDir dir;
        const std::string archive = make_archive(dir, rows);
        const auto run = run_report({"--now=" + std::to_string(c.now), "-o", dir.path(), archive}, false, "Europe/Berlin");
        ASSERT_TRUE(run.status.has_value());
        ASSERT_EQ(*run.status, exited_with(0)) << run.err;
        const std::string page = file_text(dir.path() + "/index.html");
        for (const char* chart : {"temperature-week", "wind-week", "direction-month", "temperature-month"}) {
            const auto ticks = ticks_of(page, chart);
            EXPECT_GE(ticks.size(), 4u) << chart;
            std::map<std::string, int> seen;
            for (const auto& [time, label] : ticks) {
                // Steps of 86,400 seconds would fail here. From midnight on 25 October they lead
                // to 23:00 on the same day, which gives the label "25 Oct" twice, and from
                // midnight on 29 March to 01:00 on the 30th.
                EXPECT_EQ(local_format(time, "%H:%M:%S"), "00:00:00") << chart << " " << label;
                EXPECT_EQ(label, local_format(time, "%d %b")) << chart;
                EXPECT_EQ(++seen[label], 1) << chart << ": " << label << " twice";
            }
            // The month chart may leave out days between its ticks, so the day of the change and
            // the count of seven are asked of the week charts.
            if (std::string(chart).find("week") != std::string::npos) {
                EXPECT_EQ(seen[c.change_day], 1) << chart;
                EXPECT_EQ(ticks.size(), 7u) << chart;
            }
        }
    }
}

// A Unix user other than root, in the archive's group only (nobody, nogroup), as a
// report run from cron or the report timer reads the station's archive.
constexpr int OTHER_ID = 65534;

TEST(WeatherReport, AnotherUserInTheArchivesGroupReadsItRunningOrStopped) {
    // Changing owners with chown and starting a process as another user both take root, so the
    // test is skipped, not failed, where they are not possible.
    if (geteuid() != 0) GTEST_SKIP() << "running as another user takes root (setpriv) and these tests are not root";
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    // What the station left: its writer still open, or closed in one of the ways a
    // station can be stopped.
    struct Case {
        const char* name;
        const char* journal;  // the journal mode the archive is in
        bool keep_open;       // the station is running
        bool persist_wal;     // -wal and -shm stay after the close
        int status;
    };
    const Case cases[] = {
        {"station running", "WAL", true, false, 0},
        {"stopped, -wal and -shm kept", "WAL", false, true, 0},
        {"stopped, no -wal nor -shm", "WAL", false, false, 0},
        {"rollback journal", "DELETE", false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // The other user has to be able to pass through this folder to reach both the archive and
        // the output folder.
        std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
        const std::string station = dir.path() + "/station";
        const std::string www = dir.path() + "/www";
        std::filesystem::create_directory(station);
        std::filesystem::create_directory(www);
        const std::string archive = station + "/archive.db";
        std::string rows;
        for (const Row& r : TRUE_ROWS) {
            rows += std::to_string(r.time) + " " + std::to_string(r.celsius) + " " + std::to_string(r.direction) + " " +
                    std::to_string(r.mph) + "\n";
        }
        Process maker(bin_path("make_weather_archive"), {archive, "--rows"}, ProcessOptions{"", rows, false});
        ASSERT_TRUE(maker.wait_exit(30s).has_value());
        // The station's latest reading, written as the station writes it.
        sqlite3* writer = nullptr;
        ASSERT_EQ(sqlite3_open(archive.c_str(), &writer), SQLITE_OK);
        const std::string journal = std::string("PRAGMA journal_mode = ") + c.journal;
        ASSERT_EQ(sqlite3_exec(writer, journal.c_str(), nullptr, nullptr, nullptr), SQLITE_OK);
        int persist = c.persist_wal ? 1 : 0;
        // Set before the insert and the close, as it is the close that looks at it. With 0 the two
        // files are removed in the usual way.
        sqlite3_file_control(writer, "main", SQLITE_FCNTL_PERSIST_WAL, &persist);
        // Ten seconds before END, and so the latest reading. In the case of the running station it
        // lies in the -wal file, so a report that read just the main file could miss it.
        ASSERT_EQ(sqlite3_exec(writer,
                               "INSERT INTO record (station_id, time_utc, unix_time, temperature_c, temperature_f,"
                               " direction, wind_mph) VALUES (1, 'x', 1798221590, 21.5, 70.7, 5, 9.0)",
                               nullptr, nullptr, nullptr),
                  SQLITE_OK);
        // When the station is to be running, the connection stays open during the report and is
        // closed further down.
        if (!c.keep_open) {
            sqlite3_close(writer);
            writer = nullptr;
        }
        // The station's folder and files: its group may read, nobody else anything.
        for (const auto& entry : std::filesystem::directory_iterator(station)) {
            ASSERT_EQ(chown(entry.path().c_str(), 0, OTHER_ID), 0);
            ASSERT_EQ(chmod(entry.path().c_str(), 0640), 0);
        }
        ASSERT_EQ(chown(station.c_str(), 0, OTHER_ID), 0);
        ASSERT_EQ(chmod(station.c_str(), 0750), 0);
        // The output folder, by contrast, belongs to the other user, who has to create the page in
        // it.
        ASSERT_EQ(chown(www.c_str(), OTHER_ID, OTHER_ID), 0);
        std::size_t files_before = 0;
        // Counted after the writer is closed or left open, so the number fits the case.
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(station)) ++files_before;

        setenv("TZ", "UTC", 1);
        const std::string id = std::to_string(OTHER_ID);
        // The user and group are replaced and the supplementary groups dropped, so the report can
        // reach the archive through its group alone. The program itself must lie where this user
        // may execute it.
        const auto run = run_program("/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                                          bin_path("weather_report"), "--now=" + std::to_string(END),
                                                          "-o", www, archive});
        std::size_t files_after = 0;
        // Counted before the writer is closed, since closing may itself remove the -wal and -shm
        // files and hide what the report left.
        for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator(station)) ++files_after;
        if (writer != nullptr) sqlite3_close(writer);
        ASSERT_TRUE(run.status.has_value());
        EXPECT_EQ(*run.status, exited_with(c.status)) << run.err;
        EXPECT_EQ(run.err, "");
        const std::string page = file_text(www + "/index.html");
        EXPECT_EQ(element_text(page, "latest-temperature"), temperature_text(21.5)) << page.substr(0, 2000);
        // The three true rows and the one inserted above.
        EXPECT_NE(page.find("readings of the last 24 hours: 4;"), std::string::npos);
        EXPECT_EQ(files_after, files_before) << "the report left a file in the station's folder";
    }
}

TEST(WeatherReport, AnotherUserThatCannotReadTheArchiveKeepsTheOldPage) {
    if (geteuid() != 0) GTEST_SKIP() << "running as another user takes root (setpriv) and these tests are not root";
    if (!std::filesystem::exists("/usr/bin/setpriv")) GTEST_SKIP() << "setpriv (util-linux) is not installed";
    TempDir dir;
    // With the folder open to all, the mode of the archive file is the one thing that stops the
    // report.
    std::filesystem::permissions(dir.path(), std::filesystem::perms(0755));
    const std::string archive = make_archive(dir, {{END, 20.0, 4, 10.0}});
    ASSERT_EQ(chmod(archive.c_str(), 0600), 0);  // the station's own, as before its group could read it
    const std::string www = dir.path() + "/www";
    std::filesystem::create_directory(www);
    const std::string old_page = www + "/index.html";
    std::ofstream(old_page) << "the last good page\n";
    ASSERT_EQ(chown(www.c_str(), OTHER_ID, OTHER_ID), 0);
    // The other user owns both the folder and the old page and could replace it. It has to stay
    // because the reading failed, not because writing would.
    ASSERT_EQ(chown(old_page.c_str(), OTHER_ID, OTHER_ID), 0);
    const std::string id = std::to_string(OTHER_ID);
    setenv("TZ", "UTC", 1);
    const auto run = run_program("/usr/bin/setpriv", {"--reuid=" + id, "--regid=" + id, "--clear-groups", "--",
                                                      bin_path("weather_report"), "--now=" + std::to_string(END), "-o",
                                                      www, archive});
    ASSERT_TRUE(run.status.has_value());
    EXPECT_EQ(*run.status, exited_with(1));
    // The full message is compared, with the path and SQLite's own text, since it is what the user
    // of a timer job has to go by.
    EXPECT_NE(run.err.find("weather_report: " + archive + ": the archive cannot be opened (unable to open database file);"
                           " nothing written, the old page is kept"),
              std::string::npos)
        << run.err;
    EXPECT_EQ(file_text(old_page), "the last good page\n");
}

// A record as read back from an archive, with a missing direction as -1.
struct Reading {
    long long time;
    double celsius;
    int direction;  // -1: none
    double mph;
};

// Reads the archive with SQL of its own, without the report's code, so that the two can be
// compared. It opens the file read-only and returns the readings by time, which Expected needs to
// find the first of equal extremes.
std::vector<Reading> readings_of(const std::string& archive) {
    std::vector<Reading> readings;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open_v2(archive.c_str(), &db, SQLITE_OPEN_READONLY, nullptr), SQLITE_OK);
    sqlite3_stmt* rows = nullptr;
    sqlite3_prepare_v2(db, "SELECT unix_time, temperature_c, coalesce(direction, -1), wind_mph FROM record ORDER BY unix_time",
                       -1, &rows, nullptr);
    while (sqlite3_step(rows) == SQLITE_ROW) {
        readings.push_back({sqlite3_column_int64(rows, 0), sqlite3_column_double(rows, 1), sqlite3_column_int(rows, 2),
                            sqlite3_column_double(rows, 3)});
    }
    sqlite3_finalize(rows);
    sqlite3_close(db);
    return readings;
}

// What a span of readings comes to, worked out here from the readings themselves.
struct Expected {
    const Reading* low = nullptr;  // the first of equal extremes
    const Reading* high = nullptr;
    const Reading* gust = nullptr;
    double celsius_sum = 0.0, mph_sum = 0.0, east = 0.0, north = 0.0;
    std::size_t n = 0;
    std::map<std::string, int> dates;
    void add(const Reading& r) {
        // The strict comparison keeps the earlier of two equal values, provided that the readings
        // come in the order of their times.
        if (low == nullptr || r.celsius < low->celsius) low = &r;
        if (high == nullptr || r.celsius > high->celsius) high = &r;
        if (gust == nullptr || r.mph > gust->mph) gust = &r;
        celsius_sum += r.celsius;
        mph_sum += r.mph;
        if (r.direction >= 0) {
            // Directions are averaged as unit vectors, each with the same weight whatever its wind
            // speed. Directions 15 and 1, at 337.5 and 22.5 degrees, come to north in this way,
            // where the mean of the two angles would be 180. Readings without a direction are left
            // out of the sums but still count in n.
            east += std::sin(r.direction * 22.5 * M_PI / 180.0);
            north += std::cos(r.direction * 22.5 * M_PI / 180.0);
        }
        ++n;
        // The map's keys are the local dates that have readings, so its size is the number of days
        // with data. A day of 25 hours is still one date.
        ++dates[local_format(r.time, "%Y-%m-%d")];
    }
};

// Reads the number at the start of the text and ignores what follows, so "9.8 °C / 49.6 °F" gives
// 9.8. Text without a number gives 0.
double number_in(const std::string& text) { return std::strtod(text.c_str(), nullptr); }

// The page's highs and lows and its monthly and yearly tables against the readings.
void expect_numbers_of(const std::string& page, const std::vector<Reading>& readings, long long end) {
    // Tables print one decimal; a mean merged from summaries may differ in its last bits.
    constexpr double MEAN_TOLERANCE = 0.051;
    const long long midnight = [&] {
        const std::time_t when = end;
        std::tm local{};
        localtime_r(&when, &local);
        local.tm_hour = local.tm_min = local.tm_sec = 0;
        // -1 lets mktime find out whether summer time applies at that midnight. The value left
        // over from the evening could be wrong on the day of a change.
        local.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&local));
    }();
    const auto days_back = [&](int days) {
        const std::time_t when = midnight;
        std::tm local{};
        localtime_r(&when, &local);
        // Counts back in calendar days and not in steps of 86,400 seconds, so the result is
        // midnight on both sides of a clock change. The day of the month may drop below 1; mktime
        // then carries it into earlier months.
        local.tm_mday -= days;
        local.tm_isdst = -1;
        return static_cast<long long>(std::mktime(&local));
    };
    std::tm today{};
    const std::time_t end_time = end;
    localtime_r(&end_time, &today);
    struct Period {
        const char* id;
        long long since;
        const char* format;
    };
    // For Friday 25 December: tm_wday is 5, and (5 + 6) % 7 = 4 days back is Monday the 21st. On a
    // Sunday it is (0 + 6) % 7 = 6. The month goes back 24 days to the 1st, the year 358 days to 1
    // January. The formats are those the page uses for the times in each row.
    const Period periods[] = {{"today", midnight, "%H:%M"},
                              {"week", days_back((today.tm_wday + 6) % 7), "%a %d %b %H:%M"},
                              {"month", days_back(today.tm_mday - 1), "%d %b %H:%M"},
                              {"year", days_back(today.tm_yday), "%Y-%m-%d %H:%M"},
                              {"all", 0, "%Y-%m-%d %H:%M"}};
    for (const Period& p : periods) {
        SCOPED_TRACE(p.id);
        Expected e;
        for (const Reading& r : readings) {
            // The loop variable is a reference, so the pointers that add() stores lead to the
            // vector's elements and stay valid after the loop.
            if (r.time >= p.since && r.time <= end) e.add(r);
        }
        ASSERT_GT(e.n, 0u);
        const std::string id = p.id;
        EXPECT_EQ(element_text(page, id + "-low"), temperature_text(e.low->celsius));
        EXPECT_EQ(element_text(page, id + "-low-time"), local_format(e.low->time, p.format));
        EXPECT_EQ(element_text(page, id + "-high"), temperature_text(e.high->celsius));
        EXPECT_EQ(element_text(page, id + "-high-time"), local_format(e.high->time, p.format));
        EXPECT_EQ(element_text(page, id + "-gust"), wind_text(e.gust->mph));
        EXPECT_EQ(element_text(page, id + "-gust-time"), local_format(e.gust->time, p.format));
        EXPECT_NEAR(number_in(element_text(page, id + "-mean")), e.celsius_sum / e.n, MEAN_TOLERANCE);
        EXPECT_NEAR(number_in(element_text(page, id + "-wind")), e.mph_sum / e.n, MEAN_TOLERANCE);
    }
    // The page names its table cells after the group, for example "2026-11-low" and "2026-low", so
    // the formatted time serves as both the key of the group and the start of the id.
    for (const char* format : {"%Y-%m", "%Y"}) {
        std::map<std::string, Expected> groups;
        for (const Reading& r : readings) groups[local_format(r.time, format)].add(r);
        for (const auto& [group, e] : groups) {
            // A copy: clang 14 does not let a lambda capture a structured binding.
            const std::string key = group;
            SCOPED_TRACE(key);
            const bool by_year = std::string(format) == "%Y";
            // Within a month the day is enough to place an extreme; within a year the month is
            // needed as well.
            const char* at = by_year ? "%m-%d" : "%d";
            char text[64];
            std::snprintf(text, sizeof text, "%.1f ", e.low->celsius);
            EXPECT_EQ(element_text(page, key + "-low"), text);
            std::snprintf(text, sizeof text, "%.1f ", e.high->celsius);
            EXPECT_EQ(element_text(page, key + "-high"), text);
            std::snprintf(text, sizeof text, "%.1f ", e.gust->mph);
            EXPECT_EQ(element_text(page, key + "-gust"), text);
            // The day of each extreme, in the cell after the value.
            const auto at_of = [&](const std::string& cell) {
                // element_text stops at the small tag, so the day behind it is cut out here. The 8
                // is the length of the tag with its opening bracket.
                const auto from = page.find("id=\"" + key + "-" + cell + "\"");
                const auto open = page.find("<small>(", from);
                return page.substr(open + 8, page.find(")</small>", open) - open - 8);
            };
            EXPECT_EQ(at_of("low"), local_format(e.low->time, at));
            EXPECT_EQ(at_of("high"), local_format(e.high->time, at));
            EXPECT_EQ(at_of("gust"), local_format(e.gust->time, at));
            EXPECT_NEAR(number_in(element_text(page, key + "-mean")), e.celsius_sum / e.n, MEAN_TOLERANCE);
            EXPECT_NEAR(number_in(element_text(page, key + "-wind")), e.mph_sum / e.n, MEAN_TOLERANCE);
            EXPECT_EQ(element_text(page, key + "-days"), std::to_string(e.dates.size()));
            // With east as the first argument the angle runs clockwise from north, as on a
            // compass: east 1 and north 0 give 90 degrees. Westerly sums come out negative, so -90
            // becomes 270.
            double degrees = std::atan2(e.east, e.north) * 180.0 / M_PI;
            if (degrees < 0) degrees += 360.0;
            const std::string direction = element_text(page, key + "-direction");
            const auto open = direction.find('(');
            ASSERT_NE(open, std::string::npos) << direction;
            const double shown = number_in(direction.substr(open + 1));
            // The difference is taken round the circle: 0 shown for 359.8 degrees differs by 0.2,
            // not by 359.8. The limit leaves half a degree for printing whole degrees.
            EXPECT_LE(std::fabs(std::remainder(shown - degrees, 360.0)), 0.51) << direction;
        }
    }
}

TEST(WeatherReport, EveryNumberMatchesTheReadingsItSummarises) {
    // 75 days over the autumn clock change, in the station's time zone: the summaries
    // in the archive (version 2), or worked out by the report from the readings alone
    // (version 1), give the same page.
    setenv("TZ", "Europe/Berlin", 1);
    tzset();
    TempDir dir;
    const std::string end = std::to_string(END);
    for (const char* schema : {"2", "1"}) {
        SCOPED_TRACE(std::string("version ") + schema);
        const std::string archive = dir.path() + "/v" + schema + ".db";
        Process maker(bin_path("make_weather_archive"),
                      {archive, "--days", "75", "--interval", "120", "--gap-hours", "30", "--end", end, "--schema", schema});
        const auto made = maker.wait_exit(60s);
        ASSERT_TRUE(made.has_value() && *made == exited_with(0)) << maker.err();
        const std::string out = dir.path() + "/page-v" + schema;
        const auto run = run_report({"-o", out, archive}, true, "Europe/Berlin");
        ASSERT_TRUE(run.status.has_value());
        ASSERT_EQ(*run.status, exited_with(0)) << run.err;
        const std::string page = file_text(out + "/index.html");
        const auto readings = readings_of(archive);
        // 75 days at one reading in 120 seconds are 54,000, of which 30 hours are 900. A smaller
        // number would mean that the archive or the query above is not what the test expects.
        ASSERT_GT(readings.size(), 50000u);
        expect_numbers_of(page, readings, END);
        // The note has to be on the page of a version 1 archive and absent from that of version 2.
        EXPECT_EQ(page.find("id=\"version-1\"") != std::string::npos, std::string(schema) == "1");
        // The lowest wind chill of the day, by the NWS formula where it applies.
        const Reading* coldest = nullptr;
        double coldest_chill = 0.0;
        for (const Reading& r : readings) {
            const double f = r.celsius * 1.8 + 32.0;
            // The formula holds for 50 °F or less and 3 mph or more, so other readings have no
            // wind chill. The window is again open at its start. For example 41 °F at 10 mph comes
            // to about 34.9 °F, or 1.6 °C.
            if (r.time <= END - 86400 || r.time > END || f > 50.0 || r.mph < 3.0) continue;
            const double v = std::pow(r.mph, 0.16);
            const double chill = 35.74 + 0.6215 * f - 35.75 * v + 0.4275 * f * v;
            // The null pointer marks that nothing was found yet, since the starting value of 0.0
            // could itself be a real wind chill. Of equal values the earliest is kept, and its
            // time is compared below.
            if (coldest == nullptr || chill < coldest_chill) {
                coldest = &r;
                coldest_chill = chill;
            }
        }
        ASSERT_NE(coldest, nullptr);
        EXPECT_EQ(element_text(page, "day-wind-chill"), temperature_text((coldest_chill - 32.0) / 1.8));
        EXPECT_EQ(element_text(page, "day-wind-chill-time"), local_format(coldest->time, "%Y-%m-%d %H:%M:%S"));
        // The month's rose weighs each interval by its readings: all of the 30 days'.
        EXPECT_EQ(attribute(page, "rose-month", "data-records"),
                  std::to_string(std::count_if(readings.begin(), readings.end(), [](const Reading& r) {
                      // The start is included here, unlike in the last day, because the month is
                      // put together from whole intervals and one of them begins exactly at this
                      // time.
                      return r.time >= END - 30 * 86400 && r.time <= END;
                  })));
        EXPECT_EQ(page.find("id=\"skipped\""), std::string::npos);

        // The CSV of the last day has its readings; that of the week its intervals,
        // whose counts add up to the readings from the first one's start on.
        const auto csv_run = [&](const char* span) {
            const std::string file = dir.path() + "/" + span + "-v" + schema + ".csv";
            const auto r = run_report({"--csv", file, "--span", span, archive}, true, "Europe/Berlin");
            EXPECT_TRUE(r.status.has_value() && *r.status == exited_with(0)) << r.err;
            std::vector<std::string> lines;
            std::istringstream in(file_text(file));
            for (std::string line; std::getline(in, line);) lines.push_back(line);
            return lines;
        };
        const auto day = csv_run("day");
        ASSERT_FALSE(day.empty());
        EXPECT_EQ(day[0], "unix_time,local_time,temperature_c,temperature_f,direction,wind_mph");
        const auto in_day = std::count_if(readings.begin(), readings.end(),
                                          [](const Reading& r) { return r.time > END - 86400 && r.time <= END; });
        // One line for each reading, besides the header.
        EXPECT_EQ(static_cast<long>(day.size()) - 1, in_day);
        const auto week = csv_run("week");
        // A week has 2,016 intervals of 5 minutes, and a gap of 30 hours could empty 360 of them,
        // so 1,000 is a lenient lower bound.
        ASSERT_GT(week.size(), 1000u);
        long long readings_in_week = 0;
        // Starts at 1 to pass over the header. The fourth column holds the number of readings in
        // the interval.
        for (std::size_t k = 1; k < week.size(); ++k) {
            std::vector<std::string> cells;
            std::istringstream in(week[k]);
            for (std::string cell; std::getline(in, cell, ',');) cells.push_back(cell);
            ASSERT_GE(cells.size(), 4u) << week[k];
            readings_in_week += std::stoll(cells[3]);
        }
        // The first interval need not begin exactly a week before END, so the readings are counted
        // from the start it states itself.
        const long long first = std::stoll(week[1].substr(0, week[1].find(',')));
        EXPECT_EQ(readings_in_week, std::count_if(readings.begin(), readings.end(),
                                                  [&](const Reading& r) { return r.time >= first && r.time <= END; }));
    }
}

TEST(WeatherReport, AYoungArchiveIsDrawnFromItsFirstReading) {
    // The first minute of logging: 27 readings.
    std::vector<Row> rows;
    // A reading every 2 seconds with a pause of 10 in the middle: k = 13 is at END - 34 and k = 14
    // at END - 24. The last one, k = 26, falls on END itself.
    for (int k = 0; k < 27; ++k) rows.push_back({END - 60 + 2 * k + (k > 13 ? 8 : 0), 5.0 + 0.1 * k, 3, 2.0 + k});
    TempDir dir;
    const auto run = run_report({"-o", dir.path(), make_archive(dir, rows)});
    ASSERT_TRUE(run.status.has_value());
    ASSERT_EQ(*run.status, exited_with(0)) << run.err;
    const std::string page = file_text(dir.path() + "/index.html");
    for (const char* span : {"day", "week", "month", "year", "all"}) {
        for (const char* chart : {"temperature", "wind", "direction"}) {
            const std::string id = std::string(chart) + "-" + span;
            SCOPED_TRACE(id);
            // The chart shows the data's own minute or so, not a day or a year of nothing.
            const long long start = std::stoll(attribute(page, id, "data-start"));
            // The first reading is at END - 60, so the chart may begin there or a little earlier,
            // but at most ten minutes before the end.
            EXPECT_GE(start, END - 600);
            EXPECT_LE(start, END - 60);
            EXPECT_NE(attribute(page, id, "data-max"), "(no data-max)");
        }
    }
    // Each chart but the all-time one says since when it has data.
    std::size_t since = 0;
    for (auto at = page.find("(data since "); at != std::string::npos; at = page.find("(data since ", at + 1)) ++since;
    // Three charts in each of the four spans day, week, month and year.
    EXPECT_EQ(since, 12u);
    // The day's points spread over the chart, not a line at its right edge.
    const auto at = page.find("data-series=\"mean\"", page.find("id=\"temperature-day\""));
    const auto points = page.find("points=\"", at) + 8;
    // The first x coordinate of the line of means, read from after the opening quote up to the
    // comma.
    EXPECT_LT(std::stod(page.substr(points, page.find(',', points) - points)), 150.0);
}

TEST(WeatherReport, LongTextIsWrittenWhole) {
    TempDir dir;
    // Long enough to overrun a fixed buffer for a line of the page, if the report had one.
    const std::string rom(3000, 'A');
    const std::string archive = craft_archive(dir, "'" + rom + "'", {cells(TRUE_ROWS[0])});
    std::string deep = dir.path();
    // SQLite opens paths of up to 512 bytes; this one is well past the old 512-byte buffer
    // once in the title and twice on the page.
    for (int k = 0; k < 2; ++k) deep += "/" + std::string(200, static_cast<char>('a' + k));
    std::filesystem::create_directories(deep);
    // The archive was closed by craft_archive, so the one file can be moved. Both paths lie in the
    // test's own folder, which keeps the rename within one file system.
    std::filesystem::rename(archive, deep + "/archive.db");
    const auto run = run_report({"-o", dir.path(), deep + "/archive.db"});
    ASSERT_TRUE(run.status.has_value());
    ASSERT_EQ(*run.status, exited_with(0)) << run.err;
    const std::string page = file_text(dir.path() + "/index.html");
    // The text that follows the long value is part of the comparison, here the semicolon and below
    // the closing tags, so a value that was cut short or swallowed its ending fails.
    EXPECT_NE(page.find(", station " + rom + ";"), std::string::npos);
    EXPECT_NE(page.find("<title>Weather report: " + deep + "/archive.db</title>"), std::string::npos);
    EXPECT_NE(page.find("Archive <code>" + deep + "/archive.db</code>"), std::string::npos);
}

}  // namespace

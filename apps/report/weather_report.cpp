// weather_report: writes a static report of a weather archive (index.html with inline
// SVG charts) that needs nothing else to be viewed.

#include <fcntl.h>
#include <getopt.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <string>

#include "apps/report/report_csv.h"
#include "apps/report/report_data.h"
#include "apps/report/report_page.h"

#ifndef TESSEL_VERSION
// Used only when the build does not define the version itself.
#define TESSEL_VERSION "0.1.0"
#endif

namespace {

constexpr const char* HELP =
    "Usage: weather_report [-o DIR] [--now SECONDS] ARCHIVE\n"
    "       weather_report --csv FILE [--span SPAN] [--now SECONDS] ARCHIVE\n"
    "Writes DIR/index.html, a report of the weather archive ARCHIVE (as made by\n"
    "weather_station --archive): the latest reading with its wind chill, highs and\n"
    "lows of today, this week, month, year and all time, charts of temperature,\n"
    "wind (mean and gust) and wind direction over the last 24 hours (readings), 7\n"
    "and 30 days (the archive's intervals), 365 days and all time (its days), wind\n"
    "roses, and monthly and yearly tables. The page is self-contained and fits a\n"
    "phone's screen. The archive is only read: it may be in use, and read-only to\n"
    "this user (its group's read access is enough).\n"
    "Rows that cannot be true (a time in the future or before 2026, a temperature\n"
    "outside -55 to 125 C, a direction other than 0 to 15 or none, a wind speed\n"
    "outside 0 to 254 mph, a missing value, a summary its readings cannot have\n"
    "made) are skipped and counted on the page.\n"
    "\n"
    "  -o DIR, --output DIR  write into DIR, made when missing (default: the\n"
    "                        current directory)\n"
    "  --csv FILE            write FILE, CSV for spreadsheets, instead of the page\n"
    "  --span SPAN           what --csv writes: day (the readings of the last 24\n"
    "                        hours; the default), week or month (intervals of the\n"
    "                        last 7 or 30 days), year or all (days of the last 365\n"
    "                        days or of all time)\n"
    "  --now SECONDS         make the report for this Unix time instead of the\n"
    "                        clock's (to re-make an old page, or for tests)\n"
    "  --help                print this text and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the report is written (also when the archive holds no records yet)\n"
    "  1  wrong arguments, the clock is before 2026, the archive cannot be read,\n"
    "     or the report cannot be written; the old page or file is left as it was\n";

// Never returns, so main can call it in the middle of parsing without handling a result. It exits
// with the status HELP gives for wrong arguments.
[[noreturn]] void usage_error() {
    std::fprintf(stderr,
                 "Usage: weather_report [-o DIR | --csv FILE [--span SPAN]] [--now SECONDS] ARCHIVE"
                 " (see weather_report --help)\n");
    std::exit(1);
}

// The result is false in every case, so write_file can report and fail in one statement. The error
// comes as an argument because cleanup calls before this one may change errno.
bool write_failed(const std::string& path, int error) {
    std::fprintf(stderr, "weather_report: cannot write %s: %s\n", path.c_str(), std::strerror(error));
    return false;
}

// Written beside and renamed over the page, so that a reader sees the old page or the
// new one, never half of one. The temporary file gets a fresh name that mkstemp creates
// exclusively: DIR may be writable by others, and a link planted there is never followed.
bool write_file(const std::string& path, const std::string& page) {
    const std::filesystem::path target(path);
    // A bare name such as "out.csv" has no parent path and means the current directory. The
    // temporary file goes into the target's own directory because rename cannot cross file
    // systems.
    const std::string dir = target.has_parent_path() ? target.parent_path().string() : std::string(".");
    std::error_code error;
    std::filesystem::create_directories(dir, error);  // the first report makes its folder
    if (error) {
        std::fprintf(stderr, "weather_report: cannot make %s: %s\n", dir.c_str(), error.message().c_str());
        return false;
    }
    // For index.html this gives ".index.html." and six characters that mkostemp writes over the
    // X's in place, so the string must be writable and then holds the real name.
    std::string temporary = dir + "/." + target.filename().string() + ".XXXXXX";
    const int file = mkostemp(temporary.data(), O_CLOEXEC);
    if (file < 0) return write_failed(temporary, errno);
    // mkstemp makes it private; the page is for the web server to read.
    const mode_t mask = umask(0);
    // The mask can only be read by setting it, so the line above sets 0 and this one puts the old
    // value back at once. The mask belongs to the whole process: a file made by another thread in
    // between would get wider permissions.
    umask(mask);
    // Gives the mode an ordinary new file would have: with a mask of 022, 0666 becomes 0644.
    bool written = fchmod(file, 0666 & ~mask) == 0;
    // A single write may take only part of the page, so each round goes on from the bytes already
    // done. An empty page skips the loop and still counts as written.
    for (std::size_t done = 0; written && done < page.size();) {
        const ssize_t n = write(file, page.data() + done, page.size() - done);
        // A signal before any byte was written is no failure: the same range is tried again.
        if (n < 0 && errno == EINTR) continue;
        written = n > 0;
        if (written) done += static_cast<std::size_t>(n);
    }
    // On disk before it replaces the old page, so a crash cannot leave an empty one.
    written = written && fsync(file) == 0;
    // Kept now because the close below may overwrite errno, and the first failure is the one to
    // report.
    const int write_error = errno;
    // The close stands first in the condition so that it runs even after a failed write; it can
    // itself report a late write error. In either case the temporary file is removed and the old
    // target is untouched.
    if (close(file) != 0 || !written) {
        const int reason = written ? errno : write_error;
        unlink(temporary.c_str());
        return write_failed(path, reason != 0 ? reason : EIO);
    }
    // From here on the target is the new file. When the rename fails, errno is saved before unlink
    // can change it.
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int reason = errno;
        unlink(temporary.c_str());
        return write_failed(path, reason);
    }
    return true;
}

// A Unix time from the archive's first year to the last a page can show.
bool parse_now(const char* text, std::int64_t& now) {
    // Overflow shows only in errno, which strtoll leaves alone on success, so an older error must
    // be cleared first.
    errno = 0;
    char* end = nullptr;
    const long long value = std::strtoll(text, &end, 10);
    // Refuses text without digits (end == text) and text with anything after them, such as
    // "1800000000x". On refusal `now` keeps its value.
    if (errno != 0 || end == text || *end != '\0' || value < ARCHIVE_EPOCH || value > LATEST_NOW) return false;
    now = value;
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    // The letters are codes for the loop below. Only "o:" is in the short option string, so -h or
    // -c on the command line is an unknown option and ends in usage_error.
    const option options[] = {{"output", required_argument, nullptr, 'o'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},
                              {"now", required_argument, nullptr, 'n'},
                              {"csv", required_argument, nullptr, 'c'},
                              {"span", required_argument, nullptr, 's'},
                              {nullptr, 0, nullptr, 0}};
    std::string dir = ".";
    std::string csv;
    // The default for --csv without --span. A null span from an unknown name ends the program in
    // the loop, which is why the span can be dereferenced at the end.
    const ChartSpan* span = report_csv_span("day");
    bool span_given = false;
    bool dir_given = false;
    // If the clock cannot be read, time gives -1, which the range check after parsing refuses
    // unless --now replaces it.
    std::int64_t now = static_cast<std::int64_t>(std::time(nullptr));
    bool now_given = false;
    // Options take effect in order: --help or --version ends the run before later arguments are
    // looked at, and a repeated option's last value wins.
    for (int found; (found = getopt_long(argc, argv, "o:", options, nullptr)) != -1;) {
        if (found == 'o') {
            dir = optarg;
            dir_given = true;
        } else if (found == 'c') {
            csv = optarg;
        } else if (found == 's') {
            span = report_csv_span(optarg);
            span_given = true;
            if (span == nullptr) {
                std::fprintf(stderr, "weather_report: --span takes day, week, month, year or all, not \"%s\"\n", optarg);
                return 1;
            }
        } else if (found == 'n') {
            if (!parse_now(optarg, now)) {
                std::fprintf(stderr, "weather_report: --now takes Unix seconds from %lld to %lld, not \"%s\"\n",
                             static_cast<long long>(ARCHIVE_EPOCH), static_cast<long long>(LATEST_NOW), optarg);
                return 1;
            }
            now_given = true;
        } else if (found == 'h') {
            std::printf("%s", HELP);
            return 0;
        } else if (found == 'V') {
            std::printf("weather_report (Tessel Net tools) %s\nLicense MIT\n", TESSEL_VERSION);
            return 0;
        } else {
            usage_error();
        }
    }
    // Exactly one archive must remain after the options. -o goes only with the page and --span
    // only with --csv; here and below, an empty csv means that the page is wanted.
    if (argc - optind != 1 || (!csv.empty() && dir_given) || (csv.empty() && span_given)) usage_error();
    const char* path = argv[optind];

    // A clock before the archive's first year would make every record look like the future.
    if (!now_given && (now < ARCHIVE_EPOCH || now > LATEST_NOW)) {
        std::fprintf(stderr, "weather_report: the clock reads %lld, not a time from 2026 to 9999; set it or give --now\n",
                     static_cast<long long>(now));
        return 1;
    }

    const ReportArchive archive = report_read(path, now);
    if (!archive.error.empty()) {
        // A page that only says so would hide the last good one: it stays.
        std::fprintf(stderr, "weather_report: %s: the archive %s; nothing written, the old %s is kept\n", path,
                     archive.error.c_str(), csv.empty() ? "page" : "file");
        return 1;
    }
    // No usable data is not an error: the reason goes to stderr, but the report is still written
    // and the exit status can be 0.
    if (!archive.has_data()) std::fprintf(stderr, "weather_report: %s: %s\n", path, report_no_data_reason(archive).c_str());
    if (archive.skipped_total() != 0) {
        std::fprintf(stderr, "weather_report: %s: %zu rows skipped as impossible\n", path, archive.skipped_total());
    }
    // Both outputs go through write_file, so a failed write leaves the old CSV file or page in
    // place and gives exit status 1.
    if (!csv.empty()) return write_file(csv, report_csv(archive, *span)) ? 0 : 1;
    return write_file(dir + "/index.html", report_page(path, archive)) ? 0 : 1;
}

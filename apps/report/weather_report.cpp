// weather_report: writes a static report of a weather archive (index.html with inline
// SVG charts) that needs nothing else to be viewed.

#include <getopt.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>

#include "apps/report/report_data.h"
#include "apps/report/report_page.h"

#ifndef TESSEL_VERSION
#define TESSEL_VERSION "0.1.0"
#endif

namespace {

constexpr const char* HELP =
    "Usage: weather_report [-o DIR] ARCHIVE\n"
    "Writes DIR/index.html, a report of the weather archive ARCHIVE (as made by\n"
    "weather_station --archive): temperature and wind speed over the last 24 hours,\n"
    "7 and 30 days (min/mean/max per bucket for the longer spans), wind roses, the\n"
    "latest record and the day's extremes. The page is self-contained: no network\n"
    "access when it is viewed. The archive is only read; it may be in use.\n"
    "\n"
    "  -o DIR, --output DIR  write into DIR, made when missing (default: the\n"
    "                        current directory)\n"
    "  --help                print this text and exit\n"
    "  --version             print the version and exit\n"
    "\n"
    "Exit status:\n"
    "  0  the report is written (also when the archive holds no records yet)\n"
    "  1  wrong arguments, the archive cannot be read (a page saying so is\n"
    "     written), or the page cannot be written\n";

[[noreturn]] void usage_error() {
    std::fprintf(stderr, "Usage: weather_report [-o DIR] ARCHIVE (see weather_report --help)\n");
    std::exit(1);
}

// Written beside and renamed over the page, so that a reader sees the old page or the
// new one, never half of one.
bool write_page(const std::string& dir, const std::string& page) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);  // the first report makes its folder
    if (error) {
        std::fprintf(stderr, "weather_report: cannot make %s: %s\n", dir.c_str(), error.message().c_str());
        return false;
    }
    const std::string path = dir + "/index.html";
    const std::string temporary = path + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "wb");
    if (file == nullptr) {
        std::fprintf(stderr, "weather_report: cannot write %s: %s\n", temporary.c_str(), std::strerror(errno));
        return false;
    }
    const bool written = std::fwrite(page.data(), 1, page.size(), file) == page.size();
    const int write_error = errno;
    if (std::fclose(file) != 0 || !written) {
        std::fprintf(stderr, "weather_report: cannot write %s: %s\n", temporary.c_str(),
                     std::strerror(written ? errno : write_error));
        std::remove(temporary.c_str());
        return false;
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        std::fprintf(stderr, "weather_report: cannot write %s: %s\n", path.c_str(), std::strerror(errno));
        std::remove(temporary.c_str());
        return false;
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    const option options[] = {{"output", required_argument, nullptr, 'o'},
                              {"help", no_argument, nullptr, 'h'},
                              {"version", no_argument, nullptr, 'V'},
                              {nullptr, 0, nullptr, 0}};
    std::string dir = ".";
    for (int found; (found = getopt_long(argc, argv, "o:", options, nullptr)) != -1;) {
        if (found == 'o') {
            dir = optarg;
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
    if (argc - optind != 1) usage_error();
    const char* path = argv[optind];

    const ReportArchive archive = report_read(path);
    if (!archive.error.empty()) {
        std::fprintf(stderr, "weather_report: %s %s\n", path, archive.error.c_str());
    } else if (archive.rows.empty()) {
        std::fprintf(stderr, "weather_report: %s holds no records yet\n", path);
    }
    if (!write_page(dir, report_page(path, archive))) return 1;
    return archive.error.empty() ? 0 : 1;
}

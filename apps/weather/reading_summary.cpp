/*
 * Folds weather readings into running summaries and answers questions about them. A single reading
 * becomes a summary of one and goes through the same merge as a whole span, so extremes, ties and
 * counts follow one set of rules. Sums are held instead of means and divided only on request,
 * which lets spans of unequal size combine with the right weight. The time helpers work apart from
 * the summaries, finding where an interval or a local day starts.
 */
#include "apps/weather/reading_summary.h"

#include <cmath>

#include "apps/weather/station.h"

namespace {

constexpr double PI = 3.14159265358979323846;
constexpr double DEGREES_PER_POINT = 22.5;
// Below this length of the summed vector per reading with a direction, the directions
// cancel out and rounding alone would pick the mean.
constexpr double CANCELLED = 1e-9;

// When value and time are both equal this is false, so the merge keeps what it already holds.
bool earlier_extreme(double value, std::time_t time, double best, std::time_t best_time, bool higher) {
    if (value != best) return higher ? value > best : value < best;
    return time < best_time;
}

}  // namespace

void summary_add(ReadingSummary& summary, const WeatherRecord& record) {
    ReadingSummary one;
    one.readings = 1;
    one.celsius_sum = record.celsius;
    one.celsius_min = one.celsius_max = record.celsius;
    one.celsius_min_time = one.celsius_max_time = record.time;
    one.mph_sum = record.mph;
    one.gust_mph = record.mph;
    one.gust_time = record.time;
    // Point 4 is 4 * 22.5 = 90°, adding 1 to east and about 0 to north. A reading without a
    // direction still counts towards temperature and wind.
    if (record.direction >= 0 && record.direction < NO_DIRECTION) {
        const double radians = record.direction * DEGREES_PER_POINT * PI / 180.0;
        one.direction_east = std::sin(radians);
        one.direction_north = std::cos(radians);
    } else {
        one.without_direction = 1;
    }
    summary_merge(summary, one);
}

void summary_merge(ReadingSummary& into, const ReadingSummary& part) {
    if (part.readings == 0) return;
    // An empty summary's extremes are zeros, not readings: compared with them, a first reading of
    // 12 °C would leave the minimum at 0.
    if (into.readings == 0) {
        into = part;
        return;
    }
    if (earlier_extreme(part.celsius_min, part.celsius_min_time, into.celsius_min, into.celsius_min_time, false)) {
        into.celsius_min = part.celsius_min;
        into.celsius_min_time = part.celsius_min_time;
    }
    if (earlier_extreme(part.celsius_max, part.celsius_max_time, into.celsius_max, into.celsius_max_time, true)) {
        into.celsius_max = part.celsius_max;
        into.celsius_max_time = part.celsius_max_time;
    }
    if (earlier_extreme(part.gust_mph, part.gust_time, into.gust_mph, into.gust_time, true)) {
        into.gust_mph = part.gust_mph;
        into.gust_time = part.gust_time;
    }
    into.readings += part.readings;
    into.without_direction += part.without_direction;
    into.celsius_sum += part.celsius_sum;
    into.mph_sum += part.mph_sum;
    into.direction_east += part.direction_east;
    into.direction_north += part.direction_north;
}

double summary_mean_celsius(const ReadingSummary& summary) {
    return summary.readings > 0 ? summary.celsius_sum / static_cast<double>(summary.readings) : 0.0;
}

double summary_mean_mph(const ReadingSummary& summary) {
    return summary.readings > 0 ? summary.mph_sum / static_cast<double>(summary.readings) : 0.0;
}

// On false, degrees is left as the caller had it.
bool summary_mean_direction(const ReadingSummary& summary, double& degrees) {
    const std::int64_t with_direction = summary.readings - summary.without_direction;
    if (with_direction <= 0) return false;
    const double length = std::hypot(summary.direction_east, summary.direction_north);
    if (length < CANCELLED * static_cast<double>(with_direction)) return false;
    // East comes first so that the angle runs clockwise from north: due west gives -90, which
    // becomes 270 below.
    double mean = std::atan2(summary.direction_east, summary.direction_north) * 180.0 / PI;
    if (mean < 0.0) mean += 360.0;
    // atan2 of a vector just west of north can round up to 360 itself.
    if (mean >= 360.0) mean -= 360.0;
    degrees = mean;
    return true;
}

std::time_t summary_interval_start(std::time_t time, std::time_t length) {
    // With a length of 60, 130 gives 120; -10 leaves a remainder of -10, so start is 0 until the
    // next line makes it -60.
    std::time_t start = time - time % length;
    if (start > time) start -= length;  // a time before 1970 rounds down, not toward 0
    return start;
}

std::tm local_tm(std::int64_t time) {
    const std::time_t when = static_cast<std::time_t>(time);
    std::tm local{};
    localtime_r(&when, &local);
    return local;
}

std::int64_t local_midnight(std::tm local) {
    // mktime normalises the fields; tm_isdst -1 lets it find whether summer time holds.
    local.tm_hour = 0;
    local.tm_min = 0;
    local.tm_sec = 0;
    // A flag carried over from noon on the day of a clock change could put midnight an hour off.
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&local));
}

std::int64_t local_day_start(std::int64_t time) { return local_midnight(local_tm(time)); }

// Folding readings into intervals and days; the local calendar.

#include "apps/report/summaries.h"

#include <fmt/chrono.h>
#include <fmt/format.h>

#include <ctime>

#include "apps/weather/record.h"
#include "apps/weather/station.h"

void summaries_add_reading(std::vector<SummaryRow>& intervals, const ReportRow& row, std::int64_t length) {
    WeatherRecord record;
    record.time = static_cast<std::time_t>(row.time);
    record.celsius = row.celsius;
    record.fahrenheit = row.fahrenheit;
    // A negative direction becomes NO_DIRECTION; other values are narrowed without a range check
    // here, so callers must keep them within 0..15.
    record.direction = row.direction < 0 ? NO_DIRECTION : static_cast<std::int16_t>(row.direction);
    record.mph = row.mph;
    const std::int64_t start = summary_interval_start(record.time, static_cast<std::time_t>(length));
    // Compares with the last row only, so a reading out of time order would open a second row with
    // the same start. A gap in the readings leaves no empty rows.
    if (intervals.empty() || intervals.back().start != start) intervals.push_back({start, length, {}});
    summary_add(intervals.back().summary, record);
}

void summaries_add_to_days(std::vector<SummaryRow>& days, const SummaryRow& interval) {
    const std::int64_t start = local_day_start(interval.start);
    if (days.empty() || days.back().start != start) {
        // Measured from midnight to midnight, so a day on which clocks go forward an hour gets
        // 82800 seconds, not 86400.
        days.push_back({start, local_day_shift(start, 1) - start, {}});
    }
    summary_merge(days.back().summary, interval.summary);
}

std::int64_t local_day_shift(std::int64_t time, int days) {
    std::tm local = local_tm(time);
    // May leave the month's range, as 31 + 1 = 32 does; local_midnight has to normalise it.
    local.tm_mday += days;
    return local_midnight(local);
}

std::int64_t local_week_start(std::int64_t time) {
    std::tm local = local_tm(time);
    // Sunday is 0 in tm_wday, so (0 + 6) % 7 goes back 6 days, while Monday's 1 gives 0.
    local.tm_mday -= (local.tm_wday + 6) % 7;  // back to Monday
    return local_midnight(local);
}

std::int64_t local_month_start(std::int64_t time) {
    std::tm local = local_tm(time);
    local.tm_mday = 1;
    return local_midnight(local);
}

std::int64_t local_year_start(std::int64_t time) {
    std::tm local = local_tm(time);
    local.tm_mday = 1;
    local.tm_mon = 0;
    return local_midnight(local);
}

std::string local_text(std::int64_t time, const char* format) {
    // The format is known only at run time, hence fmt::runtime; one that fmt rejects throws
    // fmt::format_error.
    return fmt::format(fmt::runtime(std::string("{:") + format + "}"), local_tm(time));
}

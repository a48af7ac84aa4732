// Buckets and ticks of the report's charts.

#include "apps/report/report_chart.h"

#include <algorithm>
#include <cmath>
#include <ctime>

namespace {

// Enough buckets for a chart some hundreds of pixels wide, no more.
constexpr std::int64_t MOST_BUCKETS = 300;
constexpr int MOST_TICKS = 8;
// Below this a span shows nothing useful; a young archive shows at least this much.
constexpr std::int64_t SHORTEST_SHOWN = 60;
constexpr std::int64_t FINER_DAYS = 14 * DAY_SECONDS;
constexpr std::int64_t READING_BUCKETS[] = {10, 30, 60, 120, 300, 600};
constexpr std::int64_t INTERVAL_MULTIPLES[] = {1, 2, 3, 4, 6, 12, 24, 48};

std::int64_t made_time(std::tm local) {
    local.tm_isdst = -1;
    return static_cast<std::int64_t>(std::mktime(&local));
}

void merge_into(std::vector<SummaryRow>& buckets, std::int64_t start, const SummaryRow& row) {
    if (buckets.empty() || buckets.back().start != start) buckets.push_back({start, 0, {}});
    buckets.back().length = row.end() - start;
    summary_merge(buckets.back().summary, row.summary);
}

}  // namespace

std::int64_t span_start(const ReportArchive& archive, const ChartSpan& span, std::int64_t end) {
    if (span.days == 0) return archive.days.empty() ? end - DAY_SECONDS : archive.days.front().start;
    if (span.source == Source::days) return local_day_shift(end, static_cast<int>(1 - span.days));
    return end - span.days * DAY_SECONDS;
}

ChartData chart_data(const ReportArchive& archive, const ChartSpan& span, std::int64_t end) {
    ChartData data;
    data.end = end;
    const std::int64_t start = span_start(archive, span, end);
    // Data younger than a span's own source shows in finer buckets: a fortnight of days
    // is drawn from the intervals, a day of intervals from the readings.
    Source source = span.source;
    if (source == Source::days && (archive.days.empty() || archive.days.front().start > end - FINER_DAYS)) {
        source = Source::intervals;
    }
    if (source == Source::intervals && !archive.rows.empty() &&
        (archive.intervals.empty() || archive.intervals.front().start > end - DAY_SECONDS)) {
        source = Source::readings;
    }
    // The bucket is chosen for what will be shown: from the first data on.
    if (source == Source::readings) {
        const auto first = std::upper_bound(archive.rows.begin(), archive.rows.end(), start,
                                            [](std::int64_t t, const ReportRow& r) { return t < r.time; });
        const std::int64_t shown = end - (first == archive.rows.end() ? start : std::max(start, first->time));
        data.bucket_seconds = READING_BUCKETS[std::size(READING_BUCKETS) - 1];
        for (std::int64_t b : READING_BUCKETS) {
            if (shown / b <= MOST_BUCKETS) {
                data.bucket_seconds = b;
                break;
            }
        }
        for (auto it = first; it != archive.rows.end() && it->time <= end; ++it) {
            summaries_add_reading(data.buckets, *it, data.bucket_seconds);
        }
    } else if (source == Source::intervals) {
        const auto& intervals = archive.intervals;
        const auto first = std::find_if(intervals.begin(), intervals.end(),
                                        [&](const SummaryRow& r) { return r.end() > start; });
        const std::int64_t shown = end - (first == intervals.end() ? start : std::max(start, first->start));
        const std::int64_t length = std::max<std::int64_t>(archive.interval_length, 1);
        data.bucket_seconds = length * INTERVAL_MULTIPLES[std::size(INTERVAL_MULTIPLES) - 1];
        for (std::int64_t k : INTERVAL_MULTIPLES) {
            if (shown / (length * k) <= MOST_BUCKETS) {
                data.bucket_seconds = length * k;
                break;
            }
        }
        for (auto it = first; it != intervals.end() && it->start <= end; ++it) {
            merge_into(data.buckets, summary_interval_start(it->start, data.bucket_seconds), *it);
        }
    } else {
        const auto& days = archive.days;
        const auto first =
            std::find_if(days.begin(), days.end(), [&](const SummaryRow& r) { return r.end() > start; });
        const std::int64_t shown_days = first == days.end() ? 1 : (end - std::max(start, first->start)) / DAY_SECONDS + 1;
        const std::int64_t k = std::max<std::int64_t>(1, (shown_days + MOST_BUCKETS - 1) / MOST_BUCKETS);
        data.bucket_seconds = k * DAY_SECONDS;
        for (auto it = first; it != days.end() && it->start <= end; ++it) {
            // Days counted from the first, so that k of them make a bucket; a clock
            // change makes a day 23 or 25 hours, which the rounding takes up.
            const std::int64_t index = std::lround(static_cast<double>(it->start - first->start) / DAY_SECONDS);
            const std::int64_t group = index / k;
            const bool same = !data.buckets.empty() &&
                              std::lround(static_cast<double>(data.buckets.back().start - first->start) /
                                          DAY_SECONDS) / k == group;
            merge_into(data.buckets, same ? data.buckets.back().start : it->start, *it);
        }
    }
    // A span that starts before the archive's first data shows it from there on; a gap
    // at a span's start is only a gap.
    data.shown_start = start;
    const std::int64_t first_data = archive.days.empty() ? (archive.rows.empty() ? end : archive.rows.front().time)
                                                         : archive.days.front().start;
    if (!data.buckets.empty() && data.buckets.front().start > start && (first_data > start || span.days == 0)) {
        data.shown_start = data.buckets.front().start;
        data.since = span.days != 0;
    }
    if (data.end - data.shown_start < SHORTEST_SHOWN) data.shown_start = data.end - SHORTEST_SHOWN;
    return data;
}

std::int64_t gap_seconds(const ChartData& data) { return std::max<std::int64_t>(data.bucket_seconds / 2, 120); }

std::vector<Tick> time_ticks(std::int64_t from, std::int64_t to) {
    std::vector<Tick> ticks;
    const std::int64_t span = to - from;
    const auto add = [&](std::int64_t t, const char* format) {
        if (t >= from && t <= to) ticks.push_back({t, local_text(t, format)});
    };
    if (span <= 2 * DAY_SECONDS) {
        // Minutes or hours of the local clock: every zone's offset is whole quarter hours.
        static constexpr int MINUTES[] = {1, 2, 5, 10, 15, 30, 60, 120, 180, 360, 720};
        int step = MINUTES[std::size(MINUTES) - 1];
        for (int m : MINUTES) {
            if (span / (m * 60) <= MOST_TICKS) {
                step = m;
                break;
            }
        }
        const std::int64_t scan = step < 15 ? 60 : 900;
        for (std::int64_t t = from - from % scan; t <= to; t += scan) {
            const std::tm local = local_tm(t);
            if (local.tm_sec == 0 && (local.tm_hour * 60 + local.tm_min) % step == 0) add(t, "%H:%M");
        }
        return ticks;
    }
    if (span <= 75 * DAY_SECONDS) {
        // Midnights, every day, every second day or Mondays.
        const std::int64_t days = span / DAY_SECONDS;
        const int every = days <= MOST_TICKS ? 1 : (days <= 2 * MOST_TICKS ? 2 : 7);
        int n = 0;
        for (std::int64_t t = local_day_start(from); t <= to; t = local_day_shift(t, 1)) {
            if (t < from) continue;
            const bool take = every == 7 ? local_tm(t).tm_wday == 1 : n++ % every == 0;
            if (take) add(t, "%d %b");
        }
        return ticks;
    }
    // Firsts of months, or of years.
    const std::int64_t months = span / (30 * DAY_SECONDS);
    static constexpr int MONTHS[] = {1, 2, 3, 6, 12, 24, 60, 120};
    int step = MONTHS[std::size(MONTHS) - 1];
    for (int m : MONTHS) {
        if (months / m <= MOST_TICKS) {
            step = m;
            break;
        }
    }
    std::tm month = local_tm(local_month_start(from));
    for (int guard = 0; guard < 12 * 10000; ++guard, ++month.tm_mon) {
        const std::int64_t t = made_time(month);  // mktime takes month 13 as next January
        if (t > to) break;
        const int index = month.tm_year * 12 + month.tm_mon;
        if (index % step == 0) add(t, step >= 12 || index % 12 == 0 ? "%Y" : "%b");
    }
    return ticks;
}

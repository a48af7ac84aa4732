// CSV: one header line, then one line per reading or summary, oldest first; times as
// Unix seconds and as local text, temperatures in °C and °F, winds in mph.

#include "apps/report/report_csv.h"

#include "apps/report/text.h"

// The match is exact and compares text, not pointers. The result points into the static
// CHART_SPANS table, so it stays valid and the caller has nothing to free.
const ChartSpan* report_csv_span(const std::string& name) {
    for (const ChartSpan& span : CHART_SPANS) {
        if (name == span.name) return &span;
    }
    return nullptr;
}

std::string report_csv(const ReportArchive& archive, const ChartSpan& span) {
    std::string out;
    const std::int64_t end = report_end(archive);
    const std::int64_t start = span_start(archive, span, end);
    if (span.source == Source::readings) {
        out += "unix_time,local_time,temperature_c,temperature_f,direction,wind_mph\n";
        for (const ReportRow& r : archive.rows) {
            // The window is open at its start and closed at its end: a reading exactly at `start`
            // is left out, one exactly at `end` is kept.
            if (r.time <= start || r.time > end) continue;
            put(out, "{},{},{:.4f},{:.4f},{},{:.4f}\n", r.time, local_text(r.time, "%Y-%m-%d %H:%M:%S"), r.celsius,
                r.fahrenheit, r.direction < 0 ? std::string() : std::to_string(r.direction), r.mph);
        }
        return out;
    }
    const bool days = span.source == Source::days;
    out += days ? "date,start_unix" : "start_unix,local_start,length_s";
    out += ",readings,readings_without_direction,temperature_mean_c,temperature_min_c,temperature_min_time,"
           "temperature_max_c,temperature_max_time,wind_mean_mph,gust_mph,gust_time,direction_deg\n";
    // A summary that straddles `start` is written whole, so the first line can begin before the
    // span. One that ends exactly at `start` is dropped.
    for (const SummaryRow& row : days ? archive.days : archive.intervals) {
        if (row.end() <= start || row.start > end) continue;
        const ReadingSummary& s = row.summary;
        double degrees = 0.0;
        // Without a mean direction the last cell stays empty, so a spreadsheet does not take it
        // for 0, which is north.
        const std::string direction = summary_mean_direction(s, degrees) ? fmt::format("{:.1f}", degrees) : "";
        if (days) {
            put(out, "{},{}", local_text(row.start, "%Y-%m-%d"), row.start);
        } else {
            put(out, "{},{},{}", row.start, local_text(row.start, "%Y-%m-%d %H:%M:%S"), row.length);
        }
        // These cells finish the line begun above; their order has to follow the shared part of
        // the header.
        put(out, ",{},{},{:.4f},{:.4f},{},{:.4f},{},{:.4f},{:.4f},{},{}\n", s.readings, s.without_direction,
            summary_mean_celsius(s), s.celsius_min, local_text(s.celsius_min_time, "%Y-%m-%d %H:%M:%S"), s.celsius_max,
            local_text(s.celsius_max_time, "%Y-%m-%d %H:%M:%S"), summary_mean_mph(s), s.gust_mph,
            local_text(s.gust_time, "%Y-%m-%d %H:%M:%S"), direction);
    }
    return out;
}

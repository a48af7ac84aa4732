#pragma once
// What a span of readings comes to: counts, means, extremes with their times and the
// vector mean of the wind directions. Summaries of adjacent spans merge exactly, so the
// archive's intervals and days, MQTT's interval state and the report all agree.

#include <cstdint>
#include <ctime>

#include "apps/weather/record.h"

struct ReadingSummary {
    std::int64_t readings = 0;
    std::int64_t without_direction = 0;
    double celsius_sum = 0.0;
    double celsius_min = 0.0;            // valid when readings > 0
    std::time_t celsius_min_time = 0;    // the first reading with the minimum
    double celsius_max = 0.0;
    std::time_t celsius_max_time = 0;
    double mph_sum = 0.0;
    double gust_mph = 0.0;               // the highest reading
    std::time_t gust_time = 0;           // the first reading with it
    // Sums of the directions as unit vectors: north is +north, east is +east.
    double direction_east = 0.0;
    double direction_north = 0.0;
};

void summary_add(ReadingSummary& summary, const WeatherRecord& record);
// Adds the readings `part` summarises; the order of merges does not change the result
// but for ties in the extremes' times, where the earlier time is kept.
void summary_merge(ReadingSummary& into, const ReadingSummary& part);

// Means of the readings summarised; only meaningful when readings > 0.
double summary_mean_celsius(const ReadingSummary& summary);
double summary_mean_mph(const ReadingSummary& summary);
// The vector mean of the directions in degrees clockwise from north, in [0, 360).
// False when no reading had a direction, or when they cancel out (as many from north
// as from south): then there is no mean direction.
bool summary_mean_direction(const ReadingSummary& summary, double& degrees);

// The start of the interval of `length` seconds (> 0) that holds `time`: intervals
// start at whole multiples of the length in Unix time, so they line up across restarts.
std::time_t summary_interval_start(std::time_t time, std::time_t length);

// The local calendar in the process's time zone (TZ), right across clock changes: the
// station's day rows and the report's days both start where local_day_start says.
std::tm local_tm(std::int64_t time);
// The first moment of the local date that `local` names (its midnight; where a clock
// change skips midnight, the first moment there is).
std::int64_t local_midnight(std::tm local);
std::int64_t local_day_start(std::int64_t time);

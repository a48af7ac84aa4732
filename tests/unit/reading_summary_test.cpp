// Summaries of readings: the vector mean of the directions, and merges that give what
// adding every reading gives.

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "apps/weather/reading_summary.h"
#include "apps/weather/station.h"

namespace {

// Builds readings by hand, feeds them through summary_add and checks the means, extremes and their
// times against values worked out separately or against a second summary built another way. The
// merge test splits one series in two and expects the joined parts to match the whole, while the
// last test covers only the rounding of times to intervals. Fahrenheit is derived from Celsius
// here, so the two fields of a reading agree.
WeatherRecord reading(std::time_t time, double celsius, std::int16_t direction, double mph) {
    WeatherRecord r;
    r.time = time;
    r.celsius = celsius;
    r.fahrenheit = celsius * 9 / 5 + 32;
    r.direction = direction;
    r.mph = mph;
    return r;
}

TEST(ReadingSummary, MeanDirectionIsTheVectorMean) {
    // Directions are compass points of 22.5° each, clockwise from north: 4 is 90°, 12 is 270° and
    // 15 is 337.5°.
    struct Case {
        const char* name;
        std::vector<std::int16_t> directions;
        bool has_mean;
        double degrees;
    } cases[] = {
        {"across north: NNW and NNE", {15, 1}, true, 0.0},
        {"east", {4}, true, 90.0},
        {"north and south cancel", {0, 8}, false, 0.0},
        {"no direction at all", {NO_DIRECTION, NO_DIRECTION}, false, 0.0},
        {"readings without one are left out", {NO_DIRECTION, 12, 12}, true, 270.0},
    };
    for (const Case& c : cases) {
        ReadingSummary s;
        std::time_t t = 1000;
        for (std::int16_t d : c.directions) summary_add(s, reading(t++, 10.0, d, 3.0));
        double degrees = -1;
        ASSERT_EQ(summary_mean_direction(s, degrees), c.has_mean) << c.name;
        if (!c.has_mean) continue;
        // The angle between the two, so that 359.99999 and 0 count as the same.
        EXPECT_NEAR(std::remainder(degrees - c.degrees, 360.0), 0.0, 1e-9) << c.name;
        // The remainder check above would accept 360.0 for north; these bounds insist on the
        // half-open range from 0 up to 360.
        EXPECT_GE(degrees, 0.0) << c.name;
        EXPECT_LT(degrees, 360.0) << c.name;
    }
    // Three from NNW, one from N, one from NNE: the mean lies west of north, near 346°.
    ReadingSummary s;
    // The wind speed is 0 in all five, so a mean weighted by speed would have nothing to work
    // with.
    for (std::int16_t d : {15, 15, 15, 0, 1}) summary_add(s, reading(1, 0, d, 0));
    double degrees = 0;
    ASSERT_TRUE(summary_mean_direction(s, degrees));
    const double r = 3.14159265358979323846 / 180.0;
    const double east = 3 * std::sin(337.5 * r) + std::sin(22.5 * r);
    const double north = 3 * std::cos(337.5 * r) + 1 + std::cos(22.5 * r);
    // East is about -0.77 and north about 4.70, so atan2 gives roughly -9.3°; adding 360 brings it
    // into range, near 350.7°.
    EXPECT_NEAR(degrees, std::atan2(east, north) / r + 360.0, 1e-9);
    EXPECT_GT(degrees, 340.0);
}

TEST(ReadingSummary, MergedPartsEqualTheWhole) {
    std::vector<WeatherRecord> readings;
    // The short cycles repeat each extreme on both sides of the split: 4.0 °C at i = 0, 13, 26 and
    // 39, and the top gust at i = 2, 13, 24 and 35.
    for (int i = 0; i < 40; ++i)
        readings.push_back(reading(5000 + 2 * i, 10.0 + (i * 7 % 13) - 6.0, static_cast<std::int16_t>(i % 17),
                                   (i * 5 % 11) * 1.5));
    ReadingSummary whole;
    for (const auto& r : readings) summary_add(whole, r);
    ReadingSummary first, second, merged;
    for (std::size_t i = 0; i < readings.size(); ++i) summary_add(i < 17 ? first : second, readings[i]);
    summary_merge(merged, second);  // the later part first: order must not matter
    summary_merge(merged, first);
    summary_merge(merged, ReadingSummary{});  // an empty part changes nothing

    EXPECT_EQ(merged.readings, 40);
    EXPECT_EQ(merged.without_direction, whole.without_direction);
    EXPECT_EQ(whole.without_direction, 2);  // i % 17 == 16 at i = 16 and 33
    EXPECT_DOUBLE_EQ(summary_mean_celsius(merged), summary_mean_celsius(whole));
    EXPECT_DOUBLE_EQ(summary_mean_mph(merged), summary_mean_mph(whole));
    EXPECT_EQ(merged.celsius_min, whole.celsius_min);
    // The later part was merged first, so a merge that kept the extreme it already held on a tie
    // would report i = 26 here instead of i = 0.
    EXPECT_EQ(merged.celsius_min_time, whole.celsius_min_time);
    EXPECT_EQ(merged.celsius_max, whole.celsius_max);
    EXPECT_EQ(merged.celsius_max_time, whole.celsius_max_time);
    EXPECT_EQ(merged.gust_mph, whole.gust_mph);
    EXPECT_EQ(merged.gust_time, whole.gust_time);
    // Ties keep the first reading with the extreme.
    EXPECT_EQ(whole.gust_mph, 15.0);
    EXPECT_EQ(whole.gust_time, 5000 + 2 * 2);
    double a = 0, b = 0;
    ASSERT_TRUE(summary_mean_direction(merged, a));
    ASSERT_TRUE(summary_mean_direction(whole, b));
    // Sines and cosines are added in a different order in the two summaries, so rounding may
    // differ slightly.
    EXPECT_NEAR(a, b, 1e-9);
}

TEST(ReadingSummary, IntervalsStartAtWholeMultiples) {
    EXPECT_EQ(summary_interval_start(1000, 300), 900);
    EXPECT_EQ(summary_interval_start(900, 300), 900);
    EXPECT_EQ(summary_interval_start(1199, 300), 900);
    // Rounding goes down, not toward zero: plain integer division would put -1 in the interval
    // starting at 0.
    EXPECT_EQ(summary_interval_start(-1, 300), -300);
}

}  // namespace

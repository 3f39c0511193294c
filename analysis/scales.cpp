/*
 * Converts between the units of the analysis and those of its display: frequency to and from
 * columns on a logarithmic axis, and levels to rows or millivolts. Both frequency directions go
 * through Log10f, and volts reach a row by way of a level. Intermediate roundings to float affect
 * the results, so the casts are part of the arithmetic.
 */
#include <cmath>

#include "analysis/analysis.h"
#include "analysis/internal.h"

float Log10f(float x) {
    const float lnX = static_cast<float>(std::log(static_cast<double>(x)));
    const float ln10 = static_cast<float>(std::log(10.0));
    return static_cast<float>(static_cast<double>(lnX) / static_cast<double>(ln10));
}

int32_t FrequencyToX(float frequencyHz, int32_t width) {
    const float l0 = Log10f(FMIN_HZ);
    const float l1 = Log10f(FMAX_HZ);
    const float lf = Log10f(frequencyHz);
    const double fraction =
        (static_cast<double>(lf) - static_cast<double>(l0)) / (static_cast<double>(l1) - static_cast<double>(l0));
    // Truncates toward zero; FMAX_HZ itself gives width, one past the last column.
    return static_cast<int32_t>(fraction * width);
}

// For example, 10 to 1000 Hz with count 4 puts index 2 at exponent 2, about 100 Hz. Index count
// would give fmaxHz, so the last index stays below it.
float LogSpacedFrequency(int32_t index, int32_t count, float fminHz, float fmaxHz) {
    const float low = Log10f(fminHz);
    const double span = static_cast<double>(Log10f(fmaxHz)) - static_cast<double>(low);
    // The exponent is rounded to float before the power: that is what puts column 0 on exactly
    // 10 Hz and keeps every column's frequency reproducible.
    const float exponent = static_cast<float>(index * span / count + static_cast<double>(low));
    return static_cast<float>(std::pow(10.0, static_cast<double>(exponent)));
}

float ColumnFrequency(int32_t column, int32_t width) {
    return LogSpacedFrequency(column, width, FMIN_HZ, FMAX_HZ);
}

// A level of 0.1 spans the full height: with top 0, bottom 200 and height 200, level 0.05 gives
// row 100.
int32_t LevelToY(float level, const ViewRect& rect) {
    const double height = rect.Height();
    return rect.bottom - static_cast<int32_t>(height * static_cast<double>(level) * 10.0) - rect.top;
}

int32_t VoltsToY(float volts, const ViewRect& rect) {
    const float level = static_cast<float>(static_cast<double>(volts) / static_cast<double>(VOLTS_PER_LEVEL));
    return LevelToY(level, rect);
}

float LevelToMillivolts(float level) {
    return static_cast<float>(static_cast<double>(level) * static_cast<double>(VOLTS_PER_LEVEL) * 1000.0);
}

double HzToKhz(float frequencyHz) {
    // The float constant widens to slightly more than 0.001, so 1000 Hz gives just over 1.
    return static_cast<double>(frequencyHz) * static_cast<double>(0.001f);
}

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "analysis/analysis.h"

namespace {

TEST(AnalyseFrame, OneKilohertzToneOfAmplitude13107PeaksAtColumn320) {
    ReleaseAnalysisTables();
    std::vector<int16_t> block(2205);
    for (size_t k = 0; k < block.size(); ++k) {
        block[k] = static_cast<int16_t>(std::lround(13107.0 * std::sin(2.0 * M_PI * 1000.0 * k / 44100.0)));
    }
    const ViewRect rect{0, 0, 480, 325};
    PeakHoldTrace hold = MakePeakHoldTrace(rect);
    FrameResult result;
    AnalyseFrame(block, rect, hold, result);
    EXPECT_EQ(result.peak.column, 320);
    EXPECT_EQ(result.peak.row, 1);
    EXPECT_EQ(result.peak.frequency, 1000.0f);
    EXPECT_NEAR(result.peak.level, 0.09995, 0.00005);
    ReleaseAnalysisTables();
}

}  // namespace

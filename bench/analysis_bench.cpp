#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "analysis/analysis.h"

namespace {

void BM_AnalyseFrame(benchmark::State& state) {
    const ViewRect rect{0, 0, static_cast<int32_t>(state.range(0)), 325};
    std::vector<int16_t> block(static_cast<size_t>(state.range(1)));
    for (size_t k = 0; k < block.size(); ++k) {
        block[k] = static_cast<int16_t>(std::lround(13107.0 * std::sin(2.0 * M_PI * 1000.0 * k / 44100.0)));
    }
    ReleaseAnalysisTables();
    PeakHoldTrace hold = MakePeakHoldTrace(rect);
    FrameResult result;
    AnalyseFrame(block, rect, hold, result);
    for (auto _ : state) {
        AnalyseFrame(block, rect, hold, result);
        benchmark::DoNotOptimize(result.peak);
    }
    ReleaseAnalysisTables();
}
BENCHMARK(BM_AnalyseFrame)->Args({480, 2205})->Unit(benchmark::kMicrosecond);

}  // namespace

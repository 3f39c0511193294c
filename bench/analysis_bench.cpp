#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "analysis/analysis.h"
#include "tests/plain_analysis.h"

namespace {

// A 1 kHz tone: the data does not change the work, only the peak.
std::vector<int16_t> ToneBlock(int64_t length) {
    std::vector<int16_t> block(static_cast<size_t>(length));
    for (size_t k = 0; k < block.size(); ++k) {
        block[k] = static_cast<int16_t>(std::lround(13107.0 * std::sin(2.0 * M_PI * 1000.0 * k / 44100.0)));
    }
    return block;
}

ViewRect BenchRect(const benchmark::State& state) {
    return ViewRect{0, 0, static_cast<int32_t>(state.range(0)), 325};
}

// The shipped frame analysis, tables already built.
void BM_AnalyseFrame(benchmark::State& state) {
    const ViewRect rect = BenchRect(state);
    const std::vector<int16_t> block = ToneBlock(state.range(1));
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

// The plain column-by-column loop over row-major copies of the same kernels: the baseline.
void BM_AnalyseFramePlainLoop(benchmark::State& state) {
    const ViewRect rect = BenchRect(state);
    const std::vector<int16_t> block = ToneBlock(state.range(1));
    ReleaseAnalysisTables();
    PeakHoldTrace hold = MakePeakHoldTrace(rect);
    FrameResult result;
    AnalyseFrame(block, rect, hold, result);
    // The kept tables, whatever the arguments; copied row by row, then released so that only the
    // copies are in memory.
    const PlainKernels kernels =
        CopyKernelRows(BuildKernelTables(FMIN_HZ, FMAX_HZ, rect.Width(), 0, nullptr));
    ReleaseAnalysisTables();
    for (auto _ : state) {
        PlainAnalyseFrame(block, rect, kernels, hold, result);
        benchmark::DoNotOptimize(result.peak);
    }
}
BENCHMARK(BM_AnalyseFramePlainLoop)->Args({480, 2205})->Unit(benchmark::kMicrosecond);

// The first frame's table build, from nothing each time.
void BM_BuildTables(benchmark::State& state) {
    const int32_t columns = static_cast<int32_t>(state.range(0));
    const int32_t length = static_cast<int32_t>(state.range(1));
    for (auto _ : state) {
        state.PauseTiming();
        ReleaseAnalysisTables();
        state.ResumeTiming();
        const std::vector<float>& window = BuildWindowTable(length, WINDOW_SCALE);
        benchmark::DoNotOptimize(BuildKernelTables(FMIN_HZ, FMAX_HZ, columns, length, &window).values.data());
    }
    ReleaseAnalysisTables();
}
BENCHMARK(BM_BuildTables)->Args({480, 2205})->Unit(benchmark::kMillisecond);

}  // namespace

#include <benchmark/benchmark.h>
#ifdef __x86_64__
#include <emmintrin.h>
#endif

#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "tests/plain_analysis.h"

namespace {

// A 1 kHz tone of amplitude 13107 (row 1 of 325), as a live tone shows.
std::vector<int16_t> ToneBlock(int64_t length) {
    std::vector<int16_t> block(static_cast<size_t>(length));
    for (size_t k = 0; k < block.size(); ++k) {
        block[k] = static_cast<int16_t>(std::lround(13107.0 * std::sin(2.0 * M_PI * 1000.0 * k / 44100.0)));
    }
    return block;
}

// Uniform noise at full scale: every column high up the view, the most rows of all to settle.
std::vector<int16_t> NoiseBlock(int64_t length) {
    std::mt19937 random(1);
    std::uniform_int_distribution<int32_t> value(-32768, 32767);
    std::vector<int16_t> block(static_cast<size_t>(length));
    for (int16_t& sample : block) {
        sample = static_cast<int16_t>(value(random));
    }
    return block;
}

ViewRect BenchRect(const benchmark::State& state) {
    return ViewRect{0, 0, static_cast<int32_t>(state.range(0)), 325};
}

using FrameAnalysis = void (*)(std::span<const int16_t> samples, const ViewRect& rect,
                               PeakHoldTrace& peakHold, FrameResult& result);

// Pushes every cache line of `table` out of every cache level, back to memory.
void EvictFromCaches(std::span<const std::byte> table) {
    constexpr uintptr_t LINE = 64;
    const uintptr_t begin = reinterpret_cast<uintptr_t>(table.data()) & ~(LINE - 1);
    const uintptr_t end = reinterpret_cast<uintptr_t>(table.data() + table.size());
    for (uintptr_t line = begin; line < end; line += LINE) {
#ifdef __x86_64__
        _mm_clflush(reinterpret_cast<const void*>(line));
#else
        asm volatile("dc civac, %0" : : "r"(line) : "memory");
#endif
    }
#ifdef __x86_64__
    _mm_mfence();
#else
    asm volatile("dsb ish" : : : "memory");
#endif
}

// What lies between two frames, outside the timing.
enum class Between {
    NOTHING,      // frame after frame, the tables in the caches
    COLD_TABLES,  // the tables and the frame's working memory flushed from every cache level
    IDLE_50_MS,   // flushed as above, then 50 ms asleep, as the program waits for the next block
};

// Frame after frame of `block`, tables already built. In the program, 50 ms of capture, drawing
// and the rest of the desktop lie between two frames, and the tables are no longer in the caches:
// COLD_TABLES flushes the tables' own lines, and those of the frame's working memory, with clflush
// before each frame. Sweeping a buffer larger than the last-level cache would also evict the code,
// the stack and the block (which the program has hot: the block was just captured) and would cost
// far more than a frame on a machine with a large shared cache. IDLE_50_MS also sleeps as the
// program does: a virtual CPU that slows while its thread idles shows it here, as in the program.
void RunFrames(benchmark::State& state, FrameAnalysis analyse, const std::vector<int16_t>& block,
               Between between) {
    const ViewRect rect = BenchRect(state);
    ReleaseAnalysisTables();
    PeakHoldTrace hold = MakePeakHoldTrace(rect);
    FrameResult result;
    analyse(block, rect, hold, result);
    const KernelTables& kernels = BuildKernelTables(FMIN_HZ, FMAX_HZ, 0, 0, nullptr);
    for (auto _ : state) {
        if (between != Between::NOTHING) {
            state.PauseTiming();
            EvictFromCaches(std::as_bytes(std::span(kernels.window)));
            EvictFromCaches(std::as_bytes(std::span(kernels.halves)));
            EvictFromCaches(std::as_bytes(std::span(kernels.minors)));
            EvictFromCaches(std::as_bytes(std::span(kernels.minorFlags)));
            const FrameScratch& scratch = KeptFrameScratch();
            for (const std::vector<float>* values :
                 {&scratch.before, &scratch.after, &scratch.lower, &scratch.upper}) {
                EvictFromCaches(std::as_bytes(std::span(*values)));
            }
            EvictFromCaches(std::as_bytes(std::span(scratch.rowInDoubt)));
            EvictFromCaches(std::as_bytes(std::span(scratch.windows.data(), scratch.windows.capacity())));
            if (between == Between::IDLE_50_MS) {
                std::this_thread::sleep_for(std::chrono::milliseconds(50));
            }
            state.ResumeTiming();
        }
        analyse(block, rect, hold, result);
        benchmark::DoNotOptimize(result.peak);
    }
    ReleaseAnalysisTables();
}

// The shipped frame analysis: fast sums, and the exact sums where the fast ones leave a doubt.
void BM_AnalyseFrame(benchmark::State& state) {
    RunFrames(state, AnalyseFrame, ToneBlock(state.range(1)), Between::NOTHING);
}
BENCHMARK(BM_AnalyseFrame)->Args({480, 2205})->Unit(benchmark::kMicrosecond);

void BM_AnalyseFrameColdTables(benchmark::State& state) {
    RunFrames(state, AnalyseFrame, ToneBlock(state.range(1)), Between::COLD_TABLES);
}
BENCHMARK(BM_AnalyseFrameColdTables)->Args({480, 2205})->Unit(benchmark::kMicrosecond);

// A hundred frames, each after 50 ms asleep: 5 s a repetition.
void BM_AnalyseFrameAfterIdle(benchmark::State& state) {
    RunFrames(state, AnalyseFrame, ToneBlock(state.range(1)), Between::IDLE_50_MS);
}
BENCHMARK(BM_AnalyseFrameAfterIdle)->Args({480, 2205})->Iterations(100)->Unit(benchmark::kMicrosecond);

void BM_AnalyseFrameNoise(benchmark::State& state) {
    RunFrames(state, AnalyseFrame, NoiseBlock(state.range(1)), Between::NOTHING);
}
BENCHMARK(BM_AnalyseFrameNoise)->Args({480, 2205})->Unit(benchmark::kMicrosecond);

// Every column's exact sums, as every frame ran before the fast sums: the baseline of the above.
void AnalyseFrameExactly(std::span<const int16_t> samples, const ViewRect& rect, PeakHoldTrace& peakHold,
                         FrameResult& result) {
    ExactAnalyseFrame(samples, rect, peakHold, result);
}

void BM_AnalyseFrameExact(benchmark::State& state) {
    RunFrames(state, AnalyseFrameExactly, ToneBlock(state.range(1)), Between::NOTHING);
}
BENCHMARK(BM_AnalyseFrameExact)->Args({480, 2205})->Unit(benchmark::kMicrosecond);

void BM_AnalyseFrameExactColdTables(benchmark::State& state) {
    RunFrames(state, AnalyseFrameExactly, ToneBlock(state.range(1)), Between::COLD_TABLES);
}
BENCHMARK(BM_AnalyseFrameExactColdTables)->Args({480, 2205})->Unit(benchmark::kMicrosecond);

void BM_AnalyseFrameExactAfterIdle(benchmark::State& state) {
    RunFrames(state, AnalyseFrameExactly, ToneBlock(state.range(1)), Between::IDLE_50_MS);
}
BENCHMARK(BM_AnalyseFrameExactAfterIdle)->Args({480, 2205})->Iterations(100)->Unit(benchmark::kMicrosecond);

// The plain column-by-column loop over row-major kernels of the same values: the baseline.
void BM_AnalyseFramePlainLoop(benchmark::State& state) {
    const ViewRect rect = BenchRect(state);
    const std::vector<int16_t> block = ToneBlock(state.range(1));
    const int32_t length = static_cast<int32_t>(block.size());
    PeakHoldTrace hold = MakePeakHoldTrace(rect);
    FrameResult result;
    ReleaseAnalysisTables();
    const PlainKernels kernels =
        DirectKernelRows(FMIN_HZ, FMAX_HZ, rect.Width(), length, &BuildWindowTable(length, WINDOW_SCALE));
    ReleaseAnalysisTables();  // only the rows stay in memory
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
        benchmark::DoNotOptimize(BuildKernelTables(FMIN_HZ, FMAX_HZ, columns, length, &window).halves.data());
    }
    ReleaseAnalysisTables();
}
BENCHMARK(BM_BuildTables)->Args({480, 2205})->Unit(benchmark::kMillisecond);

// ---------------------------------------------------------------------------------------------
// Each instruction set's fast analysis against its own exact sums, forced through the dispatch as
// QUORIN_ANALYSIS_ISA and QUORIN_ANALYSIS=exact force it, tables flushed before each frame. A
// path this machine lacks is skipped with a line on standard error saying so. Read fast / exact
// from the same run:
//   build/bench/quorin_bench --benchmark_filter=BM_Path --benchmark_repetitions=10
//       --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only=true

std::vector<int16_t> ImpulseBlock(int64_t length, int64_t at) {
    std::vector<int16_t> block(static_cast<size_t>(length), 0);
    block[static_cast<size_t>(at)] = 32767;
    return block;
}

// An impulse with a faint sample beside it or after it: the levels of every column, or of the tops
// of a slow ripple across the view, are level with one another to within the bound, so every such
// column is a candidate for the peak. Beside it (the peak in the last group, which the fast sums
// take first, followed by the lowest ones), or five samples after it (a ripple of ties across the
// view, a fifth of the columns).
std::vector<int16_t> ImpulseWithBlock(int64_t length, int64_t offset, int16_t value) {
    std::vector<int16_t> block = ImpulseBlock(length, length / 2);
    block[static_cast<size_t>(length / 2 + offset)] = value;
    return block;
}

struct PathBlock {
    const char* name;
    std::vector<int16_t> (*make)(int64_t length);
};
const PathBlock PATH_BLOCKS[] = {
    {"tone", ToneBlock},
    {"noise", NoiseBlock},
    {"impulse_at_centre", [](int64_t length) { return ImpulseBlock(length, length / 2); }},
    {"impulse_early", [](int64_t length) { return ImpulseBlock(length, length / 8); }},
    {"impulse_pair", [](int64_t length) { return ImpulseWithBlock(length, 1, -1); }},
    {"impulse_echo", [](int64_t length) { return ImpulseWithBlock(length, 5, -3); }},
};

void PathFrames(benchmark::State& state, KernelSumPath path, bool exactOnly, const PathBlock& block) {
    UseKernelSumPath(path);
    UseExactSumsOnly(exactOnly);
    RunFrames(state, AnalyseFrame, block.make(state.range(1)), Between::COLD_TABLES);
    UseExactSumsOnly(false);
    UseKernelSumPath(WidestKernelSumPath());
}

// The walks a frame weighs against each other (KernelSumFunctions' costs): over every group of the
// program's tables, flushed before each repetition, the fast sums, the exact sums of whole groups
// and those of every column by windows, EXACT_WINDOWS a walk.
enum class Walk { FAST, GROUPS, WINDOWS };

void PathWalks(benchmark::State& state, KernelSumPath path, Walk walk) {
    UseKernelSumPath(path);
    const ViewRect rect = BenchRect(state);
    const std::vector<int16_t> block = NoiseBlock(state.range(1));
    ReleaseAnalysisTables();
    PeakHoldTrace hold = MakePeakHoldTrace(rect);
    FrameResult result;
    AnalyseFrame(block, rect, hold, result);  // builds the tables and fills the windowed samples
    const KernelTables& kernels = BuildKernelTables(FMIN_HZ, FMAX_HZ, 0, 0, nullptr);
    const FrameScratch& scratch = KeptFrameScratch();
    const KernelSumFunctions& sums = ActiveKernelSums();
    std::vector<int32_t> windows;
    for (int32_t first = 0; first < kernels.columns; first += EXACT_WINDOW_COLUMNS) {
        windows.push_back(first);
    }
    for (auto _ : state) {
        state.PauseTiming();
        EvictFromCaches(std::as_bytes(std::span(kernels.window)));
        EvictFromCaches(std::as_bytes(std::span(kernels.halves)));
        EvictFromCaches(std::as_bytes(std::span(kernels.minors)));
        EvictFromCaches(std::as_bytes(std::span(kernels.minorFlags)));
        state.ResumeTiming();
        float re[KERNEL_GROUP_COLUMNS];
        float im[KERNEL_GROUP_COLUMNS];
        FastGroupSums fast;
        switch (walk) {
            case Walk::FAST:
                for (int32_t first = 0; first < kernels.columns; first += KERNEL_GROUP_COLUMNS) {
                    sums.fast(kernels, first, scratch.before.data(), scratch.after.data(), fast);
                    benchmark::DoNotOptimize(fast);
                }
                break;
            case Walk::GROUPS:
                for (int32_t first = 0; first < kernels.columns; first += KERNEL_GROUP_COLUMNS) {
                    sums.group(kernels, first, block.data(), kernels.length, re, im);
                    benchmark::DoNotOptimize(re);
                }
                break;
            case Walk::WINDOWS:
                for (size_t first = 0; first < windows.size(); first += EXACT_WINDOWS) {
                    sums.windows(kernels, &windows[first], EXACT_WINDOWS, block.data(), kernels.length, re,
                                 im);
                    benchmark::DoNotOptimize(re);
                }
                break;
        }
    }
    ReleaseAnalysisTables();
    UseKernelSumPath(WidestKernelSumPath());
}

const bool g_pathBenchmarks = [] {
    for (const KernelSumPath path : KERNEL_SUM_PATHS) {
        const std::string name = KernelSumPathName(path);
        if (!KernelSumPathSupported(path)) {
            std::fprintf(stderr, "BM_Path/%s, BM_PathWalk/%s: skipped, this processor lacks %s\n",
                         name.c_str(), name.c_str(), name.c_str());
            continue;
        }
        for (const PathBlock& block : PATH_BLOCKS) {
            for (const bool exactOnly : {false, true}) {
                benchmark::RegisterBenchmark(
                    ("BM_Path/" + name + "/" + block.name + (exactOnly ? "/exact" : "/fast")).c_str(),
                    [=](benchmark::State& state) { PathFrames(state, path, exactOnly, block); })
                    ->Args({480, 2205})
                    ->Unit(benchmark::kMicrosecond);
            }
        }
        for (const auto& [walkName, walk] : {std::pair{"fast", Walk::FAST}, std::pair{"groups", Walk::GROUPS},
                                             std::pair{"windows", Walk::WINDOWS}}) {
            benchmark::RegisterBenchmark(("BM_PathWalk/" + name + "/" + walkName).c_str(),
                                         [=](benchmark::State& state) { PathWalks(state, path, walk); })
                ->Args({480, 2205})
                ->Unit(benchmark::kMicrosecond);
        }
    }
    return true;
}();

}  // namespace

// The frame analysis (fast sums, bounds, exact sums where the bounds leave a doubt) against every
// column's exact sums: the same rows, peak-hold rows, peak column, row and level bits for every
// frame, and every column's interval of levels holding its exact level.
//
// The comparison runs a mix of frames on every instruction set this machine runs: tones on and
// between columns at amplitudes up to and past full scale (clipped), noise, silence, DC, single
// impulses, short and long blocks, the program's view and the sizes the desktop's dpi gives, and
// blocks built to put a level within one unit in the last place of a row boundary or to make two
// columns tie for the peak. It runs FAST_ANALYSIS_FRAMES frames a path, or as many as the
// environment variable QUORIN_FAST_ANALYSIS_FRAMES says, and prints how many columns each kind
// of block sent to the exact sums.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <bit>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <numbers>
#include <random>
#include <string>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "tests/plain_analysis.h"
#include "tests/support/allocation_count.h"
#include "tests/support/analysis_blocks.h"

namespace {

constexpr int64_t FAST_ANALYSIS_FRAMES = 3000;
constexpr int32_t BLOCK_SAMPLES_OF_THE_PROGRAM = 2205;
constexpr double SAMPLE_RATE_HZ = 44100.0;

int64_t FramesPerPath() {
    const char* frames = std::getenv("QUORIN_FAST_ANALYSIS_FRAMES");
    return frames != nullptr && frames[0] != '\0' ? std::atoll(frames) : FAST_ANALYSIS_FRAMES;
}

int16_t Clipped(double value) {
    return static_cast<int16_t>(std::clamp(std::lround(value), -32768L, 32767L));
}

std::vector<int16_t> Tone(double frequencyHz, double amplitude, double phase, int32_t length) {
    std::vector<int16_t> block(static_cast<size_t>(length));
    for (size_t k = 0; k < block.size(); ++k) {
        block[k] = Clipped(
            amplitude *
            std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(k) / SAMPLE_RATE_HZ + phase));
    }
    return block;
}

// Units in the last place between two non-negative floats.
int64_t UlpDistance(float a, float b) {
    return std::abs(static_cast<int64_t>(std::bit_cast<uint32_t>(a)) -
                    static_cast<int64_t>(std::bit_cast<uint32_t>(b)));
}

// The exact levels of `columns` (at most EXACT_WINDOW_COLUMNS apart, within one group), by the
// exact sums the frame itself falls back on.
std::vector<float> ExactLevels(const KernelTables& kernels, const std::vector<int16_t>& block,
                               const std::vector<int32_t>& columns) {
    const int32_t lane = columns.front() % KERNEL_GROUP_COLUMNS;
    const int32_t window =
        columns.front() - std::max(0, lane - (KERNEL_GROUP_COLUMNS - EXACT_WINDOW_COLUMNS));
    const int32_t n = std::min(static_cast<int32_t>(block.size()), kernels.length);
    float re[EXACT_WINDOWS * EXACT_WINDOW_COLUMNS];
    float im[EXACT_WINDOWS * EXACT_WINDOW_COLUMNS];
    ActiveKernelSums().windows(kernels, &window, 1, block.data(), n, re, im);
    std::vector<float> levels;
    for (const int32_t column : columns) {
        levels.push_back(PlainLevel(re[column - window], im[column - window], n));
    }
    return levels;
}

// Changes samples of `block` until `done` holds for the exact levels of `columns`, steering by
// `objective`, a weighted sum of those levels to be brought to `target`: first the sample of the
// largest effect, as far as the windowed kernels say the objective asks; then, once that is less
// than one step, the sample whose single step comes closest to the rest without passing it.
// Near the goal the float roundings make the steps a random walk, which ends on the goal within
// a few dozen steps. Returns whether it got there.
template <typename Done>
bool Nudge(const KernelTables& kernels, std::vector<int16_t>& block, const std::vector<int32_t>& columns,
           const std::vector<double>& weights, double target, Done done, std::mt19937& random) {
    const int32_t n = std::min(static_cast<int32_t>(block.size()), kernels.length);
    std::vector<double> slope(static_cast<size_t>(n));
    for (int32_t step = 0; step < 400; ++step) {
        const std::vector<float> levels = ExactLevels(kernels, block, columns);
        if (done(levels)) {
            return true;
        }
        double objective = -target;
        for (size_t c = 0; c < columns.size(); ++c) {
            objective += weights[c] * static_cast<double>(levels[c]);
        }
        // d level / d x_k = (re cosine_k + im sine_k) / (|sums| n), the sums taken in double.
        std::fill(slope.begin(), slope.end(), 0.0);
        for (size_t c = 0; c < columns.size(); ++c) {
            double re = 0.0;
            double im = 0.0;
            for (int32_t k = 0; k < n; ++k) {
                re += static_cast<double>(kernels.Cosine(columns[c], k)) * block[static_cast<size_t>(k)];
                im += static_cast<double>(kernels.Sine(columns[c], k)) * block[static_cast<size_t>(k)];
            }
            const double magnitude = std::max(std::hypot(re, im), 1e-30);
            for (int32_t k = 0; k < n; ++k) {
                slope[static_cast<size_t>(k)] +=
                    weights[c] * (re * kernels.Cosine(columns[c], k) + im * kernels.Sine(columns[c], k)) /
                    (magnitude * n);
            }
        }
        const auto effect = [&](int32_t k) { return std::abs(slope[static_cast<size_t>(k)]); };
        const auto move = [&](int32_t k, double by) {
            int16_t& sample = block[static_cast<size_t>(k)];
            const long moved =
                std::clamp(sample + std::lround(std::clamp(by, -65536.0, 65536.0)), -32768L, 32767L);
            const bool changed = moved != sample;
            sample = static_cast<int16_t>(moved);
            return changed;
        };
        int32_t strongest = 0;
        for (int32_t k = 1; k < n; ++k) {
            strongest = effect(k) > effect(strongest) ? k : strongest;
        }
        if (effect(strongest) > 0.0 && std::abs(objective) >= effect(strongest) &&
            move(strongest, -objective / slope[static_cast<size_t>(strongest)])) {
            continue;
        }
        std::vector<int32_t> fitting;  // samples whose single step is within the rest, largest first
        for (int32_t k = 0; k < n; ++k) {
            if (effect(k) > 0.0 && effect(k) <= 2.0 * std::abs(objective)) {
                fitting.push_back(k);
            }
        }
        std::sort(fitting.begin(), fitting.end(),
                  [&](int32_t a, int32_t b) { return effect(a) > effect(b); });
        if (fitting.empty()) {
            return false;
        }
        const int32_t k = fitting[random() % std::min<size_t>(fitting.size(), 8)];
        move(k, (slope[static_cast<size_t>(k)] > 0.0) == (objective > 0.0) ? -1.0 : 1.0);
    }
    return false;
}

// The kinds of block, with how many columns each sent to the exact sums.
enum Kind {
    TONE_ON_COLUMN,
    TONE_BETWEEN_COLUMNS,
    CLIPPED_TONE,
    TWO_TONES,
    NOISE,
    QUIET_NOISE,
    SILENCE,
    DC,
    IMPULSE,
    IMPULSE_AT_CENTRE,
    ROW_BOUNDARY,
    PEAK_TIE,
    KINDS
};
// How often each kind comes, out of KIND_WEIGHT_TOTAL: the built blocks cost a few dozen exact
// sums each.
constexpr std::array<int32_t, KINDS> KIND_WEIGHTS = {12, 12, 8, 8, 12, 6, 6, 6, 6, 4, 2, 2};
constexpr int32_t KIND_WEIGHT_TOTAL = 84;
constexpr std::array<const char*, KINDS> KIND_NAMES = {"tone on a column",
                                                       "tone between columns",
                                                       "clipped tone",
                                                       "two tones",
                                                       "noise",
                                                       "quiet noise",
                                                       "silence",
                                                       "DC",
                                                       "impulse",
                                                       "impulse at the centre",
                                                       "level at a row boundary",
                                                       "tie for the peak"};

struct Tally {
    int64_t frames = 0;
    int64_t columns = 0;
    int64_t exactColumns = 0;
    int64_t built = 0;  // adversarial blocks that reached their goal
};

// Tables of `columns` x `length`, with the view heights frames of them use.
struct TableCase {
    int32_t columns;
    int32_t length;
    std::array<int32_t, 2> heights;
    int32_t perMille;  // share of the frames
};
// The program's view; the sizes the desktop's dpi gives it; full blocks on a narrow view; and
// small tables whose frames cost little, of odd and even lengths and partly used groups.
constexpr TableCase TABLE_CASES[] = {
    {480, 2205, {325, 325}, 20},   {560, 2205, {400, 400}, 5}, {720, 2205, {475, 475}, 5},
    {800, 2205, {575, 575}, 5},    {960, 2205, {625, 625}, 5}, {96, 2205, {325, 625}, 60},
    {200, 1024, {325, 2000}, 100}, {48, 441, {325, 475}, 400}, {100, 333, {400, 10000}, 200},
    {150, 334, {575, 1}, 100},     {7, 64, {625, 7}, 90},      {3, 2, {325, 1}, 10},
};

class FastAnalysis : public ::testing::TestWithParam<KernelSumPath> {
protected:
    void SetUp() override {
        if (!KernelSumPathSupported(GetParam())) {
            GTEST_SKIP() << "this machine does not run the path";
        }
        ASSERT_TRUE(UseKernelSumPath(GetParam()));
    }
    void TearDown() override {
        ReleaseAnalysisTables();
        UseKernelSumPath(WidestKernelSumPath());
    }

    // Builds the tables a frame of `length` samples on a view `columns` wide would build.
    static const KernelTables& Tables(int32_t columns, int32_t length) {
        ReleaseAnalysisTables();
        return BuildKernelTables(FMIN_HZ, FMAX_HZ, columns, length, &BuildWindowTable(length, WINDOW_SCALE));
    }

    // Analyses `block` both ways on `view`, each from its own copy of the peak-hold trace, and
    // compares everything. Returns false after reporting the first difference.
    bool Compare(const std::vector<int16_t>& block, const ViewRect& view, Kind kind,
                 const std::string& where) {
        PeakHoldTrace exactHold = m_hold;
        FrameResult exact;
        ExactAnalyseFrame(block, view, exactHold, exact, &m_levels);
        FrameResult fast;
        AnalyseFrame(block, view, m_hold, fast);
        const FrameScratch& scratch = KeptFrameScratch();

        Tally& tally = m_tallies[kind];
        ++tally.frames;
        tally.columns += static_cast<int64_t>(exact.rows.size());
        tally.exactColumns += scratch.exactColumns;

        const std::string what = where + ", " + KIND_NAMES[kind] + ", " + std::to_string(block.size()) +
                                 " samples, view " + std::to_string(view.Width()) + " x " +
                                 std::to_string(view.Height());
        EXPECT_EQ(fast.rows, exact.rows) << what;
        EXPECT_EQ(m_hold.rows, exactHold.rows) << what;
        EXPECT_EQ(fast.peak.column, exact.peak.column) << what;
        EXPECT_EQ(fast.peak.row, exact.peak.row) << what;
        EXPECT_EQ(std::bit_cast<uint32_t>(fast.peak.level), std::bit_cast<uint32_t>(exact.peak.level))
            << what << ": " << fast.peak.level << " vs " << exact.peak.level;
        EXPECT_EQ(fast.peak.frequency, exact.peak.frequency) << what;
        for (size_t i = 0; i < m_levels.size(); ++i) {
            EXPECT_TRUE(scratch.lower[i] <= m_levels[i] && m_levels[i] <= scratch.upper[i])
                << what << ", column " << i << ": level " << m_levels[i] << " outside [" << scratch.lower[i]
                << ", " << scratch.upper[i] << "]";
            if (::testing::Test::HasFailure()) {
                return false;
            }
        }
        m_hold = exactHold;
        return !::testing::Test::HasFailure();
    }

    void PrintTallies(const std::string& title) const {
        std::printf("%s\n  %-26s %10s %12s %12s %9s\n", title.c_str(), "kind of block", "frames", "columns",
                    "exact", "share");
        for (int32_t kind = 0; kind < KINDS; ++kind) {
            const Tally& tally = m_tallies[static_cast<size_t>(kind)];
            std::printf("  %-26s %10lld %12lld %12lld %8.3f%%", KIND_NAMES[static_cast<size_t>(kind)],
                        static_cast<long long>(tally.frames), static_cast<long long>(tally.columns),
                        static_cast<long long>(tally.exactColumns),
                        tally.columns > 0 ? 100.0 * static_cast<double>(tally.exactColumns) /
                                                static_cast<double>(tally.columns)
                                          : 0.0);
            if (kind == ROW_BOUNDARY || kind == PEAK_TIE) {
                std::printf("  (%lld built)", static_cast<long long>(tally.built));
            }
            std::printf("\n");
        }
    }

    PeakHoldTrace m_hold;
    std::vector<float> m_levels;
    std::array<Tally, KINDS> m_tallies{};
};

// Every column's frequency as the tables have it.
double TableFrequency(const KernelTables& kernels, double column) {
    return std::pow(10.0, 1.0 + 3.0 * column / kernels.columns);
}

TEST_P(FastAnalysis, EveryFrameIsTheExactFrame) {
    const int64_t total = FramesPerPath();
    std::mt19937 random(18);
    const auto uniform = [&](double low, double high) {
        return std::uniform_real_distribution<double>(low, high)(random);
    };
    const auto integer = [&](int32_t low, int32_t high) {
        return std::uniform_int_distribution<int32_t>(low, high)(random);
    };
    const auto start = std::chrono::steady_clock::now();
    int64_t frames = 0;

    for (const TableCase& table : TABLE_CASES) {
        const KernelTables& kernels = Tables(table.columns, table.length);
        const int64_t planned = std::max<int64_t>(1, total * table.perMille / 1000);
        ViewRect view{};
        for (int64_t frame = 0; frame < planned; ++frame, ++frames) {
            // A new view every 16 frames, the peak-hold trace carried between them: mostly the
            // tables' own width, sometimes narrower or wider than the tables.
            if (frame % 16 == 0) {
                const int32_t choice = integer(0, 7);
                const int32_t width = choice < 5   ? table.columns
                                      : choice < 7 ? integer(1, table.columns)
                                                   : table.columns + integer(1, 30);
                view = ViewRect{0, 0, width, table.heights[static_cast<size_t>(integer(0, 1))]};
                m_hold = MakePeakHoldTrace(view);
            }
            // Mostly whole blocks; some short, some longer than the tables.
            const int32_t lengthChoice = integer(0, 9);
            const int32_t length = lengthChoice < 7   ? table.length
                                   : lengthChoice < 9 ? integer(1, table.length)
                                                      : table.length + integer(1, 50);
            const double column = uniform(0.0, table.columns - 1);
            const double amplitude = std::exp(uniform(0.0, std::log(32767.0)));
            const double phase = uniform(0.0, 2.0 * std::numbers::pi);

            Kind kind = TONE_ON_COLUMN;
            for (int32_t draw = integer(0, KIND_WEIGHT_TOTAL - 1); draw >= KIND_WEIGHTS[kind];) {
                draw -= KIND_WEIGHTS[kind];
                kind = static_cast<Kind>(kind + 1);
            }
            int32_t built = -1;  // the first column of a built block's goal
            float boundary = 0.0f;
            std::vector<int16_t> block;
            switch (kind) {
                case TONE_ON_COLUMN:
                    block = Tone(TableFrequency(kernels, std::round(column)), amplitude, phase, length);
                    break;
                case TONE_BETWEEN_COLUMNS:
                    block = Tone(TableFrequency(kernels, column), amplitude, phase, length);
                    break;
                case CLIPPED_TONE:
                    block = Tone(TableFrequency(kernels, column), 32767.0 * uniform(1.0, 4.0), phase, length);
                    break;
                case TWO_TONES: {
                    block = Tone(TableFrequency(kernels, column), amplitude / 2.0, phase, length);
                    const std::vector<int16_t> second =
                        Tone(TableFrequency(kernels, uniform(0.0, table.columns - 1)), amplitude / 2.0, 0.0,
                             length);
                    for (size_t k = 0; k < block.size(); ++k) {
                        block[k] = Clipped(block[k] + second[k]);
                    }
                    break;
                }
                case NOISE:
                case QUIET_NOISE: {
                    const int32_t reach = kind == NOISE ? static_cast<int32_t>(amplitude) : integer(1, 3);
                    block = NoiseBlock(random(), -reach - 1, reach, length);
                    break;
                }
                case SILENCE:
                    block.assign(static_cast<size_t>(length), 0);
                    break;
                case DC:
                    block.assign(static_cast<size_t>(length), Clipped(integer(-32768, 32767)));
                    break;
                case IMPULSE:
                case IMPULSE_AT_CENTRE: {
                    block.assign(static_cast<size_t>(length), 0);
                    const int32_t at =
                        kind == IMPULSE ? integer(0, length - 1) : std::min(kernels.Centre(), length - 1);
                    block[static_cast<size_t>(at)] = Clipped(integer(-32768, 32767));
                    break;
                }
                case ROW_BOUNDARY: {
                    // A tone or noise, then one column's level moved to within one unit in the last
                    // place of the row boundary nearest it.
                    block = integer(0, 1) == 0
                                ? Tone(TableFrequency(kernels, column), amplitude, phase, length)
                                : NoiseBlock(random(), -3000, 3000, length);
                    const int32_t target =
                        std::min(static_cast<int32_t>(std::lround(column)), view.Width() - 1);
                    const float level = ExactLevels(kernels, block, {target})[0];
                    const ViewRect rowScale{0, 0, 1, view.Height()};
                    const double rowUnits = 10.0 * view.Height();
                    const double nearest = std::max(1.0, std::round(static_cast<double>(level) * rowUnits));
                    // The lowest float whose row is the boundary's, found by bisection on the bits.
                    uint32_t low = 0;
                    uint32_t high = std::bit_cast<uint32_t>(static_cast<float>(2.0 * nearest / rowUnits));
                    const int32_t boundaryRow = view.Height() - static_cast<int32_t>(nearest);
                    while (high - low > 1) {
                        const uint32_t middle = low + (high - low) / 2;
                        (LevelToY(std::bit_cast<float>(middle), rowScale) <= boundaryRow ? high : low) =
                            middle;
                    }
                    boundary = std::bit_cast<float>(high);
                    Nudge(
                        kernels, block, {target}, {1.0}, static_cast<double>(boundary),
                        [&](const std::vector<float>& levels) {
                            return UlpDistance(levels[0], boundary) <= 1;
                        },
                        random);
                    built = target;
                    break;
                }
                case PEAK_TIE: {
                    // A tone between two neighbouring columns, then samples changed until their
                    // exact levels are equal.
                    const int32_t first =
                        std::min({static_cast<int32_t>(column), kernels.columns - 2, view.Width() - 2});
                    if (first < 0) {
                        break;
                    }
                    block = Tone(TableFrequency(kernels, first + 0.5), std::max(amplitude, 3000.0), phase,
                                 length);
                    Nudge(
                        kernels, block, {first, first + 1}, {1.0, -1.0}, 0.0,
                        [](const std::vector<float>& levels) { return levels[0] == levels[1]; }, random);
                    built = first;
                    break;
                }
                case KINDS:
                    break;
            }
            if (block.empty()) {
                block.assign(static_cast<size_t>(length), 0);
            }
            if (!Compare(block, view, kind,
                         std::string(KernelSumPathName(GetParam())) + ", tables " +
                             std::to_string(table.columns) + " x " + std::to_string(table.length) +
                             ", frame " + std::to_string(frame))) {
                return;
            }
            // A built block counts when the exact levels show its goal: a level within one unit in
            // the last place of a row boundary, or two columns level with each other at the top.
            const auto level = [&](int32_t i) { return m_levels[static_cast<size_t>(i)]; };
            if (kind == ROW_BOUNDARY && built >= 0) {
                m_tallies[kind].built += UlpDistance(level(built), boundary) <= 1 ? 1 : 0;
            }
            if (kind == PEAK_TIE && built >= 0) {
                const float top = *std::max_element(m_levels.begin(), m_levels.end());
                m_tallies[kind].built += level(built) == level(built + 1) && level(built) == top ? 1 : 0;
            }
        }
    }
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    PrintTallies(std::string(KernelSumPathName(GetParam())) + ": " + std::to_string(frames) +
                 " frames, 0 differences, " + std::to_string(seconds) + " s");
}

// The blocks a live view mostly shows, at the program's size and at those the desktop's dpi gives
// it: at most 5 % of their columns may need the exact sums, or the fast sums' bound has gone
// slack and every frame pays for the exact ones.
TEST_P(FastAnalysis, LiveBlocksSendFewColumnsToTheExactSums) {
    constexpr ViewRect VIEWS[] = {
        {0, 0, 480, 325}, {0, 0, 560, 400}, {0, 0, 720, 475}, {0, 0, 800, 575}, {0, 0, 960, 625}};
    constexpr int32_t BLOCK_SAMPLES = BLOCK_SAMPLES_OF_THE_PROGRAM;
    constexpr int32_t FRAMES = 8;
    constexpr std::array<const char*, 4> LIVE = {"1 kHz, 13107", "between columns, 13107", "noise, +-3000",
                                                 "noise, full scale"};
    std::printf("%s: share of the columns that took the exact sums\n", KernelSumPathName(GetParam()));
    for (const ViewRect& view : VIEWS) {
        const KernelTables& kernels = Tables(view.Width(), BLOCK_SAMPLES);
        // 1 kHz lies two decades up from 10 Hz, two thirds of the way across: halfway (in log
        // frequency) between the two columns nearest it.
        const double between = TableFrequency(kernels, std::floor(2.0 * kernels.columns / 3.0) + 0.5);
        for (size_t live = 0; live < LIVE.size(); ++live) {
            int64_t exact = 0;
            m_hold = MakePeakHoldTrace(view);
            for (int32_t frame = 0; frame < FRAMES; ++frame) {
                const auto seed = static_cast<uint32_t>(frame);
                const std::vector<int16_t> block =
                    live == 0   ? Tone(1000.0, 13107.0, 0.3 * frame, BLOCK_SAMPLES)
                    : live == 1 ? Tone(between, 13107.0, 0.3 * frame, BLOCK_SAMPLES)
                    : live == 2 ? NoiseBlock(seed, -3000, 3000, BLOCK_SAMPLES)
                                : NoiseBlock(seed, -32768, 32767, BLOCK_SAMPLES);
                ASSERT_TRUE(Compare(block, view, live < 2 ? TONE_ON_COLUMN : NOISE, LIVE[live]));
                exact += KeptFrameScratch().exactColumns;
            }
            const double share = 100.0 * static_cast<double>(exact) / (FRAMES * view.Width());
            std::printf("  %d x %d  %-24s %6.2f%%\n", view.Width(), view.Height(), LIVE[live], share);
            EXPECT_LE(share, 5.0) << view.Width() << " x " << view.Height() << ", " << LIVE[live];
        }
    }
}

// The cut-over: where the levels of every column are alike, as an impulse's are anywhere in the
// block, every column is a candidate for the peak, and the frame stops the fast sums after three
// groups (the last peak's and two more) and takes the other groups' exact sums at once; on a tone
// or on noise the fast sums run for every group, frame after frame. Either way the frame is the
// exact one (compared above).
TEST_P(FastAnalysis, ImpulsesGoOverToTheExactSumsAndLiveBlocksDoNot) {
    constexpr ViewRect VIEW{0, 0, 480, 325};
    const int32_t groups = (VIEW.Width() + KERNEL_GROUP_COLUMNS - 1) / KERNEL_GROUP_COLUMNS;
    const auto impulse = [](int32_t at, int16_t value) {
        std::vector<int16_t> block(BLOCK_SAMPLES_OF_THE_PROGRAM, 0);
        block[static_cast<size_t>(at)] = value;
        return block;
    };
    const struct {
        const char* name;
        std::vector<int16_t> block;
        size_t fastGroups;
    } cases[] = {
        {"impulse at the centre", impulse(1102, 32767), 3},
        {"small impulse early on", impulse(200, -300), 3},
        {"1 kHz tone", Tone(1000.0, 13107.0, 0.0, BLOCK_SAMPLES_OF_THE_PROGRAM), static_cast<size_t>(groups)},
        {"full-scale noise", NoiseBlock(3, -32768, 32767, BLOCK_SAMPLES_OF_THE_PROGRAM),
         static_cast<size_t>(groups)},
    };
    Tables(VIEW.Width(), BLOCK_SAMPLES_OF_THE_PROGRAM);
    for (const auto& c : cases) {
        m_hold = MakePeakHoldTrace(VIEW);
        for (int32_t frame = 0; frame < 3; ++frame) {
            ASSERT_TRUE(Compare(c.block, VIEW, NOISE, c.name));
        }
        EXPECT_EQ(KeptFrameScratch().doneGroups.size(), c.fastGroups) << c.name;
    }
}

// Once the first frame has built the tables and the result's rows have grown, no frame allocates:
// not the fast sums, not the bounds, not the exact sums of any number of columns.
TEST_P(FastAnalysis, FramesAfterTheFirstAllocateNothing) {
    std::vector<int16_t> impulse(BLOCK_SAMPLES_OF_THE_PROGRAM, 0);
    impulse[100] = 32767;  // every column's level nearly the same: all of them exact
    const std::vector<std::vector<int16_t>> blocks = {
        Tone(1000.0, 13107.0, 0.0, BLOCK_SAMPLES_OF_THE_PROGRAM),
        std::vector<int16_t>(BLOCK_SAMPLES_OF_THE_PROGRAM, 0),
        NoiseBlock(1, -32768, 32767, BLOCK_SAMPLES_OF_THE_PROGRAM),
        impulse,
        Tone(440.0, 3000.0, 0.0, 1000),
    };
    for (const ViewRect& view : {ViewRect{0, 0, 480, 325}, ViewRect{0, 0, 960, 625}}) {
        ReleaseAnalysisTables();
        PeakHoldTrace hold = MakePeakHoldTrace(view);
        FrameResult result;
        AnalyseFrame(blocks.front(), view, hold, result);
        for (const std::vector<int16_t>& block : blocks) {
            const AllocationCount allocations;
            AnalyseFrame(block, view, hold, result);
            EXPECT_EQ(allocations.Count(), 0)
                << view.Width() << " x " << view.Height() << ", " << block.size() << " samples, "
                << KeptFrameScratch().exactColumns << " exact columns";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, FastAnalysis, ::testing::ValuesIn(KERNEL_SUM_PATHS),
                         [](const ::testing::TestParamInfo<KernelSumPath>& param) {
                             return KernelSumPathName(param.param);
                         });

}  // namespace

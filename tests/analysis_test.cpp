#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdio>
#include <numbers>
#include <string>
#include <tuple>
#include <vector>

#include "analysis/analysis.h"
#include "analysis/internal.h"
#include "tests/plain_analysis.h"
#include "tests/support/analysis_blocks.h"

namespace {

constexpr ViewRect VIEW{0, 0, 480, 325};
constexpr int32_t BLOCK_SAMPLES = 2205;
constexpr int32_t VIEW_HEIGHT = 325;

std::vector<int16_t> Tone(double frequencyHz, double amplitude, int32_t length = BLOCK_SAMPLES) {
    std::vector<int16_t> block(static_cast<size_t>(length));
    for (size_t k = 0; k < block.size(); ++k) {
        block[k] = static_cast<int16_t>(std::lround(
            amplitude * std::sin(2.0 * std::numbers::pi * frequencyHz * static_cast<double>(k) / 44100.0)));
    }
    return block;
}

std::string LabelText(const SpectrumPeak& peak) {
    char text[64];
    std::snprintf(text, sizeof text, "%3.0fmV @ %4.3f kHz",
                  static_cast<double>(LevelToMillivolts(peak.level)), HzToKhz(peak.frequency));
    return text;
}

// The tables are process-wide and built by the first frame: every test starts without them and
// on the path the program would choose.
class Analysis : public ::testing::Test {
protected:
    void SetUp() override { ReleaseAnalysisTables(); }
    void TearDown() override {
        ReleaseAnalysisTables();
        UseKernelSumPath(WidestKernelSumPath());
    }

    FrameResult Analyse(std::span<const int16_t> block, const ViewRect& rect = VIEW) {
        FrameResult result;
        AnalyseFrame(block, rect, m_hold, result);
        return result;
    }

    PeakHoldTrace m_hold = MakePeakHoldTrace(VIEW);
};

// ---------------------------------------------------------------------------------------------
// Plot scales

TEST(Log10f, WholeDecadesAreExact) {
    EXPECT_EQ(Log10f(10.0f), 1.0f);
    EXPECT_EQ(Log10f(10000.0f), 4.0f);
}

TEST(FrequencyToX, WorkedPositions) {
    struct Case {
        float hz;
        int32_t width;
        int32_t x;
    };
    const Case cases[] = {
        {20.0f, 480, 48},     {100.0f, 480, 160},  {500.0f, 480, 271},   {1000.0f, 480, 320},
        {2000.0f, 480, 368},  {5000.0f, 480, 431}, {9500.0f, 480, 476},  {10.0f, 480, 0},
        {10000.0f, 480, 480}, {10.0f, 333, 0},     {10000.0f, 333, 333}, {10000.0f, 1, 1},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(FrequencyToX(c.hz, c.width), c.x) << c.hz << " Hz, width " << c.width;
    }
}

TEST(ColumnFrequency, WorkedColumns) {
    EXPECT_EQ(ColumnFrequency(0, 480), 10.0f);
    EXPECT_EQ(ColumnFrequency(160, 480), 100.0f);
    EXPECT_EQ(ColumnFrequency(320, 480), 1000.0f);
    // 9857.12 to two places; the float itself is one unit above the float nearest 9857.12.
    EXPECT_EQ(ColumnFrequency(479, 480), 9857.12109375f);
    char text[16];
    std::snprintf(text, sizeof text, "%.2f", static_cast<double>(ColumnFrequency(479, 480)));
    EXPECT_STREQ(text, "9857.12");
}

TEST(LevelToY, LevelZeroIsOneRowBelowTheView) {
    for (const ViewRect& rect : {VIEW, ViewRect{0, 0, 480, 100}, ViewRect{7, 20, 487, 345}}) {
        EXPECT_EQ(LevelToY(0.0f, rect), rect.Height());
    }
}

TEST(LevelToY, TopRowHoldsABandOfLevelsAndLouderGoesAboveTheView) {
    for (int32_t height : {VIEW_HEIGHT, 100, 7, 1}) {
        const ViewRect rect{0, 0, 480, height};
        const float leaves = static_cast<float>(0.1 + 1.0 / (10.0 * height));
        EXPECT_EQ(LevelToY(0.1f, rect), 0) << "H " << height;
        EXPECT_EQ(LevelToY(std::nextafter(leaves, 0.0f), rect), 0) << "H " << height;
        EXPECT_LT(LevelToY(leaves, rect), 0) << "H " << height;
    }
}

TEST(VoltsToY, WorkedRowsAt325) {
    struct Case {
        float value;
        bool isVolts;
        int32_t row;
    };
    const Case cases[] = {{0.05f, true, 297}, {0.1f, true, 269}, {0.5f, true, 42}, {0.05f, false, 163}};
    // Rows count from the view's own top edge, wherever the view sits.
    for (const ViewRect& rect : {VIEW, ViewRect{5, 10, 485, 335}}) {
        for (const Case& c : cases) {
            const int32_t row = c.isVolts ? VoltsToY(c.value, rect) : LevelToY(c.value, rect);
            EXPECT_EQ(row, c.row) << (c.isVolts ? "volts " : "level ") << c.value << ", top " << rect.top;
        }
    }
}

TEST(LabelValues, MillivoltsAndKilohertz) {
    EXPECT_EQ(LevelToMillivolts(0.1f), 572.200012f);
    EXPECT_EQ(LevelToMillivolts(0.0f), 0.0f);
    // The factor is the float 0.001 (0.0010000000474974513), and the product is not rounded.
    EXPECT_EQ(HzToKhz(1000.0f), 1.0000000474974513);
    EXPECT_EQ(HzToKhz(9857.0f), 9.8570004681823775);
    EXPECT_EQ(HzToKhz(0.0f), 0.0);
}

// ---------------------------------------------------------------------------------------------
// Analysis tables

TEST_F(Analysis, WindowOf2205Samples) {
    const std::vector<float>& window = BuildWindowTable(BLOCK_SAMPLES, WINDOW_SCALE);
    ASSERT_EQ(window.size(), 2205u);
    EXPECT_EQ(window[0], 0.0f);
    EXPECT_EQ(window[1102], 1.0f / 32768.0f);
    // pi as a float is a little short, so the last value is not quite 0.
    EXPECT_NEAR(window[2204], 1.2e-17, 0.05e-17);
}

TEST_F(Analysis, OneSampleWindowIsZero) {
    EXPECT_EQ(BuildWindowTable(1, WINDOW_SCALE), std::vector<float>{0.0f});
}

TEST_F(Analysis, EveryKernelRowIsTheWindowPeakAtTheBlockCentre) {
    const std::vector<float>& window = BuildWindowTable(BLOCK_SAMPLES, WINDOW_SCALE);
    const KernelTables& kernels = BuildKernelTables(FMIN_HZ, FMAX_HZ, VIEW.Width(), BLOCK_SAMPLES, &window);
    ASSERT_EQ(kernels.columns, 480);
    ASSERT_EQ(kernels.length, BLOCK_SAMPLES);
    // At k = 1102 the time is 0: cos 0 = 1 and sin 0 = 0 in every row.
    for (int32_t column = 0; column < kernels.columns; ++column) {
        ASSERT_EQ(kernels.Cosine(column, 1102), 1.0f / 32768.0f) << "column " << column;
        ASSERT_EQ(kernels.Sine(column, 1102), 0.0f) << "column " << column;
    }
    // A quarter period of 1 kHz after the centre the sine is at its crest and the cosine near 0;
    // the window pulls the ends to 0.
    EXPECT_GT(kernels.Sine(320, 1102 + 11), 0.999f / 32768.0f);
    EXPECT_LT(std::abs(kernels.Cosine(320, 1102 + 11)), 0.01f / 32768.0f);
    EXPECT_EQ(kernels.Cosine(320, 0), 0.0f);
}

TEST_F(Analysis, TablesAreBuiltOnceAndKeptWhateverTheArguments) {
    const std::vector<float>& window = BuildWindowTable(BLOCK_SAMPLES, WINDOW_SCALE);
    const KernelTables& kernels = BuildKernelTables(FMIN_HZ, FMAX_HZ, 480, BLOCK_SAMPLES, &window);
    const float cosine = kernels.Cosine(100, 500);

    EXPECT_EQ(&BuildWindowTable(64, 1.0f), &window);
    EXPECT_EQ(window.size(), 2205u);
    EXPECT_EQ(window[1102], 1.0f / 32768.0f);
    const KernelTables& again = BuildKernelTables(20.0f, 20000.0f, 64, 100, nullptr);
    EXPECT_EQ(&again, &kernels);
    EXPECT_EQ(again.columns, 480);
    EXPECT_EQ(again.length, BLOCK_SAMPLES);
    EXPECT_EQ(again.Cosine(100, 500), cosine);
}

// Every kernel value the frame reads, against the definition computed element by element: the
// half tables rest on the rows' symmetry in time and on the window being one float product.
TEST_F(Analysis, EveryKernelValueIsItsDefinitionBitForBit) {
    struct Case {
        int32_t columns;
        int32_t length;
        bool windowed;
    };
    const Case cases[] = {
        {480, BLOCK_SAMPLES, true},  // the program's tables
        {100, 334, true},            // even: the first element lies one further from the centre than the last
        {100, 333, false},          {50, 1000, false}, {48, 2, true}, {5, 1, true},
    };
    for (const Case& c : cases) {
        ReleaseAnalysisTables();
        const std::vector<float>& window = BuildWindowTable(c.length, WINDOW_SCALE);
        const std::vector<float>* windowOrNull = c.windowed ? &window : nullptr;
        const KernelTables& kernels = BuildKernelTables(FMIN_HZ, FMAX_HZ, c.columns, c.length, windowOrNull);
        const PlainKernels direct = DirectKernelRows(FMIN_HZ, FMAX_HZ, c.columns, c.length, windowOrNull);
        const std::string where = std::to_string(c.columns) + " x " + std::to_string(c.length) +
                                  (c.windowed ? " windowed" : " unwindowed");
        for (int32_t j = 0; j < c.columns; ++j) {
            for (int32_t k = 0; k < c.length; ++k) {
                const size_t row = static_cast<size_t>(j);
                const size_t element = static_cast<size_t>(k);
                ASSERT_EQ(std::bit_cast<uint32_t>(kernels.Cosine(j, k)),
                          std::bit_cast<uint32_t>(direct.cosine[row][element]))
                    << where << ", cosine row " << j << ", k " << k;
                ASSERT_EQ(std::bit_cast<uint32_t>(kernels.Sine(j, k)),
                          std::bit_cast<uint32_t>(direct.sine[row][element]))
                    << where << ", sine row " << j << ", k " << k;
            }
        }
    }
}

// A frame reads 2 x 1 103 distances of 48 floats per group, about 4.2 MB in all rather than the
// 8.5 MB of full tables.
TEST_F(Analysis, TablesOfTheProgramHoldHalfRows) {
    const std::vector<float>& window = BuildWindowTable(BLOCK_SAMPLES, WINDOW_SCALE);
    const KernelTables& kernels = BuildKernelTables(FMIN_HZ, FMAX_HZ, VIEW.Width(), BLOCK_SAMPLES, &window);
    EXPECT_EQ(kernels.HalfLength(), 1103);
    EXPECT_EQ(kernels.halves.size(), 10u * 1103u * 2u * 48u);
    EXPECT_EQ(kernels.window, window);
}

// The fast sums read one float per cosine and sine pair: the one smaller in magnitude, exactly,
// and the other as sqrt(1 - minor^2) with its flagged sign, whether 1 - minor^2 is rounded once
// (a fused multiply-add) or twice. The frame's bound takes the other within 4 x 2^-24.
TEST_F(Analysis, EveryPairComesBackFromItsMinor) {
    struct Case {
        int32_t columns;
        int32_t length;
    };
    // The view at every dpi the desktop gives it (96, 120, 144, 168, 192), and small tables of
    // odd and even length.
    for (const Case c : {Case{480, BLOCK_SAMPLES}, Case{560, BLOCK_SAMPLES}, Case{720, BLOCK_SAMPLES},
                         Case{800, BLOCK_SAMPLES}, Case{960, BLOCK_SAMPLES}, Case{100, 334}, Case{3, 2}}) {
        ReleaseAnalysisTables();
        const KernelTables& kernels = BuildKernelTables(FMIN_HZ, FMAX_HZ, c.columns, c.length,
                                                        &BuildWindowTable(c.length, WINDOW_SCALE));
        double largestError = 0.0;
        for (int32_t j = 0; j < c.columns; ++j) {
            const auto bit = static_cast<uint16_t>(1u << (j % KERNEL_GROUP_COLUMNS % 16));
            const int32_t word = j % KERNEL_GROUP_COLUMNS / 16;
            for (int32_t d = 0; d < kernels.HalfLength(); ++d) {
                const float cosine = kernels.halves[kernels.Index(j, d, 0)];
                const float sine = kernels.halves[kernels.Index(j, d, 1)];
                const float minor = kernels.minors[kernels.MinorIndex(j, d)];
                const uint16_t* flags = &kernels.minorFlags[kernels.FlagIndex(j, d)];
                const bool cosineIsMinor = (flags[word] & bit) != 0;
                const bool negative = (flags[MINOR_FLAG_WORDS / 2 + word] & bit) != 0;
                const float expectedMinor = cosineIsMinor ? cosine : sine;
                const float major = cosineIsMinor ? sine : cosine;
                ASSERT_EQ(std::bit_cast<uint32_t>(minor), std::bit_cast<uint32_t>(expectedMinor))
                    << c.columns << " x " << c.length << ", column " << j << ", distance " << d;
                ASSERT_LE(std::abs(minor), std::abs(major)) << "column " << j << ", distance " << d;
                for (const float square : {1.0f - minor * minor, std::fma(-minor, minor, 1.0f)}) {
                    const float recovered = negative ? -std::sqrt(square) : std::sqrt(square);
                    const double error =
                        std::abs(static_cast<double>(recovered) - static_cast<double>(major));
                    largestError = std::max(largestError, error);
                    ASSERT_LE(error, 4.0 * 0x1p-24) << "column " << j << ", distance " << d << ": " << major;
                }
            }
        }
        // The cosine or sine in the last lanes of a part-used group is 0, its minor 0 and its flags clear.
        const int32_t groups = (c.columns + KERNEL_GROUP_COLUMNS - 1) / KERNEL_GROUP_COLUMNS;
        EXPECT_EQ(
            kernels.minors.size(),
            static_cast<size_t>(groups) * static_cast<size_t>(kernels.HalfLength()) * KERNEL_GROUP_COLUMNS);
        std::printf("%d x %d: largest error of a recovered cosine or sine %.2f x 2^-24\n", c.columns,
                    c.length, largestError / 0x1p-24);
    }
}

// ---------------------------------------------------------------------------------------------
// Frame analysis

TEST_F(Analysis, OneKilohertzToneOfAmplitude13107) {
    const FrameResult result = Analyse(Tone(1000.0, 13107.0));
    EXPECT_EQ(result.peak.column, 320);
    EXPECT_EQ(result.peak.row, 1);
    EXPECT_EQ(result.peak.frequency, 1000.0f);
    EXPECT_NEAR(result.peak.level, 0.09995, 0.00001);
    EXPECT_EQ(LabelText(result.peak), "572mV @ 1.000 kHz");
}

TEST_F(Analysis, ToneAtAColumnFrequencyMeasuresAmplitudeOver131072) {
    for (int32_t column : {160, 320, 479}) {
        for (double amplitude : {13107.0, 3000.0}) {
            const double frequencyHz = ColumnFrequency(column, VIEW.Width());
            const FrameResult result = Analyse(Tone(frequencyHz, amplitude));
            const double expected = amplitude / 131072.0;
            EXPECT_EQ(result.peak.column, column) << frequencyHz << " Hz";
            EXPECT_NEAR(result.peak.level, expected, expected * 0.0005)
                << frequencyHz << " Hz, A " << amplitude;
        }
    }
}

TEST_F(Analysis, ToneHundredHertzAwayBarelyRegisters) {
    // The result holds rows, not levels: on a view ten million rows tall, row H - trunc(H x level
    // x 10) is within 1 000 rows of the bottom exactly when the level is below 0.00001.
    const ViewRect tall{0, 0, 480, 10000000};
    for (double frequencyHz : {900.0, 1100.0}) {
        PeakHoldTrace hold = MakePeakHoldTrace(tall);
        FrameResult result;
        AnalyseFrame(Tone(frequencyHz, 13107.0), tall, hold, result);
        EXPECT_GT(result.rows[320], tall.bottom - 1000) << frequencyHz << " Hz";
        EXPECT_LT(result.rows[FrequencyToX(static_cast<float>(frequencyHz), 480)], tall.bottom / 2)
            << frequencyHz << " Hz at its own column";
    }
}

TEST_F(Analysis, SilenceLeavesTraceAtTheBottomAndPeakHoldAlone) {
    Analyse(Tone(1000.0, 13107.0));
    const std::vector<int32_t> held = m_hold.rows;
    ASSERT_LT(held[320], VIEW_HEIGHT);

    const FrameResult result = Analyse(std::vector<int16_t>(BLOCK_SAMPLES, 0));
    EXPECT_EQ(result.rows, std::vector<int32_t>(480, VIEW_HEIGHT));
    EXPECT_EQ(m_hold.rows, held);
    EXPECT_EQ(result.peak.column, 0);
    EXPECT_EQ(result.peak.row, VIEW_HEIGHT);
    EXPECT_EQ(result.peak.level, 0.0f);
    EXPECT_EQ(result.peak.frequency, 0.0f);
}

TEST_F(Analysis, EqualGreatestLevelsGoToTheLowerColumn) {
    // In a two-sample block only the second sample counts (the window's first value is 0), and it
    // sits at time 0, where every column's kernel is the same: every level is equal.
    const FrameResult result = Analyse(std::vector<int16_t>{-32768, 32767});
    EXPECT_GT(result.peak.level, 0.0f);
    EXPECT_EQ(result.peak.column, 0);
    EXPECT_EQ(result.peak.frequency, 10.0f);
}

TEST_F(Analysis, PeakHoldOnlyFalls) {
    const std::vector<std::vector<int16_t>> blocks = {
        Tone(1000.0, 13107.0), Tone(1000.0, 3000.0), Tone(100.0, 20000.0),
        NoiseBlock(7, -32768, 32767, BLOCK_SAMPLES), std::vector<int16_t>(BLOCK_SAMPLES, 0)};
    std::vector<int32_t> expected(480, VIEW_HEIGHT);
    for (const auto& block : blocks) {
        const std::vector<int32_t> before = m_hold.rows;
        const FrameResult result = Analyse(block);
        for (size_t i = 0; i < expected.size(); ++i) {
            expected[i] = std::min(expected[i], result.rows[i]);
            ASSERT_LE(m_hold.rows[i], before[i]) << "column " << i;
        }
        ASSERT_EQ(m_hold.rows, expected);
    }
    EXPECT_EQ(m_hold.rows[320], 1);  // the loudest 1 kHz frame, kept through the quieter ones
}

TEST_F(Analysis, LongerBlockAndWiderViewStayWithinTheFirstTables) {
    // First frame: 1 000 samples on a 100-column view.
    const ViewRect narrow{0, 0, 100, VIEW_HEIGHT};
    const std::vector<int16_t> first = Tone(1000.0, 13107.0, 1000);
    PeakHoldTrace narrowHold = MakePeakHoldTrace(narrow);
    FrameResult expected;
    AnalyseFrame(first, narrow, narrowHold, expected);

    // Later: the same 1 000 samples followed by loud noise, on the full view. Only the first
    // 1 000 samples and 100 columns are analysed, divided by 1 000.
    std::vector<int16_t> longer = first;
    const std::vector<int16_t> tail = NoiseBlock(3, -32768, 32767, BLOCK_SAMPLES - 1000);
    longer.insert(longer.end(), tail.begin(), tail.end());
    const FrameResult result = Analyse(longer);

    EXPECT_EQ(result.rows, expected.rows);
    EXPECT_EQ(result.peak.column, expected.peak.column);
    EXPECT_EQ(result.peak.level, expected.peak.level);
    EXPECT_EQ(std::vector<int32_t>(m_hold.rows.begin(), m_hold.rows.begin() + 100), expected.rows);
    EXPECT_EQ(std::vector<int32_t>(m_hold.rows.begin() + 100, m_hold.rows.end()),
              std::vector<int32_t>(380, VIEW_HEIGHT));
}

TEST_F(Analysis, EmptyBlockOrViewAnalysesNothingAndBuildsNothing) {
    FrameResult result = Analyse({});
    EXPECT_TRUE(result.rows.empty());
    EXPECT_EQ(result.peak.row, VIEW_HEIGHT);
    EXPECT_EQ(result.peak.level, 0.0f);
    result = Analyse(Tone(1000.0, 13107.0), ViewRect{0, 0, 0, VIEW_HEIGHT});
    EXPECT_TRUE(result.rows.empty());
    EXPECT_EQ(m_hold.rows, std::vector<int32_t>(480, VIEW_HEIGHT));

    // The first real frame still builds the tables with its own sizes.
    result = Analyse(Tone(1000.0, 13107.0));
    EXPECT_EQ(result.peak.column, 320);
    EXPECT_EQ(BuildKernelTables(FMIN_HZ, FMAX_HZ, 1, 1, nullptr).length, BLOCK_SAMPLES);
    EXPECT_EQ(BuildKernelTables(FMIN_HZ, FMAX_HZ, 1, 1, nullptr).columns, 480);
}

// ---------------------------------------------------------------------------------------------
// The vectorised sums against the plain column-by-column loop

struct Block {
    std::string name;
    std::vector<int16_t> samples;
};

// Blocks for tables of `length` samples: loud, silent, random and tonal, and shorter ones.
std::vector<Block> BlocksFor(int32_t length) {
    std::vector<int16_t> alternating(static_cast<size_t>(length));
    for (size_t k = 0; k < alternating.size(); ++k) {
        alternating[k] = k % 2 == 0 ? int16_t{32767} : int16_t{-32768};
    }
    std::vector<int16_t> impulse(static_cast<size_t>(length), 0);
    impulse[static_cast<size_t>(length / 2)] = 32767;
    std::vector<int16_t> shorter = NoiseBlock(4, -32768, 32767, length - 1);
    return {
        {"zeros", std::vector<int16_t>(static_cast<size_t>(length), 0)},
        {"full scale +32767", std::vector<int16_t>(static_cast<size_t>(length), 32767)},
        {"full scale -32768", std::vector<int16_t>(static_cast<size_t>(length), -32768)},
        {"alternating full scale", alternating},
        {"impulse", impulse},
        {"noise seed 1", NoiseBlock(1, -32768, 32767, length)},
        {"noise seed 2", NoiseBlock(2, -32768, 32767, length)},
        {"quiet noise", NoiseBlock(5, -3, 3, length)},
        {"1 kHz tone", Tone(1000.0, 13107.0, length)},
        {"10 Hz full scale", Tone(10.0, 32767.0, length)},
        {"9.9 kHz tone", Tone(9900.0, 20000.0, length)},
        {"one sample short", shorter},
        {"half length tone", Tone(440.0, 8000.0, length / 2)},
        {"one sample", {-32768}},
    };
}

struct TableSize {
    int32_t columns;
    int32_t length;
};

// The full view, and small ones whose last group is only partly used, of odd and even length.
constexpr TableSize TABLE_SIZES[] = {{480, BLOCK_SAMPLES}, {100, 333}, {150, 334}};

class KernelSums : public Analysis, public ::testing::WithParamInterface<KernelSumPath> {};

TEST_P(KernelSums, MatchThePlainLoopBitForBit) {
    if (!KernelSumPathSupported(GetParam())) {
        GTEST_SKIP() << "this machine does not run the path";
    }
    ASSERT_TRUE(UseKernelSumPath(GetParam()));
    for (const TableSize size : TABLE_SIZES) {
        ReleaseAnalysisTables();
        const std::vector<float>& window = BuildWindowTable(size.length, WINDOW_SCALE);
        const KernelTables& kernels = BuildKernelTables(FMIN_HZ, FMAX_HZ, size.columns, size.length, &window);
        const PlainKernels rows = DirectKernelRows(FMIN_HZ, FMAX_HZ, size.columns, size.length, &window);

        for (const Block& block : BlocksFor(size.length)) {
            const int32_t n = static_cast<int32_t>(block.samples.size());
            for (int32_t first = 0; first < size.columns; first += KERNEL_GROUP_COLUMNS) {
                float re[KERNEL_GROUP_COLUMNS];
                float im[KERNEL_GROUP_COLUMNS];
                ActiveKernelSums().group(kernels, first, block.samples.data(), n, re, im);
                for (int32_t lane = 0; lane < KERNEL_GROUP_COLUMNS; ++lane) {
                    const int32_t column = first + lane;
                    ColumnSums plain;  // unused lanes of the last group hold zero kernels
                    if (column < size.columns) {
                        plain = PlainColumnSums(block.samples, n, rows.cosine[static_cast<size_t>(column)],
                                                rows.sine[static_cast<size_t>(column)]);
                    }
                    ASSERT_EQ(std::bit_cast<uint32_t>(re[lane]), std::bit_cast<uint32_t>(plain.re))
                        << block.name << ", " << size.columns << " columns, column " << column << ": "
                        << re[lane] << " vs " << plain.re;
                    ASSERT_EQ(std::bit_cast<uint32_t>(im[lane]), std::bit_cast<uint32_t>(plain.im))
                        << block.name << ", " << size.columns << " columns, column " << column << ": "
                        << im[lane] << " vs " << plain.im;
                }
            }
            // The same columns in windows of neighbours: at the start, in the middle and at the
            // end of each group, one to four windows a walk.
            std::vector<int32_t> windows;
            for (int32_t first = 0; first < size.columns; first += KERNEL_GROUP_COLUMNS) {
                for (const int32_t lane : {0, 13, KERNEL_GROUP_COLUMNS - EXACT_WINDOW_COLUMNS}) {
                    windows.push_back(first + lane);
                }
            }
            int32_t count = 0;
            for (size_t first = 0; first < windows.size(); first += static_cast<size_t>(count)) {
                count =
                    static_cast<int32_t>(std::min<size_t>(count % EXACT_WINDOWS + 1, windows.size() - first));
                float re[EXACT_WINDOWS * EXACT_WINDOW_COLUMNS];
                float im[EXACT_WINDOWS * EXACT_WINDOW_COLUMNS];
                ActiveKernelSums().windows(kernels, &windows[first], count, block.samples.data(), n, re, im);
                for (int32_t at = 0; at < count * EXACT_WINDOW_COLUMNS; ++at) {
                    const int32_t column = windows[first + static_cast<size_t>(at / EXACT_WINDOW_COLUMNS)] +
                                           at % EXACT_WINDOW_COLUMNS;
                    ColumnSums plain;
                    if (column < size.columns) {
                        plain = PlainColumnSums(block.samples, n, rows.cosine[static_cast<size_t>(column)],
                                                rows.sine[static_cast<size_t>(column)]);
                    }
                    ASSERT_EQ(std::bit_cast<uint32_t>(re[at]), std::bit_cast<uint32_t>(plain.re))
                        << block.name << ", window walk of " << count << ", column " << column;
                    ASSERT_EQ(std::bit_cast<uint32_t>(im[at]), std::bit_cast<uint32_t>(plain.im))
                        << block.name << ", window walk of " << count << ", column " << column;
                }
            }
        }
    }
}

// A sum whose exact value lies a hair below halfway between two floats: rounded first to double
// it lands on the halfway point and then goes to the even neighbour, which the plain loop (and so
// the display) shows. A float fused multiply-add would round it once, the other way.
TEST_P(KernelSums, RoundThroughDoubleAsThePlainLoopDoes) {
    if (!KernelSumPathSupported(GetParam())) {
        GTEST_SKIP() << "this machine does not run the path";
    }
    ASSERT_TRUE(UseKernelSumPath(GetParam()));
    const std::vector<int16_t> samples = {1, 32767};
    // Two elements: k = 0 lies at distance 1 before the centre (its sine negated), k = 1 at the
    // centre. Window factors of 1/2 and 2 scale the unwindowed values exactly.
    KernelTables group{KERNEL_GROUP_COLUMNS,
                       2,
                       {0.5f, 2.0f},
                       std::vector<float, LargePageAllocator<float>>(2 * 2 * KERNEL_GROUP_COLUMNS),
                       {},
                       {}};
    PlainKernels rows;
    for (int32_t lane = 0; lane < KERNEL_GROUP_COLUMNS; ++lane) {
        // First sum: +-(1 + 2^-23), odd in its last bit. Second product: (1 + 2^-15) 2^-39 x 32767
        // = 2^-24 - 2^-54, just under half a unit of the first. Each lane scales both by its own
        // power of two.
        const int32_t exponent = lane / 2 - 30;
        const float first = std::ldexp(lane % 2 == 0 ? 1.0f + 0x1p-23f : -1.0f - 0x1p-23f, exponent);
        const float second = std::ldexp(1.0f + 0x1p-15f, exponent - 39);
        group.halves[group.Index(lane, 1, 0)] = 2.0f * first;
        group.halves[group.Index(lane, 1, 1)] = -2.0f * first;
        group.halves[group.Index(lane, 0, 0)] = 0.5f * second;
        group.halves[group.Index(lane, 0, 1)] = 0.5f * second;
        rows.cosine.push_back({first, second});
        rows.sine.push_back({first, second});
    }
    // The whole group at once, and in windows as the frame's exact levels run.
    float re[KERNEL_GROUP_COLUMNS];
    float im[KERNEL_GROUP_COLUMNS];
    float windowRe[KERNEL_GROUP_COLUMNS];
    float windowIm[KERNEL_GROUP_COLUMNS];
    ActiveKernelSums().group(group, 0, samples.data(), 2, re, im);
    // Walks of one, two and three windows: a one-window walk runs a float chain that has to notice
    // where it parts from the exact one.
    const int32_t windows[] = {0, 8, 16, 24, 32, 40};
    ActiveKernelSums().windows(group, windows, 1, samples.data(), 2, windowRe, windowIm);
    ActiveKernelSums().windows(group, windows + 1, 2, samples.data(), 2, windowRe + 8, windowIm + 8);
    ActiveKernelSums().windows(group, windows + 3, 3, samples.data(), 2, windowRe + 24, windowIm + 24);
    for (int32_t lane = 0; lane < KERNEL_GROUP_COLUMNS; ++lane) {
        const std::vector<float>& cosine = rows.cosine[static_cast<size_t>(lane)];
        const ColumnSums plain = PlainColumnSums(samples, 2, cosine, rows.sine[static_cast<size_t>(lane)]);
        ASSERT_NE(plain.re, std::fma(cosine[1], 32767.0f, cosine[0])) << "lane " << lane;
        for (const auto& [name, sumRe, sumIm] :
             {std::tuple{"group", re, im}, std::tuple{"windows", windowRe, windowIm}}) {
            ASSERT_EQ(std::bit_cast<uint32_t>(sumRe[lane]), std::bit_cast<uint32_t>(plain.re))
                << name << ", lane " << lane;
            ASSERT_EQ(std::bit_cast<uint32_t>(sumIm[lane]), std::bit_cast<uint32_t>(plain.im))
                << name << ", lane " << lane;
        }
    }
}

// Whole frames, traces and peak-hold included, also for views and blocks that do not fit the
// tables.
TEST_P(KernelSums, FramesMatchThePlainLoop) {
    if (!KernelSumPathSupported(GetParam())) {
        GTEST_SKIP() << "this machine does not run the path";
    }
    ASSERT_TRUE(UseKernelSumPath(GetParam()));
    for (const TableSize size : TABLE_SIZES) {
        ReleaseAnalysisTables();
        const ViewRect built{0, 0, size.columns, VIEW_HEIGHT};
        PeakHoldTrace fastHold = MakePeakHoldTrace(built);
        FrameResult fast;
        AnalyseFrame(std::vector<int16_t>(static_cast<size_t>(size.length), 0), built, fastHold, fast);
        const PlainKernels rows =
            DirectKernelRows(FMIN_HZ, FMAX_HZ, size.columns, size.length, &BuildWindowTable(1, WINDOW_SCALE));
        PeakHoldTrace plainHold = fastHold;
        FrameResult plain;

        std::vector<Block> blocks = BlocksFor(size.length);
        blocks.push_back({"longer than the tables", NoiseBlock(6, -32768, 32767, size.length + 100)});
        const ViewRect views[] = {
            built, {0, 0, size.columns - 7, VIEW_HEIGHT}, {0, 0, size.columns + 20, 200}};
        for (const ViewRect& view : views) {
            for (const Block& block : blocks) {
                AnalyseFrame(block.samples, view, fastHold, fast);
                PlainAnalyseFrame(block.samples, view, rows, plainHold, plain);
                const std::string where = block.name + ", view " + std::to_string(view.Width()) + " x " +
                                          std::to_string(view.Height());
                ASSERT_EQ(fast.rows, plain.rows) << where;
                ASSERT_EQ(fastHold.rows, plainHold.rows) << where;
                ASSERT_EQ(fast.peak.column, plain.peak.column) << where;
                ASSERT_EQ(fast.peak.row, plain.peak.row) << where;
                ASSERT_EQ(std::bit_cast<uint32_t>(fast.peak.level), std::bit_cast<uint32_t>(plain.peak.level))
                    << where;
                ASSERT_EQ(fast.peak.frequency, plain.peak.frequency) << where;
            }
        }
    }
}

INSTANTIATE_TEST_SUITE_P(EveryPath, KernelSums, ::testing::ValuesIn(KERNEL_SUM_PATHS),
                         [](const ::testing::TestParamInfo<KernelSumPath>& param) {
                             return KernelSumPathName(param.param);
                         });

}  // namespace

// Names the path in failure messages.
void PrintTo(KernelSumPath path, std::ostream* out) {
    *out << KernelSumPathName(path);
}

// The frame analysis. What a frame shows depends on the levels only through each column's row,
// which column is the largest (the first of equals) and that column's own level. So a frame runs
// the fast sums for every column, bounds how far each exact sum can lie from its fast one, and
// gets from that an interval of levels that holds the exact level. Where both ends of the
// interval fall in one row, that is the exact row, as the row is a monotone function of the
// level. The exact sums run only for the columns whose interval straddles a row boundary and for
// the peak candidates: every column whose interval reaches up to the largest lower end. The peak
// is the first candidate with the largest exact level, its level the exact one, so every row, the
// peak-hold rows, the peak and its label are what the exact sums alone give. Where so many
// columns need the exact sums that the fast ones cannot pay for themselves, the frame goes over
// to the exact sums (CutOver below); and QUORIN_ANALYSIS=exact runs them for every column. The
// sums themselves are each instruction set's own (sums_*.cpp).
//
// The bound
// ---------
// u = 2^-24, the unit roundoff of float; u1 = 2^-24 + 2^-53 + 2^-77, the relative error of a
// rounding to double followed by one to float; eta = 2^-150, the largest error of a float
// rounding whose exact result lies below the normal range. A float rounding of a real a errs by
// at most u |a|, and by at most u |fl(a)| + eta in terms of its result; sums of float multiples
// of 2^-149 that fall below the normal range are exact.
//
// Take one column's cosine sum (the sine sum is the same with its kernels). n samples, h =
// HalfLength() distances, each sample k at distance d = |k - centre|. The exact sums add
// t_k = fl(w_k c_d) x_k, the table's kernel value times the sample, in sample order:
// S_k = fl(fl_double(S_k-1 + t_k)). Write s_k for the partial sums in real arithmetic and s =
// s_n-1.
//
// 1. The exact sum. Every t_k and S_k is a multiple of 2^-149, so each step rounds only
//    relatively, by at most u1 |S_k-1 + t_k| = u1 |s_k + e_k-1|, e_k = S_k - s_k; and by the
//    classic bound for recursive summation |e_k| <= g(n) T, g(n) = (1 + u1)^n - 1 <=
//    expm1(n u1), T = sum |t_k|. So |X - s| <= u1 (sum_k |s_k| + n g(n) T), X the exact sum.
//
// 2. The fast sum's terms. It adds t'_k = c'_d y_k, y_k = fl(w_k x_k) and c'_d the cosine as the
//    path's fast sums take it: the halves' own value c_d (the SSE2 and portable sums), or from
//    the minors (the others), exact where it is the minor, else sqrt(1 - m^2) in float. The
//    table holds m and the other value as the C library's double sine and cosine (good to far
//    better than 2^-40) rounded to float, so with a the true minor, |a| <= 0.7072, |m - a| <=
//    (u + 2^-40) |a|, and the other is fl(sqrt(1 - a^2)) to within the same. sqrt(1 - m^2) errs
//    from that by at most 0.71 (u + 2^-40) from the minor; z = 1 - m^2 >= 0.4998 is rounded by
//    at most u / 2 with a fused multiply-add, u without (m^2, then the difference), which the
//    root scales by 1 / (2 sqrt(z)) <= 0.71; then u from the root and u + 2^-40 from the table's
//    own rounding: at most 3.42 u + 2^-39, below 4u. (A test checks every pair of the tables of
//    every dpi size against 4u, 1 - m^2 rounded once and twice.)
//    With the products fl(w c) and fl(w x) and, without a fused multiply-add, fl(c' y):
//    |t_k - t'_k| <= 7.01 u |y_k| + 2^16 eta, as |c| <= 1, and |t'_k| <= (1 + 6u) |y_k| + eta.
//    So D = sum |t_k - t'_k| <= 7.01 u Y + 2^17 h eta, Y = sum |y_k|, and
//    T <= (1 + 6u) Y + D + 2h eta.
//
// 3. The fast sum. It runs two sums from the outside in, P over the samples before the centre
//    (in sample order) and Q over those from the centre on (backwards), each step one float
//    rounding of the sum (without a fused multiply-add, the product's own rounding is t'_k's, in
//    2), and F = fl(P + Q). Writing SP and SQ for the sums of |P| and |Q| after each step,
//    |F - s| <= u (SP + SQ + |F|) + D + (2h + 1) eta =: dF.
//
// 4. The exact sum's partial sums from the fast ones. Before the centre s_k is P's partial sum
//    after sample k, up to dF; from the centre on, s_k = s - (the sum of the terms after k), and
//    that sum of the later terms is Q's partial sum once Q has taken sample k + 1, up to dF, so
//    |s_k| <= |F| + |that partial sum of Q| + 2 dF. So sum_k |s_k| <= SP + SQ + h |F| + 3h dF.
//    With 1 and 3:
//    |X - F| <= u1 (SP + SQ) + u1 h |F| + (1 + 3h u1) dF + u1 n g(n) T
//            =  (u1 + u (1 + 3h u1)) (SP + SQ) + (u1 h + u (1 + 3h u1)) |F|
//               + (1 + 3h u1) (D + (2h + 1) eta) + u1 n g(n) T.
//
// 5. SP + SQ from a few samples of them. The fast sums add |P| + |Q| to a float total A at the
//    end of every chunk of B = FAST_CHUNK_STEPS steps. Within a chunk that starts from P0, step i
//    leaves |P_i| <= (1 + u)^B (|P0| + sum_j<=i |t'_j| + i eta), and |t'_j| <= (1 + 6u) |y_j| +
//    eta; so a chunk's steps sum to at most (1 + u)^B (B |P0| + (1 + 6u) sum_j (B - j + 1) |y_j|
//    + 2 B^2 eta), j counting the chunk's steps from 1. Each chunk starts where the one before
//    ended (the first from 0), and the float total of m chunks' 2m nonnegative terms is at least
//    (1 - u)^(m+1) times their sum, so
//    SP + SQ <= (1 + u)^B (B (1 - u)^-(m+1) A + (1 + 6u) V + 4m B^2 eta),
//    V = sum over both sides of (B - j + 1) |y|, which, like Y, depends on the block alone.
//
// So E = chunk x A + result x |F| + offset, three numbers per frame. Both sums of a column get
// their E. The exact level is then computed from the exact sums X_re and X_im as p =
// fl(X_im^2 + X_re^2) (squares exact in double, the sum rounded to double, then to float:
// factor 1 +- u1, and eta for a result below float's normal range), root, division by n, each
// rounded to double and to float (1 +- u1; both results are normal or 0). With r the root of
// X_re^2 + X_im^2, which lies between the roots of (max(0, |F| - E))^2 and (|F| + E)^2 summed
// over the two sums, the level lies in
//    [sqrt(max(0, (1 - u1) r_low^2 - eta)) (1 - u1)^2 / n, sqrt((1 + u1) r_high^2 + eta) (1 + u1)^2 / n].
// The bound itself is evaluated in double, a few dozen roundings of 2^-53 on nonnegative terms
// (Y and V: 2h of them): the frame's numbers are raised by a factor (1 + 2h 2^-52) and then
// (1 + 2^-40), and the interval's ends are widened by 2^-21 of themselves before they are
// rounded to float, which also covers the roundings of that last step. The row of a level,
// bottom - trunc(H x level x 10) - top, is monotone in the level, each double rounding and the
// truncation being monotone: so if both ends give one row, every level between them does. (An
// upper end too high for H x level x 10 to fit the row's integer, which only an absurdly long
// block's bound could reach, leaves the row in doubt.)
//
// A block whose windowed samples are all 0 has every term 0: each sum is exactly 0, for both
// kinds of sums, and so is each level. That frame needs no sums at all.

#include <algorithm>
#include <bit>
#include <cmath>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace {

constexpr double U = 0x1p-24;
constexpr double U1 = 0x1p-24 + 0x1p-53 + 0x1p-77;
constexpr double ETA = 0x1p-150;

// The level the exact sums give.
float LevelOfSums(float re, float im, float n) {
    const double power =
        static_cast<double>(im) * static_cast<double>(im) + static_cast<double>(re) * static_cast<double>(re);
    const float magnitude = static_cast<float>(std::sqrt(static_cast<double>(static_cast<float>(power))));
    return static_cast<float>(static_cast<double>(magnitude) / static_cast<double>(n));
}

// E = chunk x A + result x |F| + offset for every sum of a frame (see the top of the file).
struct SumBound {
    double chunk = 0.0;
    double result = 0.0;
    double offset = 0.0;

    double For(float sum, float chunkMagnitudes) const {
        return chunk * static_cast<double>(chunkMagnitudes) + result * std::abs(static_cast<double>(sum)) +
               offset;
    }
};

// (1 + unit)^count and (1 - unit)^-count, both at most this.
double Growth(double count, double unit) {
    return std::exp(count * unit * (1.0 + 2.0 * unit)) * (1.0 + 0x1p-50);
}

// The bound's numbers for a frame of `n` samples over tables of `halfLength` distances, with
// y = the block's windowed samples summed (`windowed`) and weighted by their place in their
// chunk (`weighted`), both in double.
SumBound FrameBound(int32_t n, int32_t halfLength, double windowed, double weighted) {
    const double h = halfLength;
    const double b = FAST_CHUNK_STEPS;
    const double chunks = std::ceil(h / b);
    const double sumsRounding = 1.0 + 2.0 * h * 0x1p-52;
    const double y = windowed * sumsRounding;
    const double v = weighted * sumsRounding;

    const double termErrors = 7.01 * U * y + 0x1p17 * h * ETA;
    const double terms = (1.0 + 6.0 * U) * y + termErrors + 2.0 * h * ETA;
    const double exactGrowth = std::expm1(n * U1) * (1.0 + 0x1p-50);
    const double widen = 1.0 + 3.0 * h * U1;

    const double partialSums = U1 + U * widen;  // times SP + SQ
    const double chunkGrowth = Growth(b, U);
    SumBound bound;
    bound.chunk = partialSums * chunkGrowth * b * Growth(chunks + 1.0, U);
    bound.result = U1 * h + U * widen;
    bound.offset = partialSums * chunkGrowth * ((1.0 + 6.0 * U) * v + 4.0 * chunks * b * b * ETA) +
                   widen * (termErrors + (2.0 * h + 1.0) * ETA) + U1 * n * exactGrowth * terms;
    constexpr double EVALUATION = 1.0 + 0x1p-40;
    bound.chunk *= EVALUATION;
    bound.result *= EVALUATION;
    bound.offset *= EVALUATION;
    return bound;
}

// Levels that hold the exact levels of a group's lanes, into lower[0 .. KERNEL_GROUP_COLUMNS - 1]
// and upper[...], used lanes or not. The division by n is a multiplication by its reciprocal,
// whose own rounding the widening covers. A lower end below 2^-140 in power is 0: above it the
// subtraction of eta stays well conditioned.
void GroupLevelBounds(const FastGroupSums& fast, const SumBound& bound, float n, float* lower, float* upper) {
    constexpr double WIDEN = 0x1p-21;
    const double lowScale = (1.0 - U1) * (1.0 - U1) * (1.0 - WIDEN) / static_cast<double>(n);
    const double highScale = (1.0 + U1) * (1.0 + U1) * (1.0 + WIDEN) / static_cast<double>(n);
    for (int32_t lane = 0; lane < KERNEL_GROUP_COLUMNS; ++lane) {
        const double re = std::abs(static_cast<double>(fast.re[lane]));
        const double im = std::abs(static_cast<double>(fast.im[lane]));
        const double reError = bound.For(fast.re[lane], fast.reChunkMagnitudes[lane]);
        const double imError = bound.For(fast.im[lane], fast.imChunkMagnitudes[lane]);
        const double reLow = std::max(0.0, re - reError);
        const double imLow = std::max(0.0, im - imError);
        const double powerLow = (1.0 - U1) * (reLow * reLow + imLow * imLow) - ETA;
        const double low = std::sqrt(std::max(powerLow, 0.0)) * lowScale;
        lower[lane] = powerLow > 0x1p-140 && low > 0x1p-100 ? static_cast<float>(low) : 0.0f;
        const double powerHigh =
            (1.0 + U1) * ((re + reError) * (re + reError) + (im + imError) * (im + imError)) + ETA;
        upper[lane] = static_cast<float>(std::sqrt(powerHigh) * highScale + 0x1p-140);
    }
}

// The largest level whose row is level 0's, found by bisection on the floats' bits (the row is
// monotone in the level), among the levels whose rows fit an integer: a column whose upper end
// lies at or below it has that row without a doubt.
float BottomRowLevel(const ViewRect& rect) {
    const int32_t bottomRow = LevelToY(0.0f, rect);
    const double rowsPerLevel = 10.0 * std::abs(static_cast<double>(rect.Height()));
    const float highest = static_cast<float>(std::min(0x1p30 / std::max(rowsPerLevel, 1.0), 0x1p100));
    uint32_t low = 0;
    uint32_t high = std::bit_cast<uint32_t>(highest);
    if (LevelToY(highest, rect) == bottomRow) {
        return highest;
    }
    while (high - low > 1) {
        const uint32_t middle = low + (high - low) / 2;
        (LevelToY(std::bit_cast<float>(middle), rect) == bottomRow ? low : high) = middle;
    }
    return std::bit_cast<float>(low);
}

// Fills the scratch's windowed samples of `samples[0 .. n - 1]`, by distance from the tables'
// centre (the centre's sample belongs to the sum from the centre on); returns their magnitudes'
// sum and their chunk-weighted sum (see FrameBound).
struct WindowedSums {
    double plain = 0.0;
    double weighted = 0.0;
};
WindowedSums WindowSamples(const KernelTables& kernels, std::span<const int16_t> samples, int32_t n,
                           FrameScratch& scratch) {
    const int32_t last = kernels.HalfLength() - 1;
    const int32_t centre = kernels.Centre();
    std::fill(scratch.before.begin(), scratch.before.end(), 0.0f);
    std::fill(scratch.after.begin(), scratch.after.end(), 0.0f);
    for (int32_t k = 0; k < std::min(centre, n); ++k) {
        scratch.before[static_cast<size_t>(centre - k)] =
            kernels.window[static_cast<size_t>(k)] * static_cast<float>(samples[static_cast<size_t>(k)]);
    }
    for (int32_t k = centre; k < n; ++k) {
        scratch.after[static_cast<size_t>(k - centre)] =
            kernels.window[static_cast<size_t>(k)] * static_cast<float>(samples[static_cast<size_t>(k)]);
    }
    WindowedSums sums;
    for (int32_t d = 0; d <= last; ++d) {
        const double magnitude = std::abs(static_cast<double>(scratch.before[static_cast<size_t>(d)])) +
                                 std::abs(static_cast<double>(scratch.after[static_cast<size_t>(d)]));
        sums.plain += magnitude;
        sums.weighted += (FAST_CHUNK_STEPS - (last - d) % FAST_CHUNK_STEPS) * magnitude;
    }
    return sums;
}

// Everything the steps of one frame share.
struct Frame {
    const KernelTables& kernels;
    const KernelSumFunctions& sums;
    const int16_t* samples;
    int32_t n;
    float divisor;  // n as a float
    int32_t columns;
    int32_t groups;  // the kernel groups that hold the columns
    FrameScratch& scratch;
};

// Makes column i's exact level, from its exact sums, both ends of its interval, and marks it exact.
void TakeExactLevel(Frame& frame, int32_t i, float re, float im) {
    const auto at = static_cast<size_t>(i);
    const float level = LevelOfSums(re, im, frame.divisor);
    frame.scratch.lower[at] = level;
    frame.scratch.upper[at] = level;
    frame.scratch.exact[at] = 1;
    ++frame.scratch.exactColumns;
}

// The exact levels of the columns of group `group` that `take` names, from the group's exact sums.
template <typename Take>
void TakeGroupLevels(Frame& frame, int32_t group, Take take) {
    const int32_t first = group * KERNEL_GROUP_COLUMNS;
    float re[KERNEL_GROUP_COLUMNS];
    float im[KERNEL_GROUP_COLUMNS];
    frame.sums.group(frame.kernels, first, frame.samples, frame.n, re, im);
    for (int32_t i = first; i < std::min(frame.columns, first + KERNEL_GROUP_COLUMNS); ++i) {
        if (take(i)) {
            TakeExactLevel(frame, i, re[i - first], im[i - first]);
        }
    }
}

// Places the windows of EXACT_WINDOW_COLUMNS neighbouring columns that hold the columns `wanted`
// names in the group that starts at `first`: one from each wanted column that no window holds yet,
// moved back as far as it must to stay within the group. Appends them to `windows` when given;
// returns how many.
template <typename Wanted>
int32_t PlaceWindows(const Frame& frame, int32_t first, Wanted wanted, std::vector<int32_t>* windows) {
    int32_t placed = 0;
    int32_t next = first;  // the first column no window holds
    for (int32_t i = first; i < std::min(frame.columns, first + KERNEL_GROUP_COLUMNS); ++i) {
        if (i >= next && wanted(i)) {
            const int32_t start = std::min(i, first + KERNEL_GROUP_COLUMNS - EXACT_WINDOW_COLUMNS);
            if (windows != nullptr) {
                windows->push_back(start);
            }
            next = start + EXACT_WINDOW_COLUMNS;
            ++placed;
        }
    }
    return placed;
}

// The cut-over. After the fast sums of some groups, the exact sums the frame will need are those
// of the columns in doubt and of the peak candidates; a group needs them for the columns its
// windows hold, or for all its columns at once, whichever costs less. A group's fast sums and the
// exact sums it then needs cost (fast + needed) in units of one group's exact sums, as measured
// for the path (KernelSumFunctions). Where the last two groups done needed, on average, more than
// (CUT_OVER - fast) (a block whose levels are all alike, as an impulse's are, makes every column a
// candidate), the rest of the frame, taken as like them, would cost more than CUT_OVER times its
// exact sums alone, and the remaining groups take their exact sums straight away. So no stretch of
// the frame costs more than about CUT_OVER times its exact sums, and one unlike group (a dip in
// the levels) neither sends the frame over nor holds it back. Below CUT_OVER the fast sums go on
// even where the exact sums alone would cost a little less: two groups foretell the rest only
// roughly, and a frame sent to the exact sums for nothing costs 1 / fast times what it would have.
//
// Which columns are candidates depends on the largest lower end of all, which the groups done so
// far only approach from below. So the fast sums start with the group of the last frame's peak,
// where the largest lower end most likely lies; and as that group also holds the candidates that
// every frame has, it takes no part in the reckoning. The reckoning counts a candidate only where
// the fast sums know its level to within a factor of two: in a group of quiet columns beside a
// loud one elsewhere, the bound, which grows with the whole block, spans most of each quiet
// column's level, and such a column is a candidate so far only because nothing larger has been
// seen yet. It says nothing of the columns to come; columns whose levels are known and alike (an
// impulse's) do.
constexpr double CUT_OVER = 1.2;

class CutOver {
public:
    CutOver(const Frame& frame, std::vector<int32_t>& doneGroups) : m_frame(frame), m_doneGroups(doneGroups) {
        m_doneGroups.clear();
    }

    // The largest lower end of the columns' intervals so far.
    float LargestLower() const { return m_largestLower; }
    void Raise(float lower) { m_largestLower = std::max(m_largestLower, lower); }

    // Whether the fast sums still pay after those of `group`.
    bool FastSumsStillPay(int32_t group) {
        m_doneGroups.push_back(group);
        const size_t done = m_doneGroups.size();
        if (done < 3) {
            return true;
        }
        const double needed = GroupCost(m_doneGroups[done - 2]) + GroupCost(m_doneGroups[done - 1]);
        return needed <= 2.0 * (CUT_OVER - m_frame.sums.fastGroupCost);
    }

private:
    // What group `group`'s exact sums would cost, its candidates reckoned at the largest lower end
    // so far.
    double GroupCost(int32_t group) const {
        const FrameScratch& scratch = m_frame.scratch;
        const auto needed = [&](int32_t i) {
            const auto at = static_cast<size_t>(i);
            return scratch.rowInDoubt[at] != 0 ||
                   (scratch.lower[at] > 0.0f && scratch.lower[at] >= 0.5f * scratch.upper[at] &&
                    scratch.upper[at] >= m_largestLower);
        };
        const int32_t windows = PlaceWindows(m_frame, group * KERNEL_GROUP_COLUMNS, needed, nullptr);
        return std::min(windows * m_frame.sums.windowCost, 1.0);
    }

    const Frame& m_frame;
    std::vector<int32_t>& m_doneGroups;  // in the order done
    float m_largestLower = 0.0f;
};

// Every column's interval of levels from the fast sums, its row where the interval leaves no doubt,
// and the exact levels of the rest and of the peak candidates (see CutOver).
void AnalyseFast(Frame& frame, const ViewRect& rect, const WindowedSums& windowed, FrameResult& result) {
    const KernelTables& kernels = frame.kernels;
    FrameScratch& scratch = frame.scratch;
    const int32_t columns = frame.columns;
    const int32_t bottomRow = LevelToY(0.0f, rect);
    const SumBound bound = FrameBound(frame.n, kernels.HalfLength(), windowed.plain, windowed.weighted);
    const float bottomRowLevel = BottomRowLevel(rect);
    const double rowsPerLevel = 10.0 * std::abs(static_cast<double>(rect.Height()));
    // A column whose upper end lies below the largest lower end is below the largest level,
    // so only those that reach it are candidates for the peak; an upper end of 0 is a level
    // of 0, which is no peak.
    CutOver cut(frame, scratch.doneGroups);
    const auto wanted = [&](int32_t i) {
        const auto at = static_cast<size_t>(i);
        return scratch.rowInDoubt[at] != 0 ||
               (scratch.upper[at] >= cut.LargestLower() && scratch.upper[at] > 0.0f);
    };
    const int32_t firstGroup = std::min(scratch.firstGroup, frame.groups - 1);
    int32_t step = 0;
    for (; step < frame.groups; ++step) {
        const int32_t group = (firstGroup + step) % frame.groups;
        const int32_t first = group * KERNEL_GROUP_COLUMNS;
        FastGroupSums fast;
        frame.sums.fast(kernels, first, scratch.before.data(), scratch.after.data(), fast);
        float* lower = scratch.lower.data() + first;
        float* upper = scratch.upper.data() + first;
        GroupLevelBounds(fast, bound, frame.divisor, lower, upper);
        const int32_t lanes = std::min(KERNEL_GROUP_COLUMNS, columns - first);
        for (int32_t lane = 0; lane < lanes; ++lane) {
            int32_t row = bottomRow;
            bool inDoubt = false;
            if (upper[lane] > bottomRowLevel) {
                const bool rowsFit = static_cast<double>(upper[lane]) * rowsPerLevel < 0x1p31;
                row = rowsFit ? LevelToY(upper[lane], rect) : 0;
                inDoubt = !rowsFit || row != LevelToY(lower[lane], rect);
            }
            scratch.rowInDoubt[static_cast<size_t>(first + lane)] = inDoubt;
            result.rows[static_cast<size_t>(first + lane)] = row;
            cut.Raise(lower[lane]);
        }
        if (!cut.FastSumsStillPay(group)) {
            ++step;
            break;
        }
    }
    // The groups the fast sums did not reach, if any, take every column's exact level.
    for (; step < frame.groups; ++step) {
        TakeGroupLevels(frame, (firstGroup + step) % frame.groups, [](int32_t) { return true; });
    }
    for (int32_t i = 0; i < columns; ++i) {
        if (scratch.exact[static_cast<size_t>(i)] != 0) {
            cut.Raise(scratch.lower[static_cast<size_t>(i)]);
        }
    }
    // The groups done take the exact levels they need, from the exact sums of their windows or
    // of the whole group.
    scratch.windows.clear();
    for (const int32_t group : scratch.doneGroups) {
        const size_t start = scratch.windows.size();
        const int32_t placed = PlaceWindows(frame, group * KERNEL_GROUP_COLUMNS, wanted, &scratch.windows);
        if (placed * frame.sums.windowCost >= 1.0) {
            scratch.windows.resize(start);
            TakeGroupLevels(frame, group, wanted);
        }
    }
    for (size_t first = 0; first < scratch.windows.size(); first += EXACT_WINDOWS) {
        const auto count =
            static_cast<int32_t>(std::min<size_t>(EXACT_WINDOWS, scratch.windows.size() - first));
        const int32_t* windows = scratch.windows.data() + first;
        float re[EXACT_WINDOWS * EXACT_WINDOW_COLUMNS];
        float im[EXACT_WINDOWS * EXACT_WINDOW_COLUMNS];
        frame.sums.windows(kernels, windows, count, frame.samples, frame.n, re, im);
        for (int32_t w = 0; w < count; ++w) {
            for (int32_t lane = 0; lane < EXACT_WINDOW_COLUMNS; ++lane) {
                const int32_t i = windows[w] + lane;
                if (i < columns && scratch.exact[static_cast<size_t>(i)] == 0 && wanted(i)) {
                    const int32_t at = w * EXACT_WINDOW_COLUMNS + lane;
                    TakeExactLevel(frame, i, re[at], im[at]);
                }
            }
        }
    }
}

}  // namespace

FrameScratch MakeFrameScratch(const KernelTables& kernels) {
    const auto distances = static_cast<size_t>(kernels.HalfLength());
    const auto columns = static_cast<size_t>(kernels.columns);
    const size_t groups = (columns + KERNEL_GROUP_COLUMNS - 1) / KERNEL_GROUP_COLUMNS;
    // Bounds for every lane of the last group, used or not.
    const size_t lanes = groups * KERNEL_GROUP_COLUMNS;
    FrameScratch scratch{std::vector<float>(distances),
                         std::vector<float>(distances),
                         std::vector<float>(lanes),
                         std::vector<float>(lanes),
                         std::vector<uint8_t>(columns),
                         std::vector<uint8_t>(columns),
                         {},
                         {}};
    scratch.windows.reserve(columns);
    scratch.doneGroups.reserve(groups);
    return scratch;
}

PeakHoldTrace MakePeakHoldTrace(const ViewRect& rect) {
    return PeakHoldTrace{std::vector<int32_t>(static_cast<size_t>(std::max(rect.Width(), 0)), rect.Height())};
}

void AnalyseFrame(std::span<const int16_t> samples, const ViewRect& rect, PeakHoldTrace& peakHold,
                  FrameResult& result) {
    result.peak = SpectrumPeak{0, LevelToY(0.0f, rect), 0.0f, 0.0f};
    // Nothing to measure: an empty block would divide 0 by 0, and building the tables now would
    // bake an empty size into them for good.
    if (samples.empty() || rect.Width() <= 0) {
        result.rows.clear();
        return;
    }
    const int32_t blockLength = static_cast<int32_t>(samples.size());
    const std::vector<float>& window = BuildWindowTable(blockLength, WINDOW_SCALE);
    const int32_t kernelLength = std::min(blockLength, static_cast<int32_t>(window.size()));
    const KernelTables& kernels = BuildKernelTables(FMIN_HZ, FMAX_HZ, rect.Width(), kernelLength, &window);

    // Tables are never rebuilt: a longer block or a wider view is analysed within them.
    const int32_t n = std::min(blockLength, kernels.length);
    const int32_t columns =
        std::min({rect.Width(), kernels.columns, static_cast<int32_t>(peakHold.rows.size())});
    result.rows.resize(static_cast<size_t>(columns));

    FrameScratch& scratch = KeptFrameScratch();
    Frame frame{kernels,
                ActiveKernelSums(),
                samples.data(),
                n,
                static_cast<float>(n),
                columns,
                (columns + KERNEL_GROUP_COLUMNS - 1) / KERNEL_GROUP_COLUMNS,
                scratch};
    std::fill_n(scratch.exact.begin(), columns, uint8_t{0});
    std::fill_n(scratch.rowInDoubt.begin(), columns, uint8_t{0});
    scratch.exactColumns = 0;
    const WindowedSums windowed = WindowSamples(kernels, samples, n, scratch);
    const int32_t bottomRow = LevelToY(0.0f, rect);
    if (windowed.plain == 0.0) {
        std::fill_n(scratch.lower.begin(), columns, 0.0f);
        std::fill_n(scratch.upper.begin(), columns, 0.0f);
        std::fill(result.rows.begin(), result.rows.end(), bottomRow);
    } else if (ExactSumsOnly()) {
        for (int32_t group = 0; group < frame.groups; ++group) {
            TakeGroupLevels(frame, group, [](int32_t) { return true; });
        }
    } else {
        AnalyseFast(frame, rect, windowed, result);
    }

    // The rows and the peak of the columns that took their exact levels, in column order: of
    // equal levels the lower column keeps the peak (strictly greater). A column that did not is
    // no candidate, below the largest level, so it never keeps the peak.
    for (int32_t i = 0; i < columns; ++i) {
        const auto at = static_cast<size_t>(i);
        if (scratch.exact[at] != 0) {
            const float level = scratch.lower[at];
            result.rows[at] = LevelToY(level, rect);
            if (level > result.peak.level) {
                result.peak = SpectrumPeak{i, result.rows[at], level, 0.0f};
            }
        }
        int32_t& held = peakHold.rows[at];
        held = std::min(held, result.rows[at]);
    }
    // Only the winning column's frequency is needed, so its power and logarithms run once.
    if (result.peak.level > 0.0f) {
        scratch.firstGroup = result.peak.column / KERNEL_GROUP_COLUMNS;
        result.peak.frequency =
            static_cast<float>(static_cast<int32_t>(ColumnFrequency(result.peak.column, rect.Width())));
    }
}

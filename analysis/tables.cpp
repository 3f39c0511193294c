/*
 * Builds the analysis tables on first request and keeps them: the window, the cosines and sines of
 * each column by distance from the block's centre, and a frame's scratch buffers.
 * BuildKernelTables fills the halves, BuildMinors derives the minors from them, and the scratch is
 * made from the finished tables. Later build calls return what is kept and ignore their arguments,
 * so new parameters take effect only after ReleaseAnalysisTables. Nothing here takes a lock, so
 * calls must not overlap.
 */
#include <cmath>
#include <memory>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace {

// Null until the first frame asks for them; then kept until the process ends.
std::unique_ptr<std::vector<float>> g_windowTable;
std::unique_ptr<KernelTables> g_kernelTables;
// Made from the kernel tables, so it is replaced and released together with them.
std::unique_ptr<FrameScratch> g_frameScratch;

// Of each cosine and sine pair, the one smaller in magnitude and its flags (see KernelTables).
void BuildMinors(KernelTables& tables) {
    // Rounded up, so a partly filled last group still gets full storage; its unused lanes keep
    // zero minors and clear flags.
    const int32_t groups = (tables.columns + KERNEL_GROUP_COLUMNS - 1) / KERNEL_GROUP_COLUMNS;
    const size_t steps = static_cast<size_t>(groups) * static_cast<size_t>(tables.HalfLength());
    tables.minors.assign(steps * KERNEL_GROUP_COLUMNS, 0.0f);
    tables.minorFlags.assign(steps * MINOR_FLAG_WORDS, 0);
    for (int32_t j = 0; j < tables.columns; ++j) {
        const int32_t lane = j % KERNEL_GROUP_COLUMNS;
        const auto bit = static_cast<uint16_t>(1u << (lane % 16));
        for (int32_t c = 0; c < tables.HalfLength(); ++c) {
            const float cosine = tables.halves[tables.Index(j, c, 0)];
            const float sine = tables.halves[tables.Index(j, c, 1)];
            // A tie goes to the cosine. Keeping the smaller value m means the other's magnitude,
            // sqrt(1 - m x m), is taken from about one half or more, where rounding costs little.
            // At distance 0 the pair is 1 and 0, so the sine is kept and both flags stay clear.
            const bool cosineIsMinor = std::abs(cosine) <= std::abs(sine);
            tables.minors[tables.MinorIndex(j, c)] = cosineIsMinor ? cosine : sine;
            uint16_t* flags = &tables.minorFlags[tables.FlagIndex(j, c)];
            if (cosineIsMinor) {
                flags[lane / 16] |= bit;
            }
            // The square root loses the larger value's sign, so the second half of the flag words
            // records it, at the same lane position: lane 17 is bit 1 of word 1 in either half.
            if ((cosineIsMinor ? sine : cosine) < 0.0f) {
                flags[MINOR_FLAG_WORDS / 2 + lane / 16] |= bit;
            }
        }
    }
}

}  // namespace

// Entry k is scale x sin²(pi x k / (count - 1)): five samples at scale 1 give about 0, 0.5, 1,
// 0.5, 0. The reference holds until ReleaseAnalysisTables.
const std::vector<float>& BuildWindowTable(int32_t count, float scale) {
    if (g_windowTable) {
        return *g_windowTable;
    }
    auto table = std::make_unique<std::vector<float>>(static_cast<size_t>(count));
    // A one-sample window has no span; its single value is sin(0) = 0 rather than 0 / 0.
    const float lastIndex = static_cast<float>(count > 1 ? count - 1 : 1);
    for (int32_t k = 0; k < count; ++k) {
        const float angle =
            static_cast<float>(k * static_cast<double>(PI_F) / static_cast<double>(lastIndex));
        const float s = static_cast<float>(std::sin(static_cast<double>(angle)));
        (*table)[static_cast<size_t>(k)] = static_cast<float>(
            static_cast<double>(s) * (static_cast<double>(s) * static_cast<double>(scale)));
    }
    g_windowTable = std::move(table);
    return *g_windowTable;
}

// A given window is copied, and needs a value for each sample the exact sums will read; null means
// unwindowed.
const KernelTables& BuildKernelTables(float fminHz, float fmaxHz, int32_t columns, int32_t length,
                                      const std::vector<float>* window) {
    if (g_kernelTables) {
        return *g_kernelTables;
    }
    auto tables = std::make_unique<KernelTables>();
    tables->columns = columns;
    tables->length = length;

    std::vector<float> rowFrequencyHz(static_cast<size_t>(columns));
    for (int32_t j = 0; j < columns; ++j) {
        rowFrequencyHz[static_cast<size_t>(j)] = LogSpacedFrequency(j, columns, fminHz, fmaxHz);
    }

    // Ones leave every product as it is, so unwindowed kernels run through the same sums.
    tables->window = window != nullptr ? *window : std::vector<float>(static_cast<size_t>(length), 1.0f);

    const int32_t groups = (columns + KERNEL_GROUP_COLUMNS - 1) / KERNEL_GROUP_COLUMNS;
    const int32_t distances = tables->HalfLength();
    // Each distance holds a group's cosines, then its sines, hence the factor 2. Lanes past the
    // last column stay zero, so whole-group sums come out as zero there.
    tables->halves.assign(
        static_cast<size_t>(groups) * static_cast<size_t>(distances) * 2 * KERNEL_GROUP_COLUMNS, 0.0f);
    for (int32_t table = 0; table < 2; ++table) {
        const bool isCosine = table == 0;
        for (int32_t j = 0; j < columns; ++j) {
            const double omega =
                static_cast<double>(rowFrequencyHz[static_cast<size_t>(j)]) * static_cast<double>(TWO_PI_F);
            // Centred on the middle of the block, so the phase of a steady tone does not depend on
            // where the block happens to start. The value at time index c serves -c as well.
            for (int32_t c = 0; c < distances; ++c) {
                // Time and phase are each rounded to float before the cosine or sine is taken;
                // merging the two steps would change the stored values.
                const float tau = static_cast<float>(c * static_cast<double>(SAMPLE_PERIOD_S));
                const float phi = static_cast<float>(static_cast<double>(tau) * omega);
                tables->halves[tables->Index(j, c, table)] = static_cast<float>(
                    isCosine ? std::cos(static_cast<double>(phi)) : std::sin(static_cast<double>(phi)));
            }
        }
    }
    BuildMinors(*tables);
    g_frameScratch = std::make_unique<FrameScratch>(MakeFrameScratch(*tables));
    // Published last: if an earlier step throws, the pointer stays null and the next call builds
    // afresh.
    g_kernelTables = std::move(tables);
    return *g_kernelTables;
}

// The memory behind the halves and the minors, or two empty spans before the tables are built. The
// spans end with the tables.
std::array<std::span<const std::byte>, 2> KernelTablesMemory() {
    if (!g_kernelTables) {
        return {};
    }
    // Measured from the capacity, which is what the allocator was asked for, rather than from the
    // values in use.
    const auto blocks = [](const std::vector<float, LargePageAllocator<float>>& values) {
        return std::span<const std::byte>(reinterpret_cast<const std::byte*>(values.data()),
                                          LargePageAllocator<float>::BlockBytes(values.capacity()));
    };
    return {blocks(g_kernelTables->halves), blocks(g_kernelTables->minors)};
}

// Valid only after BuildKernelTables, which makes the scratch; there is no null check.
FrameScratch& KeptFrameScratch() {
    return *g_frameScratch;
}

// References and spans handed out earlier dangle after this.
void ReleaseAnalysisTables() {
    g_windowTable.reset();
    g_kernelTables.reset();
    g_frameScratch.reset();
}

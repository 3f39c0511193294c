// Which instruction set's sums the frames run, and whether they run the fast sums at all.
#include <cstdlib>
#include <optional>
#include <string>

#include "analysis/analysis.h"
#include "analysis/internal.h"

namespace {

// Empty until the first frame picks the widest supported path.
KernelSumFunctions g_kernelSums;
// Read through ExactSumsOnly(); it stays false unless UseExactSumsOnly or QUORIN_ANALYSIS=exact
// sets it.
bool g_exactSumsOnly = false;

// Widest first.
constexpr KernelSumPath PREFERENCE[] = {KernelSumPath::AVX512, KernelSumPath::AVX2, KernelSumPath::SSE2,
                                        KernelSumPath::NEON, KernelSumPath::PORTABLE};

// Paths whose case is not compiled for this architecture fall through to the portable sums, so
// callers check KernelSumPathSupported first to avoid getting portable sums under another path's
// name.
KernelSumFunctions SumsFor(KernelSumPath path) {
    switch (path) {
#ifdef __x86_64__
        case KernelSumPath::SSE2:
            return Sse2Sums();
        case KernelSumPath::AVX2:
            return Avx2Sums();
        case KernelSumPath::AVX512:
            return Avx512Sums();
#endif
#ifdef __aarch64__
        case KernelSumPath::NEON:
            return NeonSums();
#endif
        default:
            break;
    }
    return PortableSums();
}

}  // namespace

// These strings are also the values that QUORIN_ANALYSIS_ISA is matched against, so changing one
// changes what users must type.
const char* KernelSumPathName(KernelSumPath path) {
    switch (path) {
        case KernelSumPath::SSE2:
            return "sse2";
        case KernelSumPath::AVX2:
            return "avx2";
        case KernelSumPath::AVX512:
            return "avx512";
        case KernelSumPath::NEON:
            return "neon";
        case KernelSumPath::PORTABLE:
            break;
    }
    return "portable";
}

bool KernelSumPathSupported(KernelSumPath path) {
    switch (path) {
        case KernelSumPath::PORTABLE:
            return true;
#ifdef __x86_64__
        // The runtime's processor check also confirms that the system saves the wide registers.
        case KernelSumPath::SSE2:
            return true;
        case KernelSumPath::AVX2:
            // Both flags must be present: a processor with AVX2 but no FMA falls to the next path
            // in PREFERENCE.
            return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
        case KernelSumPath::AVX512:
            return __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("fma");
#endif
#ifdef __aarch64__
        case KernelSumPath::NEON:
            return true;
#endif
        default:
            return false;
    }
}

KernelSumPath WidestKernelSumPath() {
    for (const KernelSumPath path : PREFERENCE) {
        if (KernelSumPathSupported(path)) {
            return path;
        }
    }
    // Not reached while PREFERENCE ends with PORTABLE, which is supported everywhere.
    return KernelSumPath::PORTABLE;
}

// On false the earlier choice stays in force, or the choice stays open if none was made.
bool UseKernelSumPath(KernelSumPath path) {
    if (!KernelSumPathSupported(path)) {
        return false;
    }
    g_kernelSums = SumsFor(path);
    return true;
}

void UseExactSumsOnly(bool exactOnly) {
    g_exactSumsOnly = exactOnly;
}

bool ExactSumsOnly() {
    return g_exactSumsOnly;
}

// A null group marks that nothing is chosen yet, so a path set beforehand by UseKernelSumPath is
// kept. The reference is to the shared global, so a later UseKernelSumPath changes what its holder
// sees.
const KernelSumFunctions& ActiveKernelSums() {
    if (g_kernelSums.group == nullptr) {
        g_kernelSums = SumsFor(WidestKernelSumPath());
    }
    return g_kernelSums;
}

// Returns a message for a bad setting, or nullopt when both variables were applied, unset or
// empty. The instruction set is applied first, so it remains chosen even if QUORIN_ANALYSIS is
// then rejected.
std::optional<std::string> ChooseAnalysisFromEnvironment() {
    const char* isa = std::getenv("QUORIN_ANALYSIS_ISA");
    if (isa != nullptr && isa[0] != '\0') {
        const std::string name = isa;
        std::optional<KernelSumPath> named;
        std::string known;
        // Runs on after a match because it also builds the list for the error message. That list
        // names every path, including ones this build cannot run: "neon" on x86-64 is recognised
        // here and refused by UseKernelSumPath below.
        for (const KernelSumPath path : PREFERENCE) {
            named = name == KernelSumPathName(path) ? path : named;
            known += (known.empty() ? "" : ", ") + std::string(KernelSumPathName(path));
        }
        if (!named) {
            return "QUORIN_ANALYSIS_ISA=" + name + ": not one of " + known;
        }
        if (!UseKernelSumPath(*named)) {
            return "QUORIN_ANALYSIS_ISA=" + name + ": this processor lacks that instruction set";
        }
    }
    const char* analysis = std::getenv("QUORIN_ANALYSIS");
    if (analysis != nullptr && analysis[0] != '\0') {
        if (std::string(analysis) != "exact") {
            return "QUORIN_ANALYSIS=" + std::string(analysis) + ": the only value is exact";
        }
        UseExactSumsOnly(true);
    }
    return std::nullopt;
}

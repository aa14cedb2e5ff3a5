// The raw samples of a benchmark, for the plots of docs/BENCHMARKS.md (scripts/bench-plots):
// written as one number a line to $VANTO_BENCH_SAMPLES_DIR/NAME.txt when that is set.
#pragma once

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace vanto::bench {

inline void WriteSamples(const std::string& strName, const std::vector<double>& vecSamples) {
    const char* pszDir = std::getenv("VANTO_BENCH_SAMPLES_DIR");
    if (!pszDir || !*pszDir) return;
    std::ofstream out(std::string(pszDir) + "/" + strName + ".txt");
    for (double d : vecSamples) out << d << '\n';
}

// The median of the samples (the upper one of an even count); 0 for none.
inline double Median(std::vector<double> vecSamples) {
    if (vecSamples.empty()) return 0;
    std::sort(vecSamples.begin(), vecSamples.end());
    return vecSamples[vecSamples.size() / 2];
}

}  // namespace vanto::bench

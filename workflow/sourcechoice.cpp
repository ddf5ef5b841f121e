// Run lists from NOMADS and the cloud mirrors.
#include "workflow/sourcechoice.h"

#include <algorithm>
#include <cstdio>
#include <map>

namespace nimbrel {

std::vector<TRunChoice> CombineRunLists(const std::vector<std::string>& nomadsRuns,
                                        const std::vector<std::string>& mirrorRuns, TSourceChoice choice) {
    std::map<std::string, bool> runs;  // run -> from the mirror; ordered by name = by date
    if (choice != TSourceChoice::Nomads)
        for (const auto& r : mirrorRuns) runs[r] = true;
    if (choice != TSourceChoice::Mirror)
        for (const auto& r : nomadsRuns) runs[r] = false;
    std::vector<TRunChoice> out;
    for (const auto& [run, mirror] : runs) out.push_back({run, mirror});
    return out;
}

std::vector<std::string> BucketRunPrefixes(const std::string& relDir, const std::string& runPrefix, int year,
                                           int month, int months) {
    std::vector<std::string> out;
    for (int i = 0; i < std::max(1, months); ++i) {
        char ym[16];
        std::snprintf(ym, sizeof ym, "%04d%02d", year, month);
        out.push_back(relDir + runPrefix + ym);
        if (--month == 0) {
            month = 12;
            --year;
        }
    }
    return out;
}

std::string BucketFilePrefix(const TSourceMirror& mirror, const std::string& relPath) {
    if (relPath.compare(0, mirror.prefix.size(), mirror.prefix) != 0) return {};
    const size_t tok = relPath.find("FRAMEFORECASTHOUR");
    if (tok == std::string::npos || tok < mirror.prefix.size()) return {};
    return relPath.substr(mirror.prefix.size(), tok - mirror.prefix.size());
}

std::string SourceChoiceKey(TSourceChoice choice) {
    switch (choice) {
    case TSourceChoice::Mirror: return "mirror";
    case TSourceChoice::Automatic: return "automatic";
    default: return "nomads";
    }
}

TSourceChoice SourceChoiceFromKey(const std::string& key) {
    for (TSourceChoice c : {TSourceChoice::Nomads, TSourceChoice::Mirror, TSourceChoice::Automatic})
        if (key == SourceChoiceKey(c)) return c;
    return TSourceChoice::Nomads;
}

}  // namespace nimbrel

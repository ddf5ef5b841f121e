// The byte budget of a LOAD.
#include "workflow/bytebudget.h"

#include <cstdio>

#include "common/strings.h"
#include "net/rangemerge.h"
#include "workflow/byteranges.h"

namespace nimbrel {

std::string ByteSizeText(int64_t bytes) {
    char b[32];
    if (bytes >= 1000 * 1000) std::snprintf(b, sizeof b, "%.1f MB", double(bytes) / 1e6);
    else if (bytes >= 1000) std::snprintf(b, sizeof b, "%.0f KB", double(bytes) / 1e3);
    else std::snprintf(b, sizeof b, "%lld bytes", static_cast<long long>(bytes));
    return b;
}

std::string TByteBudget::Text() const {
    const std::string hoursText = std::to_string(files) + (files == 1 ? " hour" : " hours");
    std::string req, size;
    if (requests == 0 && unknownRequests > 0) req = "? requests";
    else req = std::to_string(requests) + (requests == 1 ? " request" : " requests") + (unknownRequests ? " + ?" : "");
    if (bytes == 0 && unknownBytes > 0) size = "? MB";
    else size = ByteSizeText(bytes) + (unknownBytes ? " + ?" : "");
    return hoursText + " \xC2\xB7 " + req + " \xC2\xB7 " + size;
}

TByteBudget ComputeByteBudget(const std::vector<TBudgetHour>& hours,
                              const std::function<std::vector<int>(const std::vector<std::string>&)>& lineFinder,
                              const std::function<bool(size_t, const std::string&)>& cached, int64_t mergeGap) {
    TByteBudget b;
    b.files = static_cast<int>(hours.size());
    for (size_t h = 0; h < hours.size(); ++h) {
        const TBudgetHour& hour = hours[h];
        if (!hour.inventoryKnown) {
            // The inventory is fetched first (a request of unknown size), then the data.
            ++b.unknownRequests;
            ++b.unknownBytes;
            continue;
        }
        const std::vector<int> idx = lineFinder(hour.lines);
        if (idx.empty()) continue;  // the product is missing there: nothing is fetched
        auto text = ByteRangesText(hour.lines, idx);
        if (!text) continue;
        std::vector<std::string> missing;
        for (const std::string& r : Explode("|", *text))
            if (!cached || !cached(h, r)) missing.push_back(r);
        for (const MergedRange& m : MergeRanges(missing, mergeGap)) {
            ++b.requests;
            if (m.end < 0) ++b.unknownBytes;  // to the end of a file of unknown length
            else b.bytes += m.end - m.start + 1;
        }
    }
    return b;
}

}  // namespace nimbrel

#pragma once
// What LOAD will fetch for the current selection, from the inventories already read: the
// number of hour files, of requests (inventories still to fetch and data requests, neighbouring
// ranges of one file counted as one request as the download engine merges them) and of bytes.
// Parts that are not known yet (an hour whose inventory is not cached, a product that is the
// last message of its file) are counted as unknown and shown as "?".
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace nimbrel {

struct TBudgetHour {
    bool inventoryKnown = false;      // the hour's inventory is cached (lines below)
    std::vector<std::string> lines;   // its inventory lines
    std::vector<bool> rangeCached;    // per product range text in ranges (filled by the caller's check)
};

struct TByteBudget {
    int files = 0;
    int requests = 0;       // known requests
    int64_t bytes = 0;      // known bytes
    int unknownRequests = 0;
    int unknownBytes = 0;   // parts whose size is not known
    // "48 hours · 48 requests · 41.3 MB"; unknown parts as "?" ("3 hours · 2 requests + ? · 1.2 MB + ?").
    std::string Text() const;
};

// "41.3 MB", "812 KB", "90 bytes".
std::string ByteSizeText(int64_t bytes);

// lineFinder gives the product's inventory lines in one hour's inventory (empty when the
// product is missing there); cached tells whether the local file of a range text of hour h is
// already present (that range is not fetched again). mergeGap is the engine's merge setting.
TByteBudget ComputeByteBudget(const std::vector<TBudgetHour>& hours,
                              const std::function<std::vector<int>(const std::vector<std::string>&)>& lineFinder,
                              const std::function<bool(size_t hour, const std::string& range)>& cached,
                              int64_t mergeGap);

}  // namespace nimbrel

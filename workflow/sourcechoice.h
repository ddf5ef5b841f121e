#pragma once
// Where a model's runs come from: NCEP's NOMADS server, the model's cloud mirror, or both
// (Automatic: the runs NOMADS still keeps come from NOMADS, older ones from the mirror).
#include <string>
#include <vector>

#include "net/sources.h"

namespace nimbrel {

enum class TSourceChoice : int { Nomads = 0, Mirror = 1, Automatic = 2 };

// The captions of the model page's source list, in TSourceChoice order.
inline const std::vector<std::string>& SourceChoiceCaptions() {
    static const std::vector<std::string> k = {"NOMADS", "Cloud mirror", "Automatic"};
    return k;
}

// The choice as kept in "servers.dat" ("nomads", "mirror", "automatic"), and back; an unknown
// text gives NOMADS.
std::string SourceChoiceKey(TSourceChoice choice);
TSourceChoice SourceChoiceFromKey(const std::string& key);

struct TRunChoice {
    std::string run;          // the run entry (e.g. "hrrr.20260112")
    bool fromMirror = false;  // its listings and files come from the mirror
};

// The runs to offer, oldest first: NOMADS's or the mirror's alone, or for Automatic both lists
// joined, each run from NOMADS when NOMADS lists it and from the mirror otherwise.
std::vector<TRunChoice> CombineRunLists(const std::vector<std::string>& nomadsRuns,
                                        const std::vector<std::string>& mirrorRuns, TSourceChoice choice);

// Bucket prefixes that find the runs of the last `months` calendar months (newest first) without
// reading a bucket's whole history: runPrefix + "YYYYMM" (e.g. "hrrr.202601", "hrrr.202512").
// relDir is the run directory below the mirror's prefix ("" when the runs are at the top).
std::vector<std::string> BucketRunPrefixes(const std::string& relDir, const std::string& runPrefix, int year,
                                           int month, int months);

// The bucket prefix of a forecast-file listing: relPath is the template's path below the NCEP
// root with the run tokens already replaced; the result is its part below the mirror prefix up
// to FRAMEFORECASTHOUR (the file names of one run hour only). Empty when relPath is not under
// the mirror or has no FRAMEFORECASTHOUR.
std::string BucketFilePrefix(const TSourceMirror& mirror, const std::string& relPath);

}  // namespace nimbrel

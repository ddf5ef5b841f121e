#pragma once
// Byte ranges of one file that lie close together are fetched as one request and split back
// into their own cache files afterwards, byte for byte.
#include <cstdint>
#include <string>
#include <vector>

namespace nimbrel {

struct MergedRange {
    int64_t start = 0;
    int64_t end = -1;             // inclusive; -1: to the end of the file
    std::vector<size_t> pieces;   // indices into the ranges given, in file order
    std::string Text() const { return std::to_string(start) + "-" + (end < 0 ? std::string() : std::to_string(end)); }
};

// Groups range texts ("a-b" or "a-") whose gaps are at most maxGap bytes (overlaps merge too).
// Texts that are no byte range ("" or ".full") stay alone. Every index appears in exactly one
// group; a group of one keeps its range unchanged. maxGap < 0 merges nothing.
std::vector<MergedRange> MergeRanges(const std::vector<std::string>& ranges, int64_t maxGap);

// Cuts the file that holds merged.start.. (as fetched) into the pieces' files: piece i of the
// group gets the bytes of ranges[i], written through a temporary file and renamed. false when
// the merged file is too short for a piece (nothing of that piece is written).
bool SplitMergedFile(const std::string& mergedPath, const MergedRange& merged, const std::vector<std::string>& ranges,
                     const std::vector<std::string>& outPaths, std::string* why = nullptr);

}  // namespace nimbrel

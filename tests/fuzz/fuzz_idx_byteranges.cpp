// Inventory lines (".idx" and the decoder indexer's "|" lines) and the byte ranges computed from
// them for partial downloads.
#include "fuzz_support.h"
#include "workflow/byteranges.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

namespace {

void Check(const std::vector<std::string>& lines, TInventoryKind kind) {
    for (const std::string& line : lines)
        if (auto offset = InventoryLineOffset(line, kind)) FUZZ_CHECK(*offset >= 0);

    // Each range looks at the whole inventory: the first lines and the last ones are enough
    // (every line of a real inventory of a thousand lines would make each run quadratic).
    std::vector<int> all;
    for (size_t i = 0; i < lines.size(); ++i)
        if (i < 16 || i + 4 >= lines.size()) all.push_back(int(i));
    all.push_back(-1);
    all.push_back(int(lines.size()));
    for (int i : all) {
        auto r = MessageByteRange(lines, size_t(i), kind);
        if (!r) continue;
        FUZZ_CHECK(i >= 0 && size_t(i) < lines.size());
        FUZZ_CHECK(r->start >= 0);
        // A message ends after it starts, or runs to the end of the file.
        FUZZ_CHECK(r->openEnded() || r->end >= r->start);
        FUZZ_CHECK(!r->Text().empty());
    }
    all.pop_back();
    all.pop_back();
    if (auto ranges = MessageByteRanges(lines, all, kind)) FUZZ_CHECK(ranges->size() == all.size());
    if (auto text = ByteRangesText(lines, all, kind)) FUZZ_CHECK(!text->empty());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::vector<std::string> lines = Lines(data, size);
    Check(lines, TInventoryKind::Ncep);
    Check(lines, TInventoryKind::Local);
    return 0;
}

// "custom_sources.dat": 323-byte records of a name and a local path or remote inventory URL.
#include "fuzz_support.h"
#include "workflow/custom_sources.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    for (size_t at = 0; at + kCustomSourceRecSize <= size; at += kCustomSourceRecSize) {
        const TCustomDataSourceRec rec = DecodeCustomSource(data + at);
        FUZZ_CHECK(rec.name.size() <= 64 && rec.path.size() <= kCustomSourceMaxPath);
        CustomSourceDisplayText(rec);
        // A record written again reads back as the same source.
        uint8_t image[kCustomSourceRecSize] = {};
        EncodeCustomSource(rec, image);
        const TCustomDataSourceRec back = DecodeCustomSource(image);
        FUZZ_CHECK(back.name == rec.name && back.path == rec.path && back.remote == rec.remote);
    }

    const std::string path = WriteScratch("custom_sources.dat", data, size);
    CustomSourceList list(path);
    if (!list.Load()) return 0;
    const std::vector<std::string> texts = list.DisplayTexts();
    FUZZ_CHECK(texts.size() == list.Sources().size());
    FUZZ_CHECK(list.Selected() >= -1 && list.Selected() < int(list.Sources().size()));
    for (const TCustomDataSourceRec& s : list.Sources()) list.IndexOfPath(s.path);

    // Removing the selected source and reading the file again gives the remaining ones.
    if (!list.Sources().empty()) {
        const size_t before = list.Sources().size();
        FUZZ_CHECK(list.Remove(list.Selected() < 0 ? 0 : list.Selected()));
        CustomSourceList reread(path);
        FUZZ_CHECK(reread.Load());
        FUZZ_CHECK(reread.Sources().size() == before - 1);
    }
    return 0;
}

// The decoder's message scanner: finds the physical GRIB messages of a file (lengths from the
// indicator sections, WMO headers skipped) and splits GRIB2 messages into their fields.
#include <cstdio>
#include <cstring>

#include "fuzz_support.h"
#include "messages.h"
#include "tables.h"

using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WriteScratch("scan.grib2", data, size);
    const degrib::FileScan scan = degrib::ScanFile(path);
    FUZZ_CHECK(!scan.readError);
    FUZZ_CHECK(scan.fileSize == long(size));
    long end = 0;
    for (const degrib::MessageSpan& m : scan.messages) {
        // Messages are whole, in order and do not overlap.
        FUZZ_CHECK(m.offset >= end && m.length >= 16 && m.length <= scan.fileSize - m.offset);
        FUZZ_CHECK(m.edition == 1 || m.edition == 2);
        FUZZ_CHECK(std::memcmp(data + m.offset, "GRIB", 4) == 0);
        end = m.offset + m.length;
    }
    FUZZ_CHECK(scan.trailingBytes >= 0 && scan.trailingBytes <= scan.fileSize);

    // Every field of the first messages, as the decoder's commands read them: the split into
    // stand-alone fields and each field's metadata. Unpacking the values is left out: that is
    // the library's own code, which stops the process with an assertion on some damaged packings
    // (the decoder runs in its own process and reports such a crash as the library's).
    // What cannot be read ends in a DecodeError or another exception, each of which the command
    // reports with an ERROR line.
    static const degrib::ParamTables tables = [] {
        degrib::ParamTables t;
        t.Load(NIMBREL_SOURCE_DIR "/tools/degrib/tables/");
        return t;
    }();
    std::FILE* fp = std::fopen(path.c_str(), "rb");
    FUZZ_CHECK(fp != nullptr);
    for (size_t i = 0; i < scan.messages.size() && i < 4; ++i) {
        try {
            degrib::ForEachField(fp, scan.messages[i], [](codes_handle* h, int) {
                FUZZ_CHECK(h != nullptr);
                degrib::ReadField(h, tables, true);
            });
        } catch (const degrib::DecodeError&) {
        } catch (const std::exception&) {
        }
    }
    std::fclose(fp);
    return 0;
}

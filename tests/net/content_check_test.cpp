// What a whole GRIB file and an inventory must look like to be cached, and where redirects may
// lead.
#include <gtest/gtest.h>

#include <string>

#include "common/files.h"
#include "net/content_check.h"
#include "net/transfer.h"
#include "net_fixture.h"

namespace nimbrel::test {
namespace {

// Builds an edition-1 shaped message: "GRIB", the total length in three big-endian bytes at
// offsets 4..6, the edition byte 1 at offset 7, 'x' filler, and "7777" as the last four bytes. For
// example, len 500 = 0x0001F4 gives the bytes 0x00, 0x01, 0xF4. len must be at least 8 so the
// header and the end marker fit.
std::string Grib1Message(size_t len) {
    std::string m(len, 'x');
    m.replace(0, 4, "GRIB");
    // Only the low 24 bits of len are stored, so lengths of 2^24 or more would be written wrongly.
    m[4] = char((len >> 16) & 0xff);
    m[5] = char((len >> 8) & 0xff);
    m[6] = char(len & 0xff);
    m[7] = 1;
    m.replace(len - 4, 4, "7777");
    return m;
}

// Each case is written to the same scratch path and passed to CheckDownloadedFile as a whole GRIB
// file. The test checks the verdict and that the reason contains the case's why text. The cut
// cases show the layout of two: message 1 spans bytes 0..999, with its "7777" at 996..999, and
// message 2 spans 1000..1999. Cutting at 999 therefore lands inside message 1, and cutting at 1010
// lands inside message 2's 16-byte indicator.
TEST(ContentCheck, GribFiles) {
    const std::string two = GribShapedBytes(2000, 1000);
    struct Case {
        const char* name;
        std::string bytes;
        bool ok;
        // A text that the reason string must contain for the case to pass.
        const char* why;
    } cases[] = {
        {"two messages", two, true, ""},
        {"one GRIB1 message", Grib1Message(500), true, ""},
        {"GRIB1 then GRIB2", Grib1Message(500) + two, true, ""},
        {"cut inside message 2", two.substr(0, 1500), false, "the file ends inside message 2"},
        {"cut inside the indicator", two.substr(0, 1010), false, "the file ends inside message 2"},
        {"cut before 7777", two.substr(0, 999), false, "the file ends inside message 1"},
        {"an error page", "<html><body>503 Service Unavailable</body></html>\n", false, "does not start with \"GRIB\""},
        {"bytes after the last message (skipped, as the decoder does)", two + "\n\n<html>", true, ""},
        {"a WMO header between messages", two.substr(0, 1000) + "\r\r\nYTNA98 KWBC 010000\r\r\n" + two.substr(1000), true, ""},
        {"a message without 7777", two.substr(0, 996) + "0000" + two.substr(1000), false, "message 1 does not end with"},
        {"a length past the end", [&] {
             // Offset 14 lies inside message 1's 8-byte big-endian length field (offsets 8..15).
             // If the stored length is 1000 (0x03E8), writing 0x7f there makes it 0x7FE8 = 32744,
             // far past the 2000-byte file.
             std::string b = two;
             b[14] = char(0x7f);
             return b;
         }(), false, "the file ends inside message 1"},
        {"an absurd 64-bit length", [&] {
             // Offset 8 is the most significant byte of the 64-bit length, so 0x7f gives a length
             // near 2^63. The check is expected to report a cut file rather than wrap its offsets.
             std::string b = two;
             b[8] = char(0x7f);
             return b;
         }(), false, "the file ends inside message 1"},
        {"edition 3", [&] {
             // Offset 7 is the edition byte of message 1, and 1007 is the same byte in message 2.
             // Edition 3 in both leaves no recognisable message at all.
             std::string b = two;
             b[7] = b[1007] = 3;
             return b;
         }(), false, "no GRIB message in the file"},
        {"empty", "", false, "not a GRIB file"},
        {"a header before the first message", "YTNA98 KWBC\r\r\n" + two, false, "does not start with"},
    };
    // One file is rewritten for every case, so no case sees another's bytes.
    const std::string path = ScratchDir("content_check") + "file.full";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFileAtomic(path, c.bytes));
        std::string why;
        EXPECT_EQ(CheckDownloadedFile(TDownloadKind::GribFile, path, &why), c.ok) << why;
        EXPECT_NE(why.find(c.why), std::string::npos) << why;
    }
}

// The cases below set the inventory rules. A record number may carry a sub-part (14.2) and a line
// may carry a trailing field. CR LF and blank lines are accepted. The date needs 10 or 12 digits,
// and the offset must be numeric. Any line that does not match fails the file, as does a last line
// with no newline. A file with no inventory line at all fails.
TEST(ContentCheck, Inventories) {
    struct Case {
        const char* name;
        std::string text;
        bool ok;
    } cases[] = {
        {"NOMADS lines", "1:0:d=2025080100:PRMSL:mean sea level:anl:\n2:990253:d=2025080100:CLMR:1 hybrid level:anl:\n", true},
        {"sub-messages and ensemble tails", "14:5000:d=2025080100:UGRD:10 m above ground:3 hour fcst:ENS=+1\n14.2:5000:d=2025080100:VGRD:10 m above ground:3 hour fcst:ENS=+1\n", true},
        {"CR LF and a blank line", "1:0:d=2025080100:TMP:2 m above ground:anl:\r\n\r\n", true},
        {"minutes in the date", "1:0:d=202508010030:TMP:surface:anl:\n", true},
        {"an error page", "<html><head><title>404 Not Found</title></head></html>\n", false},
        {"cut inside a line", "1:0:d=2025080100:PRMSL:mean sea level:anl:\n2:990253:d=2025", false},
        {"a line that is not an inventory line", "1:0:d=2025080100:TMP:2 m above ground:anl:\nNot Found\n", false},
        {"an offset that is no number", "1:abc:d=2025080100:TMP:surface:anl:\n", false},
        {"a date that is too short", "1:0:d=20250801:TMP:surface:anl:\n", false},
        {"blank lines only", "\n\n", false},
        {"empty", "", false},
    };
    const std::string path = ScratchDir("content_check_idx") + "file.idx";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(WriteFileAtomic(path, c.text));
        std::string why;
        EXPECT_EQ(CheckDownloadedFile(TDownloadKind::Inventory, path, &why), c.ok) << why;
    }
}

// CachedFileUsable checks a cached file against the content rules of its kind and deletes it when
// it fails. A missing file is reported unusable. DownloadKindOf gives Plain for a range name and
// Inventory when its second argument is true.
TEST(ContentCheck, CachedFilesThatFailAreDeleted) {
    const std::string dir = ScratchDir("content_check_cache");
    ASSERT_TRUE(WriteFileAtomic(dir + "good.full", GribShapedBytes(3000, 1000)));
    // 2500 of 3000 bytes ends inside the third 1000-byte message.
    ASSERT_TRUE(WriteFileAtomic(dir + "cut.full", GribShapedBytes(3000, 1000).substr(0, 2500)));
    ASSERT_TRUE(WriteFileAtomic(dir + "empty.full", ""));
    ASSERT_TRUE(WriteFileAtomic(dir + "range100-199", "anything at all"));
    EXPECT_TRUE(CachedFileUsable(dir + "good.full", DownloadKindOf(dir + "good.full", false)));
    EXPECT_FALSE(CachedFileUsable(dir + "cut.full", DownloadKindOf(dir + "cut.full", false)));
    EXPECT_FALSE(FileExists(dir + "cut.full"));
    EXPECT_FALSE(CachedFileUsable(dir + "empty.full", TDownloadKind::GribFile));
    EXPECT_FALSE(FileExists(dir + "empty.full"));
    // Nothing exists here, so there is nothing to delete; the call only answers false.
    EXPECT_FALSE(CachedFileUsable(dir + "missing.full", TDownloadKind::GribFile));
    // Ranges and listings have no content rule beyond not being empty.
    EXPECT_EQ(DownloadKindOf(dir + "range100-199", false), TDownloadKind::Plain);
    EXPECT_TRUE(CachedFileUsable(dir + "range100-199", TDownloadKind::Plain));
    // Only the flag decides here, since x.idx is never written.
    EXPECT_EQ(DownloadKindOf(dir + "x.idx", true), TDownloadKind::Inventory);
}

// The cases set the redirect rules. The origin's own host and port are always allowed, so changing
// only the port is refused. A configured name without a port matches any port and is
// case-insensitive. A configured name with a port matches only that port. Longer names ending in a
// configured name are refused, as are hosts reached behind user info. Https never goes down to
// http. anyRedirectHost drops the host rule but still refuses the downgrade and any scheme other
// than http and https.
TEST(Redirects, OnlyToConfiguredHostsAndNeverDownToHttp) {
    TransferRequest managed;
    managed.redirectHosts = {"nomads.ncep.noaa.gov", "mirror.example:8080"};
    TransferRequest anyHost;
    anyHost.anyRedirectHost = true;
    struct Case {
        const char* from;
        const char* to;
        const TransferRequest* req;
        bool ok;
    } cases[] = {
        {"http://nomads.ncep.noaa.gov/pub/a", "http://nomads.ncep.noaa.gov/pub/b", &managed, true},
        {"http://127.0.0.1:4000/a", "http://127.0.0.1:4000/b", &managed, true},
        {"http://127.0.0.1:4000/a", "http://127.0.0.1:4001/b", &managed, false},
        {"http://ftp.example/a", "https://NOMADS.ncep.noaa.gov/a", &managed, true},
        {"http://ftp.example/a", "http://nomads.ncep.noaa.gov:81/a", &managed, true},
        {"http://ftp.example/a", "http://mirror.example:8080/a", &managed, true},
        {"http://ftp.example/a", "http://mirror.example/a", &managed, false},
        {"http://ftp.example/a", "http://evil.example/a", &managed, false},
        {"http://ftp.example/a", "http://nomads.ncep.noaa.gov.evil.example/a", &managed, false},
        {"http://ftp.example/a", "http://user@evil.example/a", &managed, false},
        {"https://nomads.ncep.noaa.gov/a", "http://nomads.ncep.noaa.gov/a", &managed, false},
        {"https://a.example/x", "http://b.example/x", &anyHost, false},
        {"https://a.example/x", "https://b.example/x", &anyHost, true},
        {"http://a.example/x", "file:///etc/passwd", &anyHost, false},
        {"http://a.example/x", "ftp://a.example/x", &anyHost, false},
    };
    for (const auto& c : cases) {
        std::string why;
        EXPECT_EQ(RedirectAllowed(c.from, c.to, *c.req, &why), c.ok) << c.from << " -> " << c.to << ": " << why;
    }
    // UrlHost lower-cases the host, drops user info, path and query, and keeps the port. Text
    // without a scheme gives an empty result.
    EXPECT_EQ(UrlHost("http://User@Host.Example:81/p?q"), "host.example:81");
    EXPECT_EQ(UrlHost("no scheme"), "");
}

}  // namespace
}  // namespace nimbrel::test

/*
 * Pins down the binary settings record and the remote hosts file. kRows lists, in SettingsFields
 * order, each field's offset, size, kind and default; the record tests compare it with
 * SettingsToImage output, round-trip through SettingsFromImage, and corrupt one field at a time to
 * check that only that field is reset and reported. The file tests drive LoadSettingsFile through
 * its results Created, Loaded, WrongSize, WrongVersion, Missing and Repaired, including the .bad
 * copy of a rejected file and a save killed midway by a forked child. Last come the global reset
 * with its alpha values and the host and URL checks of LoadRemoteHostsFile.
 */
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cfloat>
#include <cmath>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "common/files.h"
#include "settings/settings.h"
#include "test_support.h"

using namespace nimbrel;

namespace {

// How ReadNumber reads a field's bytes; STR is a length byte followed by text, RAW is compared
// byte by byte when a pattern is given.
enum Kind { U8, I8, BOOL, I16, I32, U32, F32, STR, RAW };

// Every field of the image as the file format fixes it: offset, size, kind and default.
struct Row {
    size_t offset;
    size_t size;
    const char* name;
    Kind kind;
    long long number;  // default of numbers and booleans
    const char* text;  // default of strings; raw bytes for RAW
};

// Rows must follow SettingsFields order, since the layout test compares them index by index. A STR
// size includes its length byte, so size 8 holds at most 7 characters. Offsets no row covers, such
// as 30, 42 to 47 and 141 to 143, are reserved bytes.
const Row kRows[] = {
    {0, 1, "SettingsVersion", U8, 12, nullptr},
    {4, 4, "DisplayWidth", I32, 720, nullptr},
    {8, 4, "DisplayHeight", I32, 480, nullptr},
    {12, 1, "DualMonitor", BOOL, 0, nullptr},
    {13, 1, "OutputMonitor", U8, 255, nullptr},
    {14, 1, "AutoSelectLatestRun", BOOL, 0, nullptr},
    {15, 1, "TimezoneOverride", BOOL, 0, nullptr},
    {16, 1, "TimezoneOffset", I8, -5, nullptr},
    {17, 8, "TimezoneName", STR, 0, "EST"},
    {25, 1, "CaptureQuality", U8, 4, nullptr},
    {26, 1, "LoopCapturePasses", U8, 1, nullptr},
    {27, 1, "LockControlsDuringCapture", BOOL, 1, nullptr},
    {28, 1, "WatchAfterCapture", BOOL, 1, nullptr},
    {29, 1, "GDIWholeWindowCapture", BOOL, 0, nullptr},
    {31, 1, "CaptureDXMode", BOOL, 0, nullptr},
    {32, 1, "GDIWindowHandle", BOOL, 1, nullptr},
    {33, 1, "GDIDrawCaptureBox", BOOL, 1, nullptr},
    {34, 1, "GDIDrawCursor", BOOL, 0, nullptr},
    {35, 1, "RolloverProbe", BOOL, 1, nullptr},
    {36, 1, "ExtremaMarkers", BOOL, 1, nullptr},
    {37, 1, "FillOpacity", U8, 255, nullptr},
    {38, 1, "OverlayOpacity", U8, 255, nullptr},
    {39, 3, "VectorDefaultColor", RAW, 0, "\xff\x00\x00"},
    {48, 56, "DefaultView", RAW, 0, nullptr},  // checked by its own test
    {104, 4, "TileBrightness", F32, 0, nullptr},
    {108, 4, "TileContrast", F32, 0, nullptr},
    {112, 4, "TileSaturation", F32, 0, nullptr},
    {116, 4, "TileHue", F32, 0, nullptr},
    {120, 1, "CustomBackground", BOOL, 0, nullptr},
    {121, 1, "TileColorAdjustOn", BOOL, 0, nullptr},
    {122, 1, "HideMapLegends", BOOL, 0, nullptr},
    {123, 1, "TimestampsOnTop", BOOL, 0, nullptr},
    {124, 1, "AlwaysRasterizeWithStencil", BOOL, 1, nullptr},
    {125, 1, "OceanStencil", BOOL, 0, nullptr},
    {126, 1, "ShowCoastline", BOOL, 1, nullptr},
    {127, 1, "ShowStates", BOOL, 1, nullptr},
    {128, 1, "ShowBorders", BOOL, 0, nullptr},
    {129, 1, "ShowCounties", BOOL, 1, nullptr},
    {130, 1, "FadeInGISTiles", BOOL, 1, nullptr},
    {131, 1, "LineSmoothness", U8, 2, nullptr},
    {132, 1, "ResolutionAdjust", I8, 0, nullptr},
    {133, 1, "ShowDetailedCoastline", BOOL, 1, nullptr},
    {134, 1, "ShowDetailedStates", BOOL, 1, nullptr},
    {135, 1, "ShowDetailedBorders", BOOL, 0, nullptr},
    {136, 1, "ShowLakes", BOOL, 0, nullptr},
    {137, 1, "ShowRivers", BOOL, 0, nullptr},
    {138, 1, "ShowRoads", BOOL, 1, nullptr},
    {139, 1, "LaunchMaximized", BOOL, 0, nullptr},
    {140, 1, "CustomMaxWindowSize", BOOL, 0, nullptr},
    {144, 4, "MaxWindowWidth", I32, 1920, nullptr},
    {148, 4, "MaxWindowHeight", I32, 1080, nullptr},
    {152, 1, "ClickZoomMode", U8, 0, nullptr},
    {153, 1, "ShowProbeUnits", BOOL, 1, nullptr},
    {154, 1, "DisableProgramUnits", BOOL, 0, nullptr},
    {156, 1, "LayerPanelRight", BOOL, 1, nullptr},
    {157, 1, "ShowFrontogenesis", BOOL, 0, nullptr},
    {158, 1, "ShowTemperatureGradient", BOOL, 0, nullptr},
    {159, 1, "BMNGOnly", BOOL, 0, nullptr},
    {160, 256, "CustomBackgroundFile", STR, 0, ""},
    {416, 256, "CustomBackgroundWorldFile", STR, 0, ""},
    {676, 4, "CityLabelColor", U32, 0xFFFFFFFF, nullptr},
    {680, 4, "CityLabelBorderColor", U32, 0xFF000011, nullptr},
    {685, 1, "CityLabelSize", U8, 19, nullptr},
    {686, 1, "CityLabelSpacing", U8, 15, nullptr},
    {687, 1, "CityLabelWeight", U8, 2, nullptr},
    {692, 4, "CityPopulationFilter", I32, 100, nullptr},
    {696, 1, "ShowCityLabels", BOOL, 1, nullptr},
    {697, 1, "CityLabelPoint", BOOL, 1, nullptr},
    {698, 1, "CityLabelAntialiased", BOOL, 0, nullptr},
    {699, 1, "CityLabelCapitalCase", BOOL, 1, nullptr},
    {700, 1, "CityLabelItalic", BOOL, 0, nullptr},
    {704, 9, "VectorTextFormat", STR, 0, "0"},
    {713, 65, "CityLabelFont", STR, 0, "Arial Black"},
    {780, 4, "MapBackgroundColor", U32, 0xFF000000, nullptr},
    {784, 1, "MultithreadedDevice", BOOL, 0, nullptr},
    {785, 1, "StarField3D", BOOL, 1, nullptr},
    {786, 1, "Start3D", BOOL, 1, nullptr},
    {787, 1, "VectorCustomPalette", BOOL, 0, nullptr},
    {788, 65, "VectorPaletteName", STR, 0, "M_WIND2"},
    {853, 1, "CustomLogo", BOOL, 0, nullptr},
    {854, 1, "LogoAlphaKey", BOOL, 0, nullptr},
    {855, 256, "LogoFile", STR, 0, ""},
    {1112, 4, "LogoKeyColor", U32, 0xFF000000, nullptr},
    {1116, 1, "LogoCorner", U8, 0, nullptr},
    {1120, 4, "LogoOffsetX", I32, 225, nullptr},
    {1124, 4, "LogoOffsetY", I32, 60, nullptr},
    {1128, 4, "TimestampOffsetX", I32, 0, nullptr},
    {1132, 4, "TimestampOffsetY", I32, 0, nullptr},
    {1136, 1, "TimestampShowTimezone", BOOL, 1, nullptr},
    {1137, 41, "TimestampFormat", STR, 0, "M/d/yyyy dddd hh:mm AMPM"},
    {1178, 1, "TimestampForFill", BOOL, 1, nullptr},
    {1179, 1, "TimestampForContour", BOOL, 1, nullptr},
    {1180, 1, "TimestampForVectors", BOOL, 1, nullptr},
    {1181, 1, "TimestampForOverlay", BOOL, 1, nullptr},
    {1182, 1, "TimestampBackground", BOOL, 1, nullptr},
    {1183, 1, "TimestampModel", BOOL, 1, nullptr},
    {1184, 1, "TimestampProduct", BOOL, 1, nullptr},
    {1185, 1, "TimestampKind", U8, 0, nullptr},
    {1186, 1, "TimestampSize", U8, 16, nullptr},
    {1188, 4, "TimestampTextColor", U32, 0xFFFFFFFF, nullptr},
    {1192, 4, "TimestampBackColor", U32, 0xFF0000FF, nullptr},
    {1196, 65, "TimestampFont", STR, 0, "Tahoma"},
    {1261, 5, "CurrentPlacefileRadar", STR, 0, "KUEX"},
    {1266, 256, "PlacefileUserAgent", STR, 0, ""},
    {1522, 1, "UsePlacefileThresholds", BOOL, 0, nullptr},
    {1523, 1, "AutoLoadPlacefiles", BOOL, 0, nullptr},
    {1524, 1, "ForceHTTP", BOOL, 1, nullptr},
    {1525, 1, "NetworkLogEnabled", BOOL, 0, nullptr},
    {1526, 1, "AlwaysRedownloadIndices", BOOL, 0, nullptr},
    {1527, 1, "IndicesViaHTTP", BOOL, 1, nullptr},
    {1528, 4, "HTTPTimeout", I32, 12000, nullptr},
    {1532, 2, "FrameTime", I16, 300, nullptr},
};

// Copies the field with memcpy into a variable of the kind's width, so the offset needs no
// particular alignment; I8 and I16 are sign-extended, F32 is cut to an integer, enough here since
// every F32 default is 0, and STR and RAW give 0.
long long ReadNumber(const SettingsImage& img, const Row& r) {
    const uint8_t* p = img.data() + r.offset;
    switch (r.kind) {
        case U8: case BOOL: return p[0];
        case I8: return static_cast<int8_t>(p[0]);
        case I16: { int16_t v; std::memcpy(&v, p, 2); return v; }
        case I32: { int32_t v; std::memcpy(&v, p, 4); return v; }
        case U32: { uint32_t v; std::memcpy(&v, p, 4); return v; }
        case F32: { float v; std::memcpy(&v, p, 4); return static_cast<long long>(v); }
        default: return 0;
    }
}

// ASSERT_NE returns only from this helper on failure, so the calling test goes on without the file
// having been written.
void WriteBytes(const std::string& path, const std::vector<uint8_t>& b) {
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    std::fwrite(b.data(), 1, b.size(), f);
    std::fclose(f);
}

// The result of ReadFileBytes is not checked; callers only compare the returned bytes.
std::vector<uint8_t> ReadBytes(const std::string& path) {
    std::vector<uint8_t> b;
    ReadFileBytes(path, b);
    return b;
}

std::vector<uint8_t> ToVector(const SettingsImage& img) { return {img.begin(), img.end()}; }

// A record with a value other than the default in every field.
TSettingsRec NonDefaultRecord() {
    // Each field gets a non-default value, which ImageRoundTripKeepsEveryField checks. Several sit
    // at a limit the repair test probes from the other side: ResolutionAdjust -100 is kept where
    // -101 is rejected, HTTPTimeout 1000000 where 2000000 is rejected, and CustomBackgroundFile's
    // 255 characters fill its 256-byte field.
    TSettingsRec s;
    s.DisplayWidth = 1024; s.DisplayHeight = 768; s.DualMonitor = true; s.OutputMonitor = 1;
    s.AutoSelectLatestRun = true; s.TimezoneOverride = true; s.TimezoneOffset = 9; s.TimezoneName = "JST";
    s.CaptureQuality = 31; s.LoopCapturePasses = 3; s.LockControlsDuringCapture = false; s.WatchAfterCapture = false;
    s.GDIWholeWindowCapture = true; s.CaptureDXMode = true; s.GDIWindowHandle = false; s.GDIDrawCaptureBox = false;
    s.GDIDrawCursor = true; s.RolloverProbe = false; s.ExtremaMarkers = false; s.FillOpacity = 10; s.OverlayOpacity = 20;
    s.VectorDefaultColor = {1, 2, 3};
    s.DefaultView = {12.5, -33.25, 7, 1.5, -2.5, 170.125};
    s.TileBrightness = 0.25f; s.TileContrast = -0.5f; s.TileSaturation = 1.5f; s.TileHue = 90;
    s.CustomBackground = true; s.TileColorAdjustOn = true; s.HideMapLegends = true; s.TimestampsOnTop = true;
    s.AlwaysRasterizeWithStencil = false; s.OceanStencil = true; s.ShowCoastline = false; s.ShowStates = false;
    s.ShowBorders = true; s.ShowCounties = false; s.FadeInGISTiles = false; s.LineSmoothness = 1; s.ResolutionAdjust = -100;
    s.ShowDetailedCoastline = false; s.ShowDetailedStates = false; s.ShowDetailedBorders = true; s.ShowLakes = true;
    s.ShowRivers = true; s.ShowRoads = false; s.LaunchMaximized = true; s.CustomMaxWindowSize = true;
    s.MaxWindowWidth = 3840; s.MaxWindowHeight = 2160; s.ClickZoomMode = 2; s.ShowProbeUnits = false;
    s.DisableProgramUnits = true; s.LayerPanelRight = false; s.ShowFrontogenesis = true; s.ShowTemperatureGradient = true;
    s.BMNGOnly = true; s.CustomBackgroundFile = std::string(255, 'b'); s.CustomBackgroundWorldFile = "/tmp/w.pgw";
    s.CityLabelColor = 0xFF102030; s.CityLabelBorderColor = 0xBE000000; s.CityLabelSize = 80; s.CityLabelSpacing = 150;
    s.CityLabelWeight = 6; s.CityPopulationFilter = 50000; s.ShowCityLabels = false; s.CityLabelPoint = false;
    s.CityLabelAntialiased = true; s.CityLabelCapitalCase = false; s.CityLabelItalic = true; s.VectorTextFormat = "0.00";
    s.CityLabelFont = "Liberation Sans"; s.MapBackgroundColor = 0xFF224466; s.MultithreadedDevice = true;
    s.StarField3D = false; s.Start3D = false; s.VectorCustomPalette = true; s.VectorPaletteName = "MyWind";
    s.CustomLogo = true; s.LogoAlphaKey = true; s.LogoFile = "/home/u/logo.png"; s.LogoKeyColor = 0xFF00FF00;
    s.LogoCorner = 3; s.LogoOffsetX = -5; s.LogoOffsetY = 7; s.TimestampOffsetX = 11; s.TimestampOffsetY = -12;
    s.TimestampShowTimezone = false; s.TimestampFormat = "yyyy-mm-dd hh:nn"; s.TimestampForFill = false;
    s.TimestampForContour = false; s.TimestampForVectors = false; s.TimestampForOverlay = false;
    s.TimestampBackground = false; s.TimestampModel = false; s.TimestampProduct = false; s.TimestampKind = 2;
    s.TimestampSize = 250; s.TimestampTextColor = 0xFF010203; s.TimestampBackColor = 0xFF040506;
    s.TimestampFont = "DejaVu Sans"; s.CurrentPlacefileRadar = "KTLX"; s.PlacefileUserAgent = "agent/1.0";
    s.UsePlacefileThresholds = true; s.AutoLoadPlacefiles = true; s.ForceHTTP = false; s.NetworkLogEnabled = true;
    s.AlwaysRedownloadIndices = true; s.IndicesViaHTTP = false; s.HTTPTimeout = 1000000; s.FrameTime = 50;
    return s;
}

}  // namespace

// Compares the layout with SettingsFields row by row, marks each byte a field occupies to catch
// overlaps and overruns of kSettingsSize, and checks every default in the reset image by kind.
TEST(SettingsRecord, EveryFieldAtItsOffsetWithItsDefault) {
    const SettingsImage img = SettingsToImage(TSettingsRec{});
    const auto& fields = SettingsFields();
    ASSERT_EQ(fields.size(), std::size(kRows));
    // One flag per image byte; after the loop the unset flags are the reserved bytes.
    std::vector<bool> covered(kSettingsSize, false);
    for (size_t i = 0; i < std::size(kRows); ++i) {
        const Row& r = kRows[i];
        SCOPED_TRACE(r.name);
        EXPECT_STREQ(fields[i].name, r.name);
        EXPECT_EQ(fields[i].offset, r.offset);
        EXPECT_EQ(fields[i].size, r.size);
        for (size_t b = r.offset; b < r.offset + r.size; ++b) {
            ASSERT_LT(b, kSettingsSize);
            EXPECT_FALSE(covered[b]) << "overlap at byte " << b;
            covered[b] = true;
        }
        switch (r.kind) {
            case STR: {
                size_t len = std::strlen(r.text);
                // A string's first byte is its length, e.g. TimezoneName holds 3 and then three
                // characters.
                EXPECT_EQ(img[r.offset], len);
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(img.data() + r.offset + 1), len), r.text);
                // Bytes after the text up to the field's end must be zero in a reset image.
                for (size_t b = r.offset + 1 + len; b < r.offset + r.size; ++b) EXPECT_EQ(img[b], 0) << "byte " << b;
                break;
            }
            case RAW:
                // DefaultView has no pattern here and is checked by DefaultViewLayout instead.
                if (r.text) {
                    for (size_t b = 0; b < r.size; ++b) EXPECT_EQ(img[r.offset + b], static_cast<uint8_t>(r.text[b]));
                }
                break;
            default:
                EXPECT_EQ(ReadNumber(img, r), r.number);
        }
    }
    // Reserved bytes are zero after a reset, except the low byte 75 of the word at 688.
    for (size_t b = 0; b < kSettingsSize; ++b) {
        if (covered[b]) continue;
        EXPECT_EQ(img[b], b == 688 ? 75 : 0) << "reserved byte " << b;
    }
}

// DefaultView spans bytes 48 to 103: five doubles at 48 to 80, an 80-bit extended ZPos at 88 to 97
// and six zero padding bytes.
TEST(SettingsRecord, DefaultViewLayout) {
    const SettingsImage img = SettingsToImage(TSettingsRec{});
    auto dbl = [&](size_t off) { double v; std::memcpy(&v, img.data() + off, 8); return v; };
    EXPECT_EQ(dbl(48), -72.0);
    EXPECT_EQ(dbl(56), 40.0);
    EXPECT_EQ(dbl(64), 80.0);
    // These two are computed in double, rounded to float and widened again, so exact equality
    // needs that same rounding: -72 * 150 / 57.29577951308232 gives about -188.4955597.
    EXPECT_EQ(dbl(72), static_cast<double>(static_cast<float>(-72 * 150 / 57.29577951308232)));
    EXPECT_EQ(dbl(80), static_cast<double>(static_cast<float>(40 * 200 / 57.29577951308232)));
    EXPECT_NEAR(dbl(72), -188.4955597, 1e-6);
    EXPECT_NEAR(dbl(80), 139.6263428, 1e-6);
    // ZPos as an 80-bit extended value: 164.262 = 1.28329... * 2^7.
    uint16_t se;
    // The top two bytes hold sign and biased exponent; 164.262 lies between 2^7 and 2^8, so with a
    // positive sign the word is 16383 + 7.
    std::memcpy(&se, img.data() + 96, 2);
    EXPECT_EQ(se, 16383 + 7);
    uint64_t mant;
    std::memcpy(&mant, img.data() + 88, 8);
    // The extended format stores the leading 1 explicitly in bit 63 of the mantissa.
    EXPECT_NE(mant & (uint64_t{1} << 63), 0u) << "explicit integer bit";
    // Scaling the 64-bit mantissa by 2^(7 - 63) recovers the value without a native long double.
    EXPECT_NEAR(std::ldexp(static_cast<double>(mant), 7 - 63), 164.262, 1e-12);
#if defined(__x86_64__) && LDBL_MANT_DIG == 64
    // Where long double is this same 80-bit format, the ten bytes are also read back directly.
    long double ld = 0;
    std::memcpy(&ld, img.data() + 88, 10);
    EXPECT_EQ(static_cast<double>(ld), 164.262);
#endif
    for (size_t b = 98; b < 104; ++b) EXPECT_EQ(img[b], 0) << "padding byte " << b;
}

// Serializes a record whose fields all differ from their defaults, parses it back with no field
// reported bad, and requires the re-serialized bytes to match; the spot checks cover a short
// string, a full-length string, the extended ZPos and a large integer.
TEST(SettingsRecord, ImageRoundTripKeepsEveryField) {
    const TSettingsRec s = NonDefaultRecord();
    const SettingsImage a = SettingsToImage(s);
    const SettingsImage defaults = SettingsToImage(TSettingsRec{});
    // Every field differs from its default in this record, so the whole layout is exercised.
    for (const auto& f : SettingsFields()) {
        // SettingsVersion is skipped because NonDefaultRecord leaves it at its default.
        if (std::string(f.name) == "SettingsVersion") continue;
        EXPECT_NE(std::memcmp(a.data() + f.offset, defaults.data() + f.offset, f.size), 0) << f.name;
    }
    std::vector<std::string> bad;
    const TSettingsRec back = SettingsFromImage(a, &bad);
    EXPECT_TRUE(bad.empty());
    EXPECT_EQ(SettingsToImage(back), a);
    EXPECT_EQ(back.TimezoneName, "JST");
    EXPECT_EQ(back.CustomBackgroundFile, std::string(255, 'b'));
    EXPECT_EQ(back.DefaultView.ZPos, 170.125);
    EXPECT_EQ(back.HTTPTimeout, 1000000);
}

// TimezoneName's 8-byte field takes 7 characters, so 10 are cut to 7 and the length byte reads 7;
// CurrentPlacefileRadar's 5-byte field keeps 4 of 8. Byte 25 still holding CaptureQuality's
// default 4 shows the cut text did not run into the next field.
TEST(SettingsRecord, LongTextsAreCutToTheirField) {
    TSettingsRec s;
    s.TimezoneName = "ABCDEFGHIJ";
    s.CurrentPlacefileRadar = "KTLXKTLX";
    const SettingsImage img = SettingsToImage(s);
    EXPECT_EQ(img[17], 7);
    EXPECT_EQ(img[25], 4) << "the next field (CaptureQuality) is untouched";
    const TSettingsRec back = SettingsFromImage(img);
    EXPECT_EQ(back.TimezoneName, "ABCDEFG");
    EXPECT_EQ(back.CurrentPlacefileRadar, "KTLX");
}

// Each case overwrites one field of an otherwise valid image with a value outside its range;
// exactly that field must be reported bad and set to its default, and every other field keeps the
// file's value.
TEST(SettingsRecord, OutOfRangeFieldsTakeTheirDefaultOneByOne) {
    struct Case { size_t offset; std::vector<uint8_t> bytes; const char* field; };
    const Case cases[] = {
        {17, {200}, "TimezoneName"},          // hostile length byte of a string[7]
        {1261, {255}, "CurrentPlacefileRadar"},
        {12, {7}, "DualMonitor"},             // Boolean other than 0 / 1
        {16, {0x80}, "TimezoneOffset"},       // -128 hours
        {131, {9}, "LineSmoothness"},
        {132, {0x9B}, "ResolutionAdjust"},    // -101
        {4, {0, 0, 0, 0}, "DisplayWidth"},
        {1528, {0x80, 0x84, 0x1E, 0x00}, "HTTPTimeout"},  // 2000000
        {116, {0, 0, 0xC0, 0x7F}, "TileHue"},             // NaN
        {48, {0, 0, 0, 0, 0, 0, 0xF8, 0x7F}, "DefaultView"},  // NaN longitude
        {1532, {0, 0}, "FrameTime"},
        {685, {0}, "CityLabelSize"},
    };
    const TSettingsRec good = NonDefaultRecord();
    const TSettingsRec defaults;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        SettingsImage img = SettingsToImage(good);
        // Only the case's bytes are replaced; the rest stays as NonDefaultRecord wrote it.
        std::memcpy(img.data() + c.offset, c.bytes.data(), c.bytes.size());
        std::vector<std::string> bad;
        const TSettingsRec r = SettingsFromImage(img, &bad);
        ASSERT_EQ(bad, std::vector<std::string>{c.field});
        // The broken field holds its default, every other field what the file said.
        SettingsImage expected = SettingsToImage(good);
        const SettingsImage defImg = SettingsToImage(defaults);
        // The expected image is the good one with this field's byte range copied from the default
        // image.
        for (const auto& f : SettingsFields())
            if (std::string(f.name) == c.field)
                std::memcpy(expected.data() + f.offset, defImg.data() + f.offset, f.size);
        EXPECT_EQ(SettingsToImage(r), expected);
    }
}

// Each test works in a scratch directory named after it, so no test sees another's settings.dat or
// .bad copy.
class SettingsFile : public ::testing::Test {
protected:
    void SetUp() override {
        dir = test::ScratchDir(std::string("settings_") + ::testing::UnitTest::GetInstance()->current_test_info()->name());
        path = dir + "settings.dat";
    }
    std::string dir, path;
};

// With no default file, the load reports Created, overwrites the passed record with defaults and
// writes a default image at the default path.
TEST_F(SettingsFile, MissingDefaultFileIsCreatedWithDefaults) {
    TSettingsRec s = NonDefaultRecord();
    EXPECT_EQ(LoadSettingsFile(s, "", path), SettingsLoadResult::Created);
    EXPECT_EQ(SettingsToImage(s), SettingsToImage(TSettingsRec{}));
    EXPECT_EQ(ReadBytes(path), ToVector(SettingsToImage(TSettingsRec{})));
}

TEST_F(SettingsFile, SaveAndLoadRoundTrip) {
    const TSettingsRec s = NonDefaultRecord();
    ASSERT_TRUE(SaveSettingsFile(s, path));
    // 1536 bytes, between the 1535 and 1537 that the wrong-size test rejects.
    EXPECT_EQ(FileSize(path), 1536);
    TSettingsRec r;
    EXPECT_EQ(LoadSettingsFile(r, path, path), SettingsLoadResult::Loaded);
    EXPECT_EQ(SettingsToImage(r), SettingsToImage(s));
    // A load that succeeds leaves no .bad copy behind.
    EXPECT_FALSE(FileExists(path + ".bad"));
}

// Files one byte short, one byte long and empty are rejected: the record becomes defaults, the
// file stays as it was, and its bytes are copied to path + .bad.
TEST_F(SettingsFile, WrongSizeGivesDefaultsAndLeavesTheFile) {
    for (size_t size : {size_t{1535}, size_t{1537}, size_t{0}}) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> bytes = ToVector(SettingsToImage(NonDefaultRecord()));
        // Growing pads with 0xAB, so the long file's extra byte is not zero.
        bytes.resize(size, 0xAB);
        WriteBytes(path, bytes);
        ::unlink((path + ".bad").c_str());
        TSettingsRec s = NonDefaultRecord();
        EXPECT_EQ(LoadSettingsFile(s, "", path), SettingsLoadResult::WrongSize);
        EXPECT_EQ(SettingsToImage(s), SettingsToImage(TSettingsRec{}));
        EXPECT_EQ(ReadBytes(path), bytes) << "the file stays unchanged until the next save";
        EXPECT_EQ(ReadBytes(path + ".bad"), bytes) << "a copy of the bad file is kept";
    }
}

// Version byte 11 where the reset image has 12: loading from the default place resets the record,
// rewrites the default file with defaults and keeps the old bytes in .bad.
TEST_F(SettingsFile, WrongVersionAtTheDefaultPlaceIsReplacedAndKept) {
    SettingsImage img = SettingsToImage(NonDefaultRecord());
    img[0] = 11;
    WriteBytes(path, ToVector(img));
    TSettingsRec s = NonDefaultRecord();
    EXPECT_EQ(LoadSettingsFile(s, path, path), SettingsLoadResult::WrongVersion);
    EXPECT_EQ(SettingsToImage(s), SettingsToImage(TSettingsRec{}));
    EXPECT_EQ(ReadBytes(path), ToVector(SettingsToImage(TSettingsRec{})));
    EXPECT_EQ(ReadBytes(path + ".bad"), ToVector(img));
}

// A file loaded from another path is taken with its version byte as stored, here 11, and the
// default path is not created.
TEST_F(SettingsFile, ImportedFileIsTakenWhateverItsVersion) {
    const std::string imported = dir + "exported.nfssettings";
    SettingsImage img = SettingsToImage(NonDefaultRecord());
    img[0] = 11;
    WriteBytes(imported, ToVector(img));
    TSettingsRec s;
    EXPECT_EQ(LoadSettingsFile(s, imported, path), SettingsLoadResult::Loaded);
    EXPECT_EQ(s.SettingsVersion, 11);
    EXPECT_EQ(s.TimezoneName, "JST");
    EXPECT_FALSE(FileExists(path)) << "an import does not touch the default file";
}

// Neither a missing nor a wrong-size import changes the record in memory or the default file, and
// the missing import path is not created.
TEST_F(SettingsFile, FailedImportKeepsTheCurrentSettings) {
    const TSettingsRec current = NonDefaultRecord();
    ASSERT_TRUE(SaveSettingsFile(current, path));
    const std::string imported = dir + "broken.nfssettings";
    TSettingsRec s = current;
    EXPECT_EQ(LoadSettingsFile(s, dir + "none.nfssettings", path), SettingsLoadResult::Missing);
    EXPECT_EQ(SettingsToImage(s), SettingsToImage(current));
    WriteBytes(imported, std::vector<uint8_t>(1000, 1));
    EXPECT_EQ(LoadSettingsFile(s, imported, path), SettingsLoadResult::WrongSize);
    EXPECT_EQ(SettingsToImage(s), SettingsToImage(current));
    EXPECT_EQ(ReadBytes(path), ToVector(SettingsToImage(current))) << "the default file is untouched";
    EXPECT_FALSE(FileExists(dir + "none.nfssettings")) << "nothing is created at the import path";
}

TEST_F(SettingsFile, HostileStringLengthRepairsOnlyThatField) {
    SettingsImage img = SettingsToImage(NonDefaultRecord());
    // A length of 250 is more than the 64 characters the 65-byte TimestampFont field can hold; the
    // 'X' bytes fill the whole field after it.
    img[1196] = 250;  // TimestampFont is string[64]
    std::memset(img.data() + 1197, 'X', 64);
    WriteBytes(path, ToVector(img));
    TSettingsRec s;
    // One field out of range gives Repaired rather than a rejection: only that field takes its
    // default, its neighbours keep the file's values, and the file is still copied to .bad.
    EXPECT_EQ(LoadSettingsFile(s, path, path), SettingsLoadResult::Repaired);
    EXPECT_EQ(s.TimestampFont, "Tahoma");
    EXPECT_EQ(s.CurrentPlacefileRadar, "KTLX") << "the field after it is read as stored";
    EXPECT_EQ(s.TimestampBackColor, 0xFF040506u);
    EXPECT_EQ(ReadBytes(path + ".bad"), ToVector(img));
}

TEST_F(SettingsFile, InterruptedSaveLeavesTheOldFileReadable) {
    // A child saves two different records over and over and is killed at varying moments;
    // the file must always be one complete image or the other.
    const TSettingsRec a = NonDefaultRecord();
    TSettingsRec b;
    b.TimezoneName = "PST";
    ASSERT_TRUE(SaveSettingsFile(a, path));
    const SettingsImage ia = SettingsToImage(a), ib = SettingsToImage(b);
    // Twelve rounds kill the child after 2 ms plus 1.5 ms per round, from 2 ms up to 18.5 ms, to
    // land at different points of a save.
    for (int round = 0; round < 12; ++round) {
        pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            // The child loops until killed and never leaves this branch, so it never reaches the
            // parent's checks.
            for (int i = 0;; ++i) SaveSettingsFile(i % 2 ? a : b, path);
        }
        ::usleep(2000 + round * 1500);
        ::kill(pid, SIGKILL);
        // waitpid reaps the killed child before the file is read, so no save is running during the
        // check.
        int status = 0;
        ::waitpid(pid, &status, 0);
        TSettingsRec r;
        // Loaded, not Repaired or WrongSize: a torn file would fail here or in the comparison
        // below.
        EXPECT_EQ(LoadSettingsFile(r, path, path), SettingsLoadResult::Loaded);
        const SettingsImage got = SettingsToImage(r);
        EXPECT_TRUE(got == ia || got == ib) << "round " << round;
    }
}

// ResetSettings restores the global record to defaults and both alphas to 1.0; loading a file sets
// each alpha to its opacity over 255, so 51 gives 0.2 and 102 gives 0.4. The final reset leaves
// the globals at defaults for later tests.
TEST(SettingsGlobals, ResetAndAlphas) {
    Settings = NonDefaultRecord();
    FillAlpha = 0.1f;
    ResetSettings();
    EXPECT_EQ(SettingsToImage(Settings), SettingsToImage(TSettingsRec{}));
    EXPECT_EQ(FillAlpha, 1.0f);
    EXPECT_EQ(OverlayAlpha, 1.0f);

    const std::string dir = test::ScratchDir("settings_globals");
    TSettingsRec s;
    s.FillOpacity = 51;
    s.OverlayOpacity = 102;
    ASSERT_TRUE(SaveSettingsFile(s, dir + "x.dat"));
    EXPECT_EQ(LoadSettings(dir + "x.dat"), SettingsLoadResult::Loaded);
    EXPECT_FLOAT_EQ(FillAlpha, 0.2f);
    EXPECT_FLOAT_EQ(OverlayAlpha, 0.4f);
    ResetSettings();
}

// A missing hosts file yields defaults and is written. Keys then match regardless of case and
// surrounding spaces, a host with a port is taken, and a value with a path falls back to the
// default.
TEST(RemoteHosts, DefaultsFileAndHostileValues) {
    const std::string dir = test::ScratchDir("remote_hosts");
    const std::string path = dir + "servers.dat";
    TRemoteHosts h = LoadRemoteHostsFile(path);
    EXPECT_EQ(h.NOMADSServer, "nomads.ncep.noaa.gov");
    EXPECT_EQ(h.FTPServer, "ftp.ncep.noaa.gov");
    EXPECT_FALSE(h.HRRRMirrorHost.empty());
    ASSERT_TRUE(FileExists(path)) << "a missing file is written with the defaults";

    WriteLinesAtomic(path, {"NOMADSServer=127.0.0.1:8080", "ftpserver = localhost", "HRRRMirrorHost=evil.com/x?y",
                            "Unknown=foo", "no equals sign"});
    h = LoadRemoteHostsFile(path);
    EXPECT_EQ(h.NOMADSServer, "127.0.0.1:8080");
    EXPECT_EQ(h.FTPServer, "localhost");
    EXPECT_EQ(h.HRRRMirrorHost, TRemoteHosts{}.HRRRMirrorHost) << "a value with a path falls back";

    struct Case { const char* text; bool ok; };
    // Taken: a dotted name with a hyphen and a name with port 65535. Rejected: port 0 or 99999,
    // empty text, a leading hyphen, a space, a scheme, an empty port, a semicolon and a trailing
    // dot.
    const Case cases[] = {{"a.b-c.org", true}, {"host:65535", true}, {"host:0", false}, {"host:99999", false},
                          {"", false}, {"-x.org", false}, {"a b", false}, {"http://x.org", false}, {"x.org:", false},
                          {"x.org;rm", false}, {"x.org.", false}};
    for (const auto& c : cases) EXPECT_EQ(IsPlainHostName(c.text), c.ok) << c.text;

    // The NOMADS scheme: "https" by default, "http" when asked, anything else falls back.
    EXPECT_EQ(h.NOMADSScheme, "https");
    // Only exact lowercase http or https is taken; ftp, uppercase with a separator and empty text
    // all give https.
    for (const auto& [text, expected] : {std::pair<const char*, const char*>{"http", "http"}, {"https", "https"},
                                         {"ftp", "https"}, {"HTTP://", "https"}, {"", "https"}}) {
        WriteLinesAtomic(path, {std::string("NOMADSScheme=") + text});
        EXPECT_EQ(LoadRemoteHostsFile(path).NOMADSScheme, expected) << text;
    }

    // SaveRemoteHostsFile writes ModelSource too, so a value set elsewhere survives a save; a
    // path-like value read from the file falls back to nomads.
    TRemoteHosts custom;
    custom.HRRRMirrorHost = "mirror.example.org";
    EXPECT_EQ(custom.ModelSource, "nomads");
    custom.ModelSource = "automatic";
    ASSERT_TRUE(SaveRemoteHostsFile(custom, path));
    EXPECT_EQ(LoadRemoteHostsFile(path).HRRRMirrorHost, "mirror.example.org");
    EXPECT_EQ(LoadRemoteHostsFile(path).ModelSource, "automatic") << "the model page's source is kept";
    WriteLinesAtomic(path, {"ModelSource=../../x"});
    EXPECT_EQ(LoadRemoteHostsFile(path).ModelSource, "nomads");
}

// Base addresses take a full URL with http, https or ftp scheme and a host, while host keys still
// reject URLs; an empty ManualURL is accepted, and a rejected base URL returns to its default.
TEST(RemoteHosts, ResourceBaseAddresses) {
    const std::string dir = test::ScratchDir("remote_hosts_bases");
    const std::string path = dir + "servers.dat";
    TRemoteHosts h = LoadRemoteHostsFile(path);
    EXPECT_EQ(h.NaturalEarthBaseURL, "https://naciscdn.org");
    EXPECT_EQ(h.TIGERBaseURL, "https://www2.census.gov/");
    EXPECT_EQ(h.ManualURL, "");

    WriteLinesAtomic(path, {"NaturalEarthBaseURL=http://127.0.0.1:8080", "TIGERBaseURL=ftp://ftp2.census.gov/",
                            "ManualURL=https://example.org/docs/manual.pdf", "NOMADSServer=https://x.org"});
    h = LoadRemoteHostsFile(path);
    EXPECT_EQ(h.NaturalEarthBaseURL, "http://127.0.0.1:8080");
    EXPECT_EQ(h.TIGERBaseURL, "ftp://ftp2.census.gov/");
    EXPECT_EQ(h.ManualURL, "https://example.org/docs/manual.pdf");
    EXPECT_EQ(h.NOMADSServer, TRemoteHosts{}.NOMADSServer) << "host keys still take host names only";

    struct Case { const char* text; bool ok; };
    // A host is needed after the scheme and a space anywhere fails; file and javascript schemes
    // are rejected.
    for (const Case& c : {Case{"https://a.org", true}, Case{"ftp://a.org/pub/", true}, Case{"http://a.org:81/x", true},
                          Case{"a.org", false}, Case{"file:///etc", false}, Case{"https://", false},
                          Case{"https://a b.org", false}, Case{"https://a.org/x y", false}, Case{"javascript:x", false}})
        EXPECT_EQ(IsBaseURL(c.text), c.ok) << c.text;
    WriteLinesAtomic(path, {"NaturalEarthBaseURL=file:///etc/passwd", "ManualURL="});
    h = LoadRemoteHostsFile(path);
    EXPECT_EQ(h.NaturalEarthBaseURL, "https://naciscdn.org");
    EXPECT_EQ(h.ManualURL, "");
}

// The imagery servers are host settings like the others: tests point them at loopback, and a
// value that is more than a host falls back to the default.
TEST(RemoteHosts, ImageryHosts) {
    // A pointer to member lets one loop run the same checks on three keys: a non-empty default,
    // loopback with port taken, a URL with path rejected, and a saved value read back.
    const std::string path = test::ScratchDir("remote_hosts_imagery") + "servers.dat";
    struct Case {
        const char* key;
        std::string TRemoteHosts::*member;
    } cases[] = {{"BlueMarbleHost", &TRemoteHosts::BlueMarbleHost},
                 {"WELDHost", &TRemoteHosts::WELDHost},
                 {"NAIPHost", &TRemoteHosts::NAIPHost}};
    for (const Case& c : cases) {
        EXPECT_FALSE((TRemoteHosts{}.*c.member).empty()) << c.key;
        WriteLinesAtomic(path, {std::string(c.key) + "=127.0.0.1:41234"});
        EXPECT_EQ(LoadRemoteHostsFile(path).*c.member, "127.0.0.1:41234") << c.key;
        WriteLinesAtomic(path, {std::string(c.key) + "=https://x.org/wms"});
        EXPECT_EQ(LoadRemoteHostsFile(path).*c.member, TRemoteHosts{}.*c.member) << c.key;
        TRemoteHosts h;
        h.*c.member = "tiles.example.org";
        ASSERT_TRUE(SaveRemoteHostsFile(h, path));
        EXPECT_EQ(LoadRemoteHostsFile(path).*c.member, "tiles.example.org") << c.key;
    }
}

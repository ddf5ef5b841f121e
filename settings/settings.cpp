/*
 * Holds the program-wide settings record and the two opacities derived from it. It converts the
 * record to and from a fixed-size binary image. The layout is written once in VisitFields and
 * walked by three visitors: Writer fills an image, Reader fills a default record and names fields
 * out of range, Lister builds the field table. LoadSettingsFile chooses between loading,
 * repairing, recreating and refusing a file, and keeps a ".bad" copy of a damaged default file.
 * The remote hosts part reads and writes key=value lines, checked against a table of members and
 * validators.
 */
#include "settings/settings.h"

#include <cmath>
#include <cstring>
#include <filesystem>

#include "common/files.h"
#include "common/oledate.h"
#include "common/paths.h"
#include "common/records.h"
#include "common/strings.h"

namespace nimbrel {

// FillAlpha and OverlayAlpha are refreshed from this record only by LoadSettings; ResetSettings
// sets both to 1 directly.
TSettingsRec Settings;
// FillOpacity / 255, so 255 gives 1.0 and 128 about 0.502.
float FillAlpha = 1.0f;
float OverlayAlpha = 1.0f;
TRemoteHosts RemoteHosts;

TCameraFloatPoint DefaultSettingsView() {
    // Globe rotations of a longitude and a latitude (degrees x 150 and x 200 per radian),
    // rounded to single precision as the camera keeps them.
    auto lonToXRot = [](double deg) { return static_cast<double>(static_cast<float>(deg * 150.0 / 57.29577951308232)); };
    auto latToYRot = [](double deg) { return static_cast<double>(static_cast<float>(deg * 200.0 / 57.29577951308232)); };
    // X and Y hold the same longitude and latitude the rotations are computed from.
    TCameraFloatPoint v;
    v.X = -72;
    v.Y = 40;
    v.Z = 80;
    // −72° gives −72 × 150 / 57.2958 ≈ −188.50; for YRot, 40° gives 40 × 200 / 57.2958 ≈ 139.63.
    v.XRot = lonToXRot(-72);
    v.YRot = latToYRot(40);
    v.ZPos = 164.262;
    return v;
}

// Cut to 40 characters, the capacity of TimestampFormat in the image, so the default always passes
// the Reader's string check.
std::string TSettingsRec::DefaultTimestampFormat() {
    std::string f = std::string(kShortDateFormat) + " hh:mm AMPM";
    if (f.size() > 40) f.resize(40);
    return f;
}

namespace {

// The image layout, written once for three visitors: the writer, the reader (with range
// checks against the defaults) and the field list.
template <typename V>
void VisitFields(V& v, TSettingsRec& s) {
    // Offsets are byte positions in the image. An Int's width is the size of the member's type,
    // and lo and hi are inclusive bounds that only the Reader checks. SettingsToImage leaves any
    // bytes between fields at zero.
    v.Int(0, "SettingsVersion", s.SettingsVersion, 0, 255);
    v.Int(4, "DisplayWidth", s.DisplayWidth, 1, 1920);
    v.Int(8, "DisplayHeight", s.DisplayHeight, 1, 1080);
    v.Bool(12, "DualMonitor", s.DualMonitor);
    v.Int(13, "OutputMonitor", s.OutputMonitor, 0, 255);
    v.Bool(14, "AutoSelectLatestRun", s.AutoSelectLatestRun);
    v.Bool(15, "TimezoneOverride", s.TimezoneOverride);
    v.Int(16, "TimezoneOffset", s.TimezoneOffset, -12, 12);
    // A string of capacity 7 takes cap + 1 = 8 bytes (17 to 24), so the next field starts at 25.
    v.Str(17, "TimezoneName", s.TimezoneName, 7);
    v.Int(25, "CaptureQuality", s.CaptureQuality, 1, 31);
    v.Int(26, "LoopCapturePasses", s.LoopCapturePasses, 1, 255);
    v.Bool(27, "LockControlsDuringCapture", s.LockControlsDuringCapture);
    v.Bool(28, "WatchAfterCapture", s.WatchAfterCapture);
    v.Bool(29, "GDIWholeWindowCapture", s.GDIWholeWindowCapture);
    v.Bool(31, "CaptureDXMode", s.CaptureDXMode);
    v.Bool(32, "GDIWindowHandle", s.GDIWindowHandle);
    v.Bool(33, "GDIDrawCaptureBox", s.GDIDrawCaptureBox);
    v.Bool(34, "GDIDrawCursor", s.GDIDrawCursor);
    v.Bool(35, "RolloverProbe", s.RolloverProbe);
    v.Bool(36, "ExtremaMarkers", s.ExtremaMarkers);
    v.Int(37, "FillOpacity", s.FillOpacity, 0, 255);
    v.Int(38, "OverlayOpacity", s.OverlayOpacity, 0, 255);
    // Three raw bytes with no range check.
    v.Bytes(39, "VectorDefaultColor", s.VectorDefaultColor);
    // 56 bytes, 48 to 103: five doubles, a 10-byte extended ZPos and 6 zero bytes; TileBrightness
    // follows at 104.
    v.View(48, "DefaultView", s.DefaultView);
    v.Float(104, "TileBrightness", s.TileBrightness);
    v.Float(108, "TileContrast", s.TileContrast);
    v.Float(112, "TileSaturation", s.TileSaturation);
    v.Float(116, "TileHue", s.TileHue);
    v.Bool(120, "CustomBackground", s.CustomBackground);
    v.Bool(121, "TileColorAdjustOn", s.TileColorAdjustOn);
    v.Bool(122, "HideMapLegends", s.HideMapLegends);
    v.Bool(123, "TimestampsOnTop", s.TimestampsOnTop);
    v.Bool(124, "AlwaysRasterizeWithStencil", s.AlwaysRasterizeWithStencil);
    v.Bool(125, "OceanStencil", s.OceanStencil);
    v.Bool(126, "ShowCoastline", s.ShowCoastline);
    v.Bool(127, "ShowStates", s.ShowStates);
    v.Bool(128, "ShowBorders", s.ShowBorders);
    v.Bool(129, "ShowCounties", s.ShowCounties);
    v.Bool(130, "FadeInGISTiles", s.FadeInGISTiles);
    v.Int(131, "LineSmoothness", s.LineSmoothness, 0, 2);
    v.Int(132, "ResolutionAdjust", s.ResolutionAdjust, -100, 100);
    v.Bool(133, "ShowDetailedCoastline", s.ShowDetailedCoastline);
    v.Bool(134, "ShowDetailedStates", s.ShowDetailedStates);
    v.Bool(135, "ShowDetailedBorders", s.ShowDetailedBorders);
    v.Bool(136, "ShowLakes", s.ShowLakes);
    v.Bool(137, "ShowRivers", s.ShowRivers);
    v.Bool(138, "ShowRoads", s.ShowRoads);
    v.Bool(139, "LaunchMaximized", s.LaunchMaximized);
    v.Bool(140, "CustomMaxWindowSize", s.CustomMaxWindowSize);
    v.Int(144, "MaxWindowWidth", s.MaxWindowWidth, 1, 65535);
    v.Int(148, "MaxWindowHeight", s.MaxWindowHeight, 1, 65535);
    v.Int(152, "ClickZoomMode", s.ClickZoomMode, 0, 2);
    v.Bool(153, "ShowProbeUnits", s.ShowProbeUnits);
    v.Bool(154, "DisableProgramUnits", s.DisableProgramUnits);
    v.Bool(156, "LayerPanelRight", s.LayerPanelRight);
    v.Bool(157, "ShowFrontogenesis", s.ShowFrontogenesis);
    v.Bool(158, "ShowTemperatureGradient", s.ShowTemperatureGradient);
    v.Bool(159, "BMNGOnly", s.BMNGOnly);
    v.Str(160, "CustomBackgroundFile", s.CustomBackgroundFile, 255);
    v.Str(416, "CustomBackgroundWorldFile", s.CustomBackgroundWorldFile, 255);
    v.Int(676, "CityLabelColor", s.CityLabelColor, 0, 0xFFFFFFFFll);
    v.Int(680, "CityLabelBorderColor", s.CityLabelBorderColor, 0, 0xFFFFFFFFll);
    v.Int(685, "CityLabelSize", s.CityLabelSize, 1, 80);
    v.Int(686, "CityLabelSpacing", s.CityLabelSpacing, 0, 150);
    v.Int(687, "CityLabelWeight", s.CityLabelWeight, 0, 8);
    v.Int(692, "CityPopulationFilter", s.CityPopulationFilter, 0, INT32_MAX);
    v.Bool(696, "ShowCityLabels", s.ShowCityLabels);
    v.Bool(697, "CityLabelPoint", s.CityLabelPoint);
    v.Bool(698, "CityLabelAntialiased", s.CityLabelAntialiased);
    v.Bool(699, "CityLabelCapitalCase", s.CityLabelCapitalCase);
    v.Bool(700, "CityLabelItalic", s.CityLabelItalic);
    v.Str(704, "VectorTextFormat", s.VectorTextFormat, 8);
    v.Str(713, "CityLabelFont", s.CityLabelFont, 64);
    v.Int(780, "MapBackgroundColor", s.MapBackgroundColor, 0, 0xFFFFFFFFll);
    v.Bool(784, "MultithreadedDevice", s.MultithreadedDevice);
    v.Bool(785, "StarField3D", s.StarField3D);
    v.Bool(786, "Start3D", s.Start3D);
    v.Bool(787, "VectorCustomPalette", s.VectorCustomPalette);
    v.Str(788, "VectorPaletteName", s.VectorPaletteName, 64);
    v.Bool(853, "CustomLogo", s.CustomLogo);
    v.Bool(854, "LogoAlphaKey", s.LogoAlphaKey);
    v.Str(855, "LogoFile", s.LogoFile, 255);
    v.Int(1112, "LogoKeyColor", s.LogoKeyColor, 0, 0xFFFFFFFFll);
    v.Int(1116, "LogoCorner", s.LogoCorner, 0, 3);
    v.Int(1120, "LogoOffsetX", s.LogoOffsetX, INT32_MIN, INT32_MAX);
    v.Int(1124, "LogoOffsetY", s.LogoOffsetY, INT32_MIN, INT32_MAX);
    v.Int(1128, "TimestampOffsetX", s.TimestampOffsetX, INT32_MIN, INT32_MAX);
    v.Int(1132, "TimestampOffsetY", s.TimestampOffsetY, INT32_MIN, INT32_MAX);
    v.Bool(1136, "TimestampShowTimezone", s.TimestampShowTimezone);
    v.Str(1137, "TimestampFormat", s.TimestampFormat, 40);
    v.Bool(1178, "TimestampForFill", s.TimestampForFill);
    v.Bool(1179, "TimestampForContour", s.TimestampForContour);
    v.Bool(1180, "TimestampForVectors", s.TimestampForVectors);
    v.Bool(1181, "TimestampForOverlay", s.TimestampForOverlay);
    v.Bool(1182, "TimestampBackground", s.TimestampBackground);
    v.Bool(1183, "TimestampModel", s.TimestampModel);
    v.Bool(1184, "TimestampProduct", s.TimestampProduct);
    v.Int(1185, "TimestampKind", s.TimestampKind, 0, 2);
    v.Int(1186, "TimestampSize", s.TimestampSize, 1, 250);
    v.Int(1188, "TimestampTextColor", s.TimestampTextColor, 0, 0xFFFFFFFFll);
    v.Int(1192, "TimestampBackColor", s.TimestampBackColor, 0, 0xFFFFFFFFll);
    v.Str(1196, "TimestampFont", s.TimestampFont, 64);
    v.Str(1261, "CurrentPlacefileRadar", s.CurrentPlacefileRadar, 4);
    v.Str(1266, "PlacefileUserAgent", s.PlacefileUserAgent, 255);
    v.Bool(1522, "UsePlacefileThresholds", s.UsePlacefileThresholds);
    v.Bool(1523, "AutoLoadPlacefiles", s.AutoLoadPlacefiles);
    v.Bool(1524, "ForceHTTP", s.ForceHTTP);
    v.Bool(1525, "NetworkLogEnabled", s.NetworkLogEnabled);
    v.Bool(1526, "AlwaysRedownloadIndices", s.AlwaysRedownloadIndices);
    v.Bool(1527, "IndicesViaHTTP", s.IndicesViaHTTP);
    v.Int(1528, "HTTPTimeout", s.HTTPTimeout, 0, 1000000);
    // The last field in the layout; a new field needs an offset that does not overlap any of
    // these.
    v.Int(1532, "FrameTime", s.FrameTime, 1, INT16_MAX);
}

// The width Lister reports for the View field; Writer and Reader spell out the same 56 bytes.
constexpr size_t kViewSize = 56;
// Not part of the record: SettingsToImage writes it into every image and the Reader ignores it.
constexpr size_t kReserved688 = 688;  // reserved word whose low byte is 75 after a reset

// Writes little-endian and ignores names and bounds, so an out-of-range value in the record is
// written as it is.
struct Writer {
    uint8_t* img;
    template <typename T>
    void Int(size_t off, const char*, T& v, long long, long long) { PutLE<T>(img + off, v); }
    void Bool(size_t off, const char*, bool& v) { img[off] = v ? 1 : 0; }
    void Float(size_t off, const char*, float& v) { PutLE<float>(img + off, v); }
    void Str(size_t off, const char*, std::string& v, size_t cap) { WriteShortString(img + off, cap, v); }
    void Bytes(size_t off, const char*, std::array<uint8_t, 3>& v) { std::memcpy(img + off, v.data(), v.size()); }
    void View(size_t off, const char*, TCameraFloatPoint& v) {
        PutLE<double>(img + off, v.X);
        PutLE<double>(img + off + 8, v.Y);
        PutLE<double>(img + off + 16, v.Z);
        PutLE<double>(img + off + 24, v.XRot);
        PutLE<double>(img + off + 32, v.YRot);
        // Bytes 50 to 55 are cleared so the whole 56-byte slot is defined.
        PutExtended80(img + off + 40, v.ZPos);
        std::memset(img + off + 50, 0, 6);
    }
};

struct Reader {
    // Reads into a default-constructed record: a field out of range keeps its default.
    const uint8_t* img;
    // May be null; fields out of range then keep their defaults without being reported.
    std::vector<std::string>* bad;

    void Bad(const char* name) {
        if (bad) bad->emplace_back(name);
    }
    template <typename T>
    void Int(size_t off, const char* name, T& v, long long lo, long long hi) {
        T x = GetLE<T>(img + off);
        // Both sides are widened to long long, so bounds such as 0xFFFFFFFF compare without
        // narrowing.
        if (static_cast<long long>(x) < lo || static_cast<long long>(x) > hi) {
            Bad(name);
        } else {
            v = x;
        }
    }
    void Bool(size_t off, const char* name, bool& v) {
        uint8_t b = img[off];
        // Any byte other than 0 or 1 is refused instead of being read as true.
        if (b > 1) {
            Bad(name);
        } else {
            v = b == 1;
        }
    }
    void Float(size_t off, const char* name, float& v) {
        float x = GetLE<float>(img + off);
        // NaN and infinities are refused; any finite value passes, since floats have no bounds.
        if (!std::isfinite(x)) {
            Bad(name);
        } else {
            v = x;
        }
    }
    void Str(size_t off, const char* name, std::string& v, size_t cap) {
        // A string that ShortStringLengthValid rejects keeps its default.
        if (!ShortStringLengthValid(img + off, cap)) {
            Bad(name);
        } else {
            v = ReadShortString(img + off, cap);
        }
    }
    void Bytes(size_t off, const char*, std::array<uint8_t, 3>& v) { std::memcpy(v.data(), img + off, v.size()); }
    void View(size_t off, const char* name, TCameraFloatPoint& v) {
        // Decoded into a temporary, so either all six parts replace the default or none does.
        TCameraFloatPoint c;
        c.X = GetLE<double>(img + off);
        c.Y = GetLE<double>(img + off + 8);
        c.Z = GetLE<double>(img + off + 16);
        c.XRot = GetLE<double>(img + off + 24);
        c.YRot = GetLE<double>(img + off + 32);
        c.ZPos = GetExtended80(img + off + 40);
        // Besides finiteness, latitude must lie within ±90 and longitude within ±360; X = −400,
        // for example, rejects the whole view.
        bool ok = std::isfinite(c.X) && std::isfinite(c.Y) && std::isfinite(c.Z) && std::isfinite(c.XRot) &&
                  std::isfinite(c.YRot) && std::isfinite(c.ZPos) && std::fabs(c.Y) <= 90.0 && std::fabs(c.X) <= 360.0;
        if (ok) {
            v = c;
        } else {
            Bad(name);
        }
    }
};

// Field widths: sizeof(T) for integers, 1 for booleans, 4 for floats, cap + 1 for strings, 3 for
// colour bytes and 56 for the view.
struct Lister {
    std::vector<SettingsFieldInfo>* out;
    template <typename T>
    void Int(size_t off, const char* name, T&, long long, long long) { out->push_back({name, off, sizeof(T)}); }
    void Bool(size_t off, const char* name, bool&) { out->push_back({name, off, 1}); }
    void Float(size_t off, const char* name, float&) { out->push_back({name, off, 4}); }
    void Str(size_t off, const char* name, std::string&, size_t cap) { out->push_back({name, off, cap + 1}); }
    void Bytes(size_t off, const char* name, std::array<uint8_t, 3>&) { out->push_back({name, off, 3}); }
    void View(size_t off, const char* name, TCameraFloatPoint&) { out->push_back({name, off, kViewSize}); }
};

// Writes "<path>.bad", for example "settings.dat.bad". It returns false when the read or the write
// fails, and every caller ignores that result.
bool CopyToBad(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(path, bytes)) return false;
    return WriteFileAtomic(path + ".bad", bytes.data(), bytes.size());
}

void RecomputeAlphas() {
    FillAlpha = Settings.FillOpacity / 255.0f;
    OverlayAlpha = Settings.OverlayOpacity / 255.0f;
}

}  // namespace

const std::vector<SettingsFieldInfo>& SettingsFields() {
    // Built once, on the first call; VisitFields needs a record to walk, so a throwaway default
    // one is used.
    static const std::vector<SettingsFieldInfo> fields = [] {
        std::vector<SettingsFieldInfo> f;
        TSettingsRec s;
        Lister l{&f};
        VisitFields(l, s);
        return f;
    }();
    return fields;
}

SettingsImage SettingsToImage(const TSettingsRec& s) {
    // Zero-initialised, so gaps and unused string bytes are always zero.
    SettingsImage img{};
    img[kReserved688] = 75;
    // VisitFields takes a non-const record, so the caller's const one is copied.
    TSettingsRec copy = s;
    Writer w{img.data()};
    VisitFields(w, copy);
    return img;
}

TSettingsRec SettingsFromImage(const SettingsImage& image, std::vector<std::string>* badFields) {
    // Starting from a default record is what lets refused fields keep their defaults.
    TSettingsRec out;
    Reader r{image.data(), badFields};
    VisitFields(r, out);
    return out;
}

SettingsLoadResult LoadSettingsFile(TSettingsRec& s, const std::string& path, const std::string& defaultPath) {
    // The default path is chosen when the path is blank after trimming, but a non-blank path is
    // used untrimmed.
    const bool isDefault = Trim(path).empty() || path == defaultPath;
    const std::string file = Trim(path).empty() ? defaultPath : path;

    if (!FileExists(file)) {
        // For any other file, every failure returns without touching s. Only the default file is
        // reset, copied aside or rewritten.
        if (!isDefault) return SettingsLoadResult::Missing;
        s = TSettingsRec{};
        // The save result is ignored, so Created is returned even when the write fails.
        SaveSettingsFile(s, file);
        return SettingsLoadResult::Created;
    }
    if (FileSize(file) != static_cast<int64_t>(kSettingsSize)) {
        // Unlike WrongVersion, the bad default file is not rewritten here; it is only copied
        // aside.
        if (!isDefault) return SettingsLoadResult::WrongSize;
        // Defaults; the file stays as it is until the next save, and a copy is kept.
        CopyToBad(file);
        s = TSettingsRec{};
        return SettingsLoadResult::WrongSize;
    }
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(file, bytes) || bytes.size() != kSettingsSize) {
        if (!isDefault) return SettingsLoadResult::Unreadable;
        CopyToBad(file);
        s = TSettingsRec{};
        return SettingsLoadResult::Unreadable;
    }
    SettingsImage img;
    std::memcpy(img.data(), bytes.data(), kSettingsSize);
    // Only the default file must carry the current version; any other file is loaded field by
    // field whatever its first byte holds.
    if (isDefault && img[0] != kSettingsVersion) {
        CopyToBad(file);
        s = TSettingsRec{};
        SaveSettingsFile(s, file);
        return SettingsLoadResult::WrongVersion;
    }
    std::vector<std::string> bad;
    s = SettingsFromImage(img, &bad);
    // s keeps the valid fields, with defaults for the rest; the file on disk stays unchanged and a
    // ".bad" copy is kept.
    if (!bad.empty()) {
        CopyToBad(file);
        return SettingsLoadResult::Repaired;
    }
    return SettingsLoadResult::Loaded;
}

bool SaveSettingsFile(const TSettingsRec& s, const std::string& path) {
    SettingsImage img = SettingsToImage(s);
    return WriteFileAtomic(path, img.data(), img.size());
}

std::string DefaultSettingsPath() { return DataDir() + "settings.dat"; }

// The alphas are recomputed after every outcome, including failures that reset Settings.
SettingsLoadResult LoadSettings(const std::string& path) {
    SettingsLoadResult r = LoadSettingsFile(Settings, path, DefaultSettingsPath());
    RecomputeAlphas();
    return r;
}

bool SaveSettings(const std::string& path) { return SaveSettingsFile(Settings, Trim(path).empty() ? DefaultSettingsPath() : path); }

void ResetSettings() {
    Settings = TSettingsRec{};
    FillAlpha = 1.0f;
    OverlayAlpha = 1.0f;
}

// ---- Remote hosts -------------------------------------------------------------------------

bool IsPlainHostName(const std::string& text) {
    // The 253-character limit covers the whole text, port included. Without a colon, substr takes
    // the whole text as the host.
    if (text.empty() || text.size() > 253) return false;
    size_t colon = text.find(':');
    std::string host = text.substr(0, colon);
    // For example, "-a.com", ".a.com" and "a.com." are refused.
    if (host.empty() || host.front() == '.' || host.front() == '-' || host.back() == '.') return false;
    for (char c : host) {
        // Only ASCII letters, digits, dots and hyphens are allowed, so "a_b" fails.
        bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-';
        if (!ok) return false;
    }
    if (colon != std::string::npos) {
        std::string port = text.substr(colon + 1);
        // At most five digits keeps stoi from overflowing. "host:0" and "host:99999" fail the
        // range check, and "host:65535" passes.
        if (port.empty() || port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos) return false;
        int p = std::stoi(port);
        if (p < 1 || p > 65535) return false;
    }
    return true;
}

bool IsBaseURL(const std::string& text) {
    // Schemes match without regard to case, and at becomes the length of the matching scheme.
    size_t at = 0;
    for (const char* scheme : {"http://", "https://", "ftp://"})
        if (StartsWithNoCase(text, scheme)) at = std::strlen(scheme);
    if (at == 0) return false;
    const size_t slash = text.find('/', at);
    if (!IsPlainHostName(text.substr(at, slash == std::string::npos ? std::string::npos : slash - at))) return false;
    // The whole text, path included, must be printable ASCII without spaces.
    for (unsigned char c : text)
        if (c <= 0x20 || c >= 0x7f) return false;
    return true;
}

namespace {
// One line of the hosts file: its key, the TRemoteHosts member it sets and the check its value
// must pass. The check defaults to IsPlainHostName, which a plain digit string also passes.
struct HostKey {
    const char* key;
    std::string TRemoteHosts::*member;
    bool (*valid)(const std::string&) = IsPlainHostName;
};
bool IsBaseURLOrEmpty(const std::string& text) { return text.empty() || IsBaseURL(text); }
bool IsWebScheme(const std::string& text) { return text == "https" || text == "http"; }
bool IsSourceKey(const std::string& text) { return text == "nomads" || text == "mirror" || text == "automatic"; }
// The order of this table is the line order of a saved file.
const HostKey kHostKeys[] = {
    {"NOMADSServer", &TRemoteHosts::NOMADSServer},
    {"FTPServer", &TRemoteHosts::FTPServer},
    {"HRRRMirrorHost", &TRemoteHosts::HRRRMirrorHost},
    {"NoRefreshProviderHost", &TRemoteHosts::NoRefreshProviderHost},
    {"NaturalEarthBaseURL", &TRemoteHosts::NaturalEarthBaseURL, IsBaseURL},
    {"TIGERBaseURL", &TRemoteHosts::TIGERBaseURL, IsBaseURL},
    {"ManualURL", &TRemoteHosts::ManualURL, IsBaseURLOrEmpty},
    {"BlueMarbleHost", &TRemoteHosts::BlueMarbleHost},
    {"WELDHost", &TRemoteHosts::WELDHost},
    {"NAIPHost", &TRemoteHosts::NAIPHost},
    {"NOMADSRequestsPerMinute", &TRemoteHosts::NOMADSRequestsPerMinute},
    {"RequestsPerHost", &TRemoteHosts::RequestsPerHost},
    {"RangeMergeGapBytes", &TRemoteHosts::RangeMergeGapBytes},
    {"DecoderProcesses", &TRemoteHosts::DecoderProcesses},
    {"NOMADSScheme", &TRemoteHosts::NOMADSScheme, IsWebScheme},
    {"ModelSource", &TRemoteHosts::ModelSource, IsSourceKey},
};
}  // namespace

TRemoteHosts LoadRemoteHostsFile(const std::string& path) {
    TRemoteHosts h;
    // A missing file is created with the defaults, and the defaults are returned. The save result
    // is ignored.
    if (!FileExists(path)) {
        SaveRemoteHostsFile(h, path);
        return h;
    }
    for (const auto& line : ReadLines(path)) {
        size_t eq = line.find('=');
        // Lines without '=' are skipped. Keys match without regard to case, and an invalid value
        // keeps the default. A later valid line for the same key replaces an earlier one.
        if (eq == std::string::npos) continue;
        std::string key = Trim(line.substr(0, eq));
        // Only the first '=' splits the line, so further '=' characters stay in the value.
        std::string value = Trim(line.substr(eq + 1));
        for (const auto& k : kHostKeys)
            if (EqualsNoCase(key, k.key) && k.valid(value)) h.*k.member = value;
    }
    return h;
}

bool SaveRemoteHostsFile(const TRemoteHosts& h, const std::string& path) {
    std::vector<std::string> lines;
    // Values are written without being checked; LoadRemoteHostsFile checks them when they are read
    // back.
    for (const auto& k : kHostKeys) lines.push_back(std::string(k.key) + "=" + h.*k.member);
    return WriteLinesAtomic(path, lines, "\n");
}

std::string DefaultRemoteHostsPath() { return DataDir() + "servers.dat"; }

// A blank path means the default servers.dat in the data folder.
void LoadRemoteHosts(const std::string& path) { RemoteHosts = LoadRemoteHostsFile(Trim(path).empty() ? DefaultRemoteHostsPath() : path); }

}  // namespace nimbrel

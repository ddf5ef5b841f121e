#pragma once
// The program settings record: every user preference in one fixed 1536-byte little-endian
// image, kept in memory for the whole run and stored byte for byte in DataDir + "settings.dat".
//
// The in-memory record has named fields whose initialisers are the defaults; the image layout
// (offsets, sizes, ranges) lives in settings.cpp. Loading checks every field: a value out of
// its range falls back to that field's default, the rest of the record is kept.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/types.h"

namespace nimbrel {

constexpr size_t kSettingsSize = 1536;
constexpr uint8_t kSettingsVersion = 12;
using SettingsImage = std::array<uint8_t, kSettingsSize>;

// D3DCOLOR: alpha << 24 | red << 16 | green << 8 | blue.
constexpr uint32_t MakeD3DColor(uint8_t a, uint8_t r, uint8_t g, uint8_t b) {
    return uint32_t{a} << 24 | uint32_t{r} << 16 | uint32_t{g} << 8 | uint32_t{b};
}

// The default view after a reset: X -72, Y 40, Z 80, rotations from (-72, 40), ZPos 164.262.
TCameraFloatPoint DefaultSettingsView();

struct TSettingsRec {
    uint8_t SettingsVersion = kSettingsVersion;  // 0
    int32_t DisplayWidth = 720;                  // 4   capped at 1920
    int32_t DisplayHeight = 480;                 // 8   capped at 1080
    bool DualMonitor = false;                    // 12
    uint8_t OutputMonitor = 255;                 // 13  255 = "Default", else monitor number - 1
    bool AutoSelectLatestRun = false;            // 14
    bool TimezoneOverride = false;               // 15
    int8_t TimezoneOffset = -5;                  // 16  -12 .. 12
    std::string TimezoneName = "EST";            // 17  string[7]
    uint8_t CaptureQuality = 4;                  // 25  1 .. 31
    uint8_t LoopCapturePasses = 1;               // 26
    bool LockControlsDuringCapture = true;       // 27
    bool WatchAfterCapture = true;               // 28
    bool GDIWholeWindowCapture = false;          // 29
    bool CaptureDXMode = false;                  // 31
    bool GDIWindowHandle = true;                 // 32
    bool GDIDrawCaptureBox = true;               // 33
    bool GDIDrawCursor = false;                  // 34
    bool RolloverProbe = true;                   // 35
    bool ExtremaMarkers = true;                  // 36
    uint8_t FillOpacity = 255;                   // 37
    uint8_t OverlayOpacity = 255;                // 38
    std::array<uint8_t, 3> VectorDefaultColor{255, 0, 0};  // 39  blue, green, red
    TCameraFloatPoint DefaultView = DefaultSettingsView();  // 48  5 doubles, 80-bit ZPos, 6 padding
    float TileBrightness = 0;                    // 104
    float TileContrast = 0;                      // 108
    float TileSaturation = 0;                    // 112
    float TileHue = 0;                           // 116
    bool CustomBackground = false;               // 120
    bool TileColorAdjustOn = false;              // 121
    bool HideMapLegends = false;                 // 122
    bool TimestampsOnTop = false;                // 123
    bool AlwaysRasterizeWithStencil = true;      // 124
    bool OceanStencil = false;                   // 125
    bool ShowCoastline = true;                   // 126
    bool ShowStates = true;                      // 127
    bool ShowBorders = false;                    // 128
    bool ShowCounties = true;                    // 129
    bool FadeInGISTiles = true;                  // 130
    uint8_t LineSmoothness = 2;                  // 131  0 None, 1 Light, 2 Heavy
    int8_t ResolutionAdjust = 0;                 // 132  -100 .. 100
    bool ShowDetailedCoastline = true;           // 133
    bool ShowDetailedStates = true;              // 134
    bool ShowDetailedBorders = false;            // 135
    bool ShowLakes = false;                      // 136
    bool ShowRivers = false;                     // 137
    bool ShowRoads = true;                       // 138
    bool LaunchMaximized = false;                // 139
    bool CustomMaxWindowSize = false;            // 140
    int32_t MaxWindowWidth = 1920;               // 144
    int32_t MaxWindowHeight = 1080;              // 148
    uint8_t ClickZoomMode = 0;                   // 152  0 Double-click, 1 Click, 2 Disabled
    bool ShowProbeUnits = true;                  // 153
    bool DisableProgramUnits = false;            // 154
    bool LayerPanelRight = true;                 // 156
    bool ShowFrontogenesis = false;              // 157
    bool ShowTemperatureGradient = false;        // 158
    bool BMNGOnly = false;                       // 159
    std::string CustomBackgroundFile;            // 160  string[255]
    std::string CustomBackgroundWorldFile;       // 416  string[255]
    uint32_t CityLabelColor = MakeD3DColor(255, 255, 255, 255);     // 676
    uint32_t CityLabelBorderColor = MakeD3DColor(255, 0, 0, 17);    // 680  stored with alpha 190 by the dialog
    uint8_t CityLabelSize = 19;                  // 685  1 .. 80
    uint8_t CityLabelSpacing = 15;               // 686  0 .. 150
    uint8_t CityLabelWeight = 2;                 // 687  font weight = 100 * (index + 1)
    int32_t CityPopulationFilter = 100;          // 692
    bool ShowCityLabels = true;                  // 696
    bool CityLabelPoint = true;                  // 697
    bool CityLabelAntialiased = false;           // 698
    bool CityLabelCapitalCase = true;            // 699
    bool CityLabelItalic = false;                // 700
    std::string VectorTextFormat = "0";          // 704  string[8]
    std::string CityLabelFont = "Arial Black";   // 713  string[64]
    uint32_t MapBackgroundColor = MakeD3DColor(255, 0, 0, 0);       // 780
    bool MultithreadedDevice = false;            // 784
    bool StarField3D = true;                     // 785
    bool Start3D = true;                         // 786
    bool VectorCustomPalette = false;            // 787
    std::string VectorPaletteName = "M_WIND2";   // 788  string[64]
    bool CustomLogo = false;                     // 853
    bool LogoAlphaKey = false;                   // 854
    std::string LogoFile;                        // 855  string[255]
    uint32_t LogoKeyColor = MakeD3DColor(255, 0, 0, 0);             // 1112
    uint8_t LogoCorner = 0;                      // 1116 0 Bottom right, 1 Top right, 2 Top left, 3 Bottom left
    int32_t LogoOffsetX = 225;                   // 1120
    int32_t LogoOffsetY = 60;                    // 1124
    int32_t TimestampOffsetX = 0;                // 1128
    int32_t TimestampOffsetY = 0;                // 1132
    bool TimestampShowTimezone = true;           // 1136
    std::string TimestampFormat = DefaultTimestampFormat();  // 1137 string[40]
    bool TimestampForFill = true;                // 1178
    bool TimestampForContour = true;             // 1179
    bool TimestampForVectors = true;             // 1180
    bool TimestampForOverlay = true;             // 1181
    bool TimestampBackground = true;             // 1182
    bool TimestampModel = true;                  // 1183
    bool TimestampProduct = true;                // 1184
    uint8_t TimestampKind = 0;                   // 1185 0 Local, 1 UTC, 2 none
    uint8_t TimestampSize = 16;                  // 1186 1 .. 250
    uint32_t TimestampTextColor = MakeD3DColor(255, 255, 255, 255); // 1188
    uint32_t TimestampBackColor = MakeD3DColor(255, 0, 0, 255);     // 1192
    std::string TimestampFont = "Tahoma";        // 1196 string[64]
    std::string CurrentPlacefileRadar = "KUEX";  // 1261 string[4]
    std::string PlacefileUserAgent;              // 1266 string[255]
    bool UsePlacefileThresholds = false;         // 1522
    bool AutoLoadPlacefiles = false;             // 1523
    bool ForceHTTP = true;                       // 1524
    bool NetworkLogEnabled = false;              // 1525
    bool AlwaysRedownloadIndices = false;        // 1526
    bool IndicesViaHTTP = true;                  // 1527
    int32_t HTTPTimeout = 12000;                 // 1528 0 .. 1000000
    int16_t FrameTime = 300;                     // 1532 ms per animation frame

    // The program's short date format + " hh:mm AMPM", cut to 40 characters.
    static std::string DefaultTimestampFormat();
};

// One field of the image: its name, offset and size in bytes.
struct SettingsFieldInfo {
    const char* name;
    size_t offset;
    size_t size;
};
// Every field in offset order (reserved bytes are not listed).
const std::vector<SettingsFieldInfo>& SettingsFields();

// Image conversion. Reserved bytes are written as after a reset (zero; byte 688 = 75).
SettingsImage SettingsToImage(const TSettingsRec& s);
// Reads every field of a 1536-byte image; a field out of its range takes its default and its
// name is added to badFields (when given). The version byte is taken as stored.
TSettingsRec SettingsFromImage(const SettingsImage& image, std::vector<std::string>* badFields = nullptr);

// What a load found.
enum class SettingsLoadResult {
    Loaded,        // the file was read; every field in range
    Repaired,      // read, but some fields were out of range and took their defaults
    Created,       // no file: defaults, written to the default file
    WrongSize,     // not 1536 bytes: defaults, the file left as it is
    WrongVersion,  // default file with a version other than 12: defaults, written anew
    Unreadable,    // read error: defaults
    Missing,       // an imported file that does not exist: nothing changes
};

// The file-level operations on an explicit record (testable without globals).
// defaultPath is DataDir + "settings.dat"; a blank path means the default file.
// A file that is not loaded as it stands (wrong size, wrong version, repaired fields, read
// error) is first copied to path + ".bad" so nothing the user had is lost.
// An imported file (any other path) that is missing, of the wrong size or unreadable leaves
// the record as it was, so a failed import cannot put defaults over the user's settings.
SettingsLoadResult LoadSettingsFile(TSettingsRec& s, const std::string& path, const std::string& defaultPath);
// Writes the image through a temporary file renamed over the old one; false on failure.
bool SaveSettingsFile(const TSettingsRec& s, const std::string& path);

// The process-wide record and its derived values.
extern TSettingsRec Settings;
extern float FillAlpha;     // FillOpacity / 255
extern float OverlayAlpha;  // OverlayOpacity / 255

// The default settings file: DataDir() + "settings.dat".
std::string DefaultSettingsPath();
// Loads the process-wide record (blank path = the default file) and recomputes the alphas.
SettingsLoadResult LoadSettings(const std::string& path = {});
// Saves the process-wide record (blank path = the default file).
bool SaveSettings(const std::string& path = {});
// Fills the process-wide record with its defaults; FillAlpha and OverlayAlpha become 1.
void ResetSettings();

// ---- Remote hosts -------------------------------------------------------------------------
// The host names of the model data servers. They do not fit in the reserved bytes of the
// settings record, so they live in a small text file of their own, DataDir + "servers.dat",
// one "Name=value" line each. A value that is not a plain host name ([A-Za-z0-9.-], an
// optional ":port") falls back to its default.
struct TRemoteHosts {
    std::string NOMADSServer = "nomads.ncep.noaa.gov";  // NCEP's NOMADS HTTP server
    std::string FTPServer = "ftp.ncep.noaa.gov";        // NCEP's FTP product server
    std::string HRRRMirrorHost = "rapidrefresh.noaa.gov";  // the HRRR mirror (HTTP)
    // The placefile provider whose layers the placefile manager does not refresh (empty: none).
    std::string NoRefreshProviderHost;
    // Base addresses of the on-demand resources (scheme, host, optional path): Natural Earth's
    // download server, the Census Bureau's TIGER/Line server and the product manual (empty:
    // the manual command is off).
    std::string NaturalEarthBaseURL = "https://naciscdn.org";
    std::string TIGERBaseURL = "https://www2.census.gov/";
    std::string ManualURL;
    // Background imagery servers: Blue Marble tiles, the WELD Landsat WMS, the NAIP WMS.
    std::string BlueMarbleHost = "bmng.nimbrel.net";
    std::string WELDHost = "weld.cr.usgs.gov";
    std::string NAIPHost = "imagery.nationalmap.gov";
    // The download engine's manners (decimal texts): requests a minute to the NOMADS server,
    // parallel transfers per host, and the largest gap in bytes between ranges of one file that
    // are fetched as one request (0: only ranges that touch).
    std::string NOMADSRequestsPerMinute = "120";
    std::string RequestsPerHost = "4";
    std::string RangeMergeGapBytes = "32768";
    // Warm decoder processes that decode frames side by side (decimal; 0: one per core).
    std::string DecoderProcesses = "0";
    // Scheme of the NOMADS server's addresses: "https" (verified) or "http".
    std::string NOMADSScheme = "https";
    // Where the model page takes runs from: "nomads", "mirror" or "automatic" (kept across runs).
    std::string ModelSource = "nomads";
};

bool IsPlainHostName(const std::string& text);
// "http://", "https://" or "ftp://", a plain host name, then an optional path of printable
// characters without spaces.
bool IsBaseURL(const std::string& text);
// Missing file: defaults, and the file is written so the user can edit it.
TRemoteHosts LoadRemoteHostsFile(const std::string& path);
bool SaveRemoteHostsFile(const TRemoteHosts& h, const std::string& path);

extern TRemoteHosts RemoteHosts;
std::string DefaultRemoteHostsPath();  // DataDir() + "servers.dat"
void LoadRemoteHosts(const std::string& path = {});

}  // namespace nimbrel

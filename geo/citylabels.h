#pragma once
// City labels: place names from "geodata/citylabels.dat" drawn on the map without overlapping,
// bigger places first, more of them as the view zooms in.
//
// Threads. The label table is read once at start and never changed (an immutable shared
// table). The worker TMapLabel wakes every 500 ms; when the camera of the latest published
// view (Renderer::PublishedView, never the renderer's live fields) differs from that of its
// last pass, or LabelsDirty is set, it chooses the candidates, projects them, places them
// without overlap (measuring the texts with the QFont the text renderer would make from the
// label settings) and packs them into an atlas layout: one owned TCityLabelSet. It hands the
// set over through its mailbox and wakes the renderer; the UI thread takes it in the frame's
// housekeeping step, renders its atlas texture and displays it (citylabels_draw.h). The worker
// starts no pass while a finished set waits in the mailbox, so a set is never refilled while
// the UI thread may still use it. A pass that places nothing hands over an empty set.
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/types.h"
#include "geo/citylabel_record.h"
#include "geo/viewsamples.h"
#include "render/device_text.h"
#include "render/viewsnapshot.h"

namespace nimbrel {

struct TSettingsRec;

// ---- the label table ----

struct TCityLabelTable {
    std::vector<TCityLabel> labels;   // file order
    std::vector<std::string> utf8;    // the names converted from Windows-1252 once
    std::vector<std::string> upper;   // the same in capitals ("Capital Case")
};
using TCityLabelTablePtr = std::shared_ptr<const TCityLabelTable>;

TCityLabelTablePtr MakeCityLabelTable(std::vector<TCityLabel> labels);
// Reads a file of 56-byte records until its end; on an error keeps what was read (a short
// trailing record is ignored). Null when nothing was read.
TCityLabelTablePtr ReadCityLabelFile(const std::string& path);
// DataDir + "geodata/citylabels.dat" into the program's table; true when labels were read.
bool LoadCityLabels();
TCityLabelTablePtr CityLabels();
// Copies the program folder's "geodata/citylabels.dat" into the data folder when missing.
bool EnsureCityLabels(const std::string& programDir, const std::string& dataDir);

// ---- one pass ----

struct TIntRect {
    int Left = 0, Top = 0, Right = 0, Bottom = 0;
    bool operator==(const TIntRect&) const = default;
};
struct TIntPoint {
    int X = 0, Y = 0;
    bool operator==(const TIntPoint&) const = default;
};

// One placed label.
struct TLabelBoundTest {
    TFloatRect rect2;       // the padded collision box (screen pixels; Top holds the larger y)
    TIntRect rect;          // the measured text rectangle at the label's screen point
    TIntRect srcRect;       // its rectangle in the atlas texture
    TIntPoint dPt;          // atlas position: X pixel column, Y row index
    bool newLabel = false;  // not shown by the previous set: fades in
    bool drawn = false;     // received an atlas position
    bool priority = false;
    double x = 0, y = 0;    // the screen point of the pass
};

// The label settings a pass and the drawing use (copied from the settings record on the UI
// thread).
struct TCityLabelStyle {
    bool show = true;
    bool point = true;             // "Point" (dot + text to the right) or "Centered"
    bool capitalCase = true;
    bool antialiased = false;
    bool italic = false;
    uint32_t color = 0xFFFFFFFF;
    uint32_t borderColor = 0xBE000011;
    int size = 19;
    int weightIndex = 2;           // font weight 100·(index + 1)
    std::string face = "Arial Black";
    int populationFilter = 100;
    int spacing = 15;              // extra padding, pixels
    gfx::FontDesc Font() const;
    bool operator==(const TCityLabelStyle&) const = default;
};
TCityLabelStyle CityLabelStyleFromSettings(const TSettingsRec& s);

// One finished pass: the labels (ordinary tier first, then priority labels) with their
// measured rectangles and atlas places, and what the texture needs to draw them.
struct TCityLabelSet {
    std::vector<int> pLabels;               // indices into the table
    std::vector<TLabelBoundTest> bounds;    // same index
    std::vector<std::string> texts;         // the text drawn (capitals applied)
    int rows = 0;                           // atlas rows used
    int textHeight = 0;                     // h of the first label
    TCityLabelStyle style;
    TCityLabelTablePtr table;
    TCameraFloatPoint camera;               // of the view the pass placed for
    uint64_t pass = 0;
    bool Empty() const { return pLabels.empty(); }
};

// Region flag: ZPos below the limit and the view's edge centres (top, right, bottom, left)
// inside one of the two label regions (strict comparisons).
constexpr double kLabelRegionZPos = 163.49430669;
bool LabelRegionFlag(const TViewSamplePoints& pts, double zpos);
// 0.8 on the globe, 0.65 on the map.
double LabelZoomFactor(bool globe3D);
// Priority labels always; population ≥ filter inside a region; a threshold p < 0 while
// |p| > (degrees per pixel / f)·625 − 25.
bool IsLabelCandidate(const TCityLabel& c, bool region, int populationFilter, double degreesPerPixel, bool globe3D);
// The longitude shift (a multiple of 360) that brings a place to its copy nearest the centre
// of the flat map, which repeats across the antimeridian (cameraX may lie beyond ±180); 0 on
// the globe. The pass and the drawing project every label with it.
double LabelWrapOffset(double lon, double cameraX, bool globe3D);
// A projected point goes on to placement only in front of the globe's far side and strictly
// inside the panel (0 < x < W, 0 < y < H).
bool LabelPointOnPanel(const gfx::Vec3& p, const TViewSnapshot& v);

// Width and height in pixels of a text; false when it cannot be measured.
using TLabelMeasure = std::function<bool(const std::string& text, int* w, int* h)>;

// Where a label of a w × h text at screen point (x, y) is drawn: the sprite of its atlas
// rectangle ((w + 9) × (h + 9)) and, with "Point", the 8 × 8 dot at the point.
TFloatRect LabelDrawnRect(double x, double y, int w, int h, bool point);

// Placement with two tiers: ordinary labels must not meet the padded boxes of the ordinary
// labels already placed (rectangle intersection of the drawn rectangles); priority labels are
// placed whatever they meet and are never obstacles.
class TLabelPlacer {
public:
    TLabelPlacer(const TCityLabelStyle& style, TLabelMeasure measure);
    // True when the label was placed.
    bool PlaceLabel(int index, const std::string& text, bool priority, double x, double y);
    // Merges the tiers (ordinary first) into the set.
    void Finish(TCityLabelSet& out);
    size_t Ordinary() const { return ordinary_.size(); }

private:
    struct Placed {
        int index;
        std::string text;
        TLabelBoundTest b;
    };
    TCityLabelStyle style_;
    TLabelMeasure measure_;
    std::vector<Placed> ordinary_, priority_;
};

// Atlas packing: 1024 wide; slot width = text width + 18 (at most 1024), widest first, each
// row filled with the first items that still fit. Row height R = h + 18; labels whose row lies
// below 1024 px are left out of the set. Sets dPt, drawn, srcRect and rows.
constexpr int kLabelAtlasWidth = 1024;
constexpr int kLabelAtlasMaxHeight = 1024;
int LabelRowHeight(int textHeight);
// (rows · R) rounded up to a power of two (at most 1024); 0 without rows.
int LabelAtlasHeight(int rows, int rowHeight);
void PackLabelAtlas(TCityLabelSet& set);

// One whole pass on a view. shown: the table indices of the displayed set (sorted), which do
// not fade in again. stop is polled between labels (null: never).
std::unique_ptr<TCityLabelSet> RunLabelPass(const TCityLabelTablePtr& table, const TViewSnapshot& view,
                                            const TCityLabelStyle& style, const TLabelMeasure& measure,
                                            const std::vector<int>& shown, const std::atomic<bool>* stop = nullptr);

// Measures with the QFont the text renderer makes from the label settings, remembering the
// sizes of the texts it has seen for that font.
class TLabelTextMeasure {
public:
    explicit TLabelTextMeasure(const gfx::FontDesc& font);
    ~TLabelTextMeasure();
    bool Measure(const std::string& text, int* w, int* h);
    const gfx::FontDesc& Font() const { return desc_; }

private:
    struct Impl;
    gfx::FontDesc desc_;
    std::unique_ptr<Impl> impl_;
};

// ---- the worker ----

class TMapLabel {
public:
    // wake runs on the UI thread (through Ui().Post) after every finished pass.
    TMapLabel(TCityLabelTablePtr table, const TViewSnapshotBox& views, std::function<void()> wake);
    ~TMapLabel();
    TMapLabel(const TMapLabel&) = delete;
    TMapLabel& operator=(const TMapLabel&) = delete;

    // Before Start: the pass period (500 ms) and a measure instead of the label font.
    int periodMs = 500;
    TLabelMeasure measureOverride;

    void Start();
    // Sets FreeLabel, wakes and joins the thread.
    void Stop();
    bool Running() const { return thread_.joinable(); }

    // UI thread.
    void SetStyle(const TCityLabelStyle& style);  // marks dirty when it changed
    void MarkDirty();                             // LabelsDirty
    std::unique_ptr<TCityLabelSet> TakeFinished();
    bool HasFinished() const;
    uint64_t Passes() const { return passes_.load(std::memory_order_acquire); }

private:
    void Execute();

    TCityLabelTablePtr table_;
    const TViewSnapshotBox& views_;
    std::function<void()> wake_;
    mutable std::mutex mu_;
    std::condition_variable cv_;
    bool freeLabel_ = false;
    std::atomic<bool> stopping_{false};
    bool dirty_ = true;
    TCityLabelStyle style_;
    std::unique_ptr<TCityLabelSet> finished_;
    std::vector<int> shown_;  // worker only: the labels of the last set handed over
    std::atomic<uint64_t> passes_{0};
    std::thread thread_;
};

}  // namespace nimbrel

/*
 * Turns the 56-byte records of the label file into a shared table of names in UTF-8 and upper
 * case, picks which labels a view shows, and packs the chosen ones into the rows of a label atlas.
 * A pass runs in this order: test each candidate (priority mark, population filter inside a label
 * region, zoom threshold), project it, place it against the ordinary labels already placed, pack
 * the result, and mark labels absent from the previous pass as new. TMapLabel runs such passes on
 * its own thread whenever the view or style changes. It keeps at most one finished set until the
 * UI thread takes it through TakeFinished, and only then starts another pass.
 */
#include "geo/citylabels.h"

#include <QFont>
#include <QString>

#include <algorithm>
#include <cmath>
#include <unordered_map>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/shipped_copy.h"
#include "common/numbers.h"
#include "common/paths.h"
#include "placefiles/placefile.h"
#include "settings/settings.h"

namespace nimbrel {

// ---------------- the label table ----------------

TCityLabelTablePtr MakeCityLabelTable(std::vector<TCityLabel> labels) {
    auto t = std::make_shared<TCityLabelTable>();
    t->labels = std::move(labels);
    // utf8 and upper run parallel to labels: entry i of each belongs to record i, and RunLabelPass
    // indexes them by the record's position.
    t->utf8.reserve(t->labels.size());
    t->upper.reserve(t->labels.size());
    for (const TCityLabel& c : t->labels) {
        t->utf8.push_back(Windows1252ToUtf8(c.Name()));
        // Upper case comes from QString, so accented Windows-1252 letters are upper-cased too, not
        // only ASCII.
        t->upper.push_back(QString::fromUtf8(t->utf8.back().c_str()).toUpper().toStdString());
    }
    return t;
}

TCityLabelTablePtr ReadCityLabelFile(const std::string& path) {
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(path, bytes)) return nullptr;
    std::vector<TCityLabel> labels;
    labels.reserve(bytes.size() / kCityLabelRecordSize);
    // Only whole records are read and a trailing partial one is dropped: a 120-byte file gives two
    // records and ignores 8 bytes.
    for (size_t at = 0; at + kCityLabelRecordSize <= bytes.size(); at += kCityLabelRecordSize)
        labels.push_back(DecodeCityLabel(bytes.data() + at));
    // An unreadable file, or one shorter than one record, gives null rather than an empty table.
    if (labels.empty()) return nullptr;
    return MakeCityLabelTable(std::move(labels));
}

namespace {
std::mutex g_tableMu;
TCityLabelTablePtr g_table;
}  // namespace

bool LoadCityLabels() {
    // The file is read outside the lock; a failed read still replaces the shared table, with null.
    TCityLabelTablePtr t = ReadCityLabelFile(DataDir() + "geodata/citylabels.dat");
    std::lock_guard<std::mutex> lock(g_tableMu);
    g_table = t;
    return t && !t->labels.empty();
}

TCityLabelTablePtr CityLabels() {
    std::lock_guard<std::mutex> lock(g_tableMu);
    // A shared pointer is handed out, so a caller keeps its table even if LoadCityLabels swaps in
    // another.
    return g_table;
}

bool EnsureCityLabels(const std::string& programDir, const std::string& dataDir) {
    // The program folder's file is the source and the data folder's file the target.
    return CopyFileIfMissing(IncludeTrailingSlash(programDir) + "geodata/citylabels.dat",
                             IncludeTrailingSlash(dataDir) + "geodata/citylabels.dat");
}

// ---------------- settings ----------------

gfx::FontDesc TCityLabelStyle::Font() const {
    gfx::FontDesc f;
    f.face = face;
    // Sizes are clamped to 1..80 px.
    f.height = std::clamp(size, 1, 80);
    // Weight indices 0..8 map to 100..900, so index 3 gives 400.
    f.weight = 100 * (std::clamp(weightIndex, 0, 8) + 1);
    f.italic = italic;
    f.antialiased = antialiased;
    return f;
}

TCityLabelStyle CityLabelStyleFromSettings(const TSettingsRec& s) {
    TCityLabelStyle st;
    st.show = s.ShowCityLabels;
    st.point = s.CityLabelPoint;
    st.capitalCase = s.CityLabelCapitalCase;
    st.antialiased = s.CityLabelAntialiased;
    st.italic = s.CityLabelItalic;
    st.color = s.CityLabelColor;
    st.borderColor = s.CityLabelBorderColor;
    st.size = s.CityLabelSize;
    st.weightIndex = s.CityLabelWeight;
    st.face = s.CityLabelFont;
    st.populationFilter = s.CityPopulationFilter;
    st.spacing = s.CityLabelSpacing;
    return st;
}

// ---------------- candidates ----------------

bool LabelRegionFlag(const TViewSamplePoints& pts, double zpos) {
    // Written as a negated comparison so that a NaN zoom position also gives false.
    if (!(zpos < kLabelRegionZPos)) return false;
    // UpdateViewSamplePoints: 4 top-centre, 5 right-centre, 6 bottom-centre, 7 left-centre.
    const double left = pts[7].lon, right = pts[5].lon, bottom = pts[6].lat, top = pts[4].lat;
    // The view's four edge midpoints must all lie strictly inside one box. InLabelRegion tests a
    // single point instead.
    for (const TLabelRegionBox& b : kLabelRegions)
        if (left > b.west && right < b.east && bottom > b.south && top < b.north) return true;
    return false;
}

double LabelZoomFactor(bool globe3D) { return globe3D ? 0.8 : 0.65; }

bool IsLabelCandidate(const TCityLabel& c, bool region, int populationFilter, double degreesPerPixel, bool globe3D) {
    // Priority labels pass every test.
    if (c.Priority()) return true;
    // Inside a region, places with a population are judged only by the filter. Outside one, a
    // population ≥ 0 never qualifies.
    if (region && c.population >= 0) return c.population >= populationFilter;
    if (c.population < 0)
        return -double(c.population) > (std::fabs(degreesPerPixel) / LabelZoomFactor(globe3D)) * 625 - 25;
    return false;
}

double LabelWrapOffset(double lon, double cameraX, bool globe3D) {
    // The label's copy is moved by whole turns towards the camera. With camera 200 and longitude
    // −170: round(370/360) = 1, giving +360, so the label is drawn at 190.
    return globe3D ? 0 : std::round((cameraX - lon) / 360) * 360;
}

bool LabelPointOnPanel(const gfx::Vec3& p, const TViewSnapshot& v) {
    // Strict bounds: a point on the panel's edge is not shown.
    return v.DepthVisible(p.z) && p.x > 0 && p.x < v.width && p.y > 0 && p.y < v.height;
}

// ---------------- placement ----------------

TFloatRect LabelDrawnRect(double x, double y, int w, int h, bool point) {
    // The sprite is the atlas rectangle, (w + 9) × (h + 9), centred vertically on the point;
    // with "Point" it starts 7 px right of the point and the 8 × 8 dot sits on the point.
    const double sw = w + 9, sh = h + 9;
    TFloatRect r;
    r.Bottom = y - sh / 2;  // smaller y: upper edge on the screen
    r.Top = y + sh / 2;
    if (point) {
        // With the dot, the rectangle starts 4 px left of the point so the dot's left half is
        // covered. Its height is at least 8 px even when the text is shorter.
        r.Left = x - 4;
        r.Right = x + 7 + sw;
        r.Bottom = std::min(r.Bottom, y - 4);
        r.Top = std::max(r.Top, y + 4);
    } else {
        // Without the dot, text of 50 × 12 gives a 59 × 21 sprite spanning x ± 29.5 and y ± 10.5.
        r.Left = x - sw / 2;
        r.Right = x + sw / 2;
    }
    return r;
}

namespace {
bool Overlap(const TFloatRect& a, const TFloatRect& b) {
    // Strict tests: rectangles that only touch do not overlap.
    return a.Left < b.Right && b.Left < a.Right && a.Bottom < b.Top && b.Bottom < a.Top;
}
}  // namespace

TLabelPlacer::TLabelPlacer(const TCityLabelStyle& style, TLabelMeasure measure)
    : style_(style), measure_(std::move(measure)) {}

bool TLabelPlacer::PlaceLabel(int index, const std::string& text, bool priority, double x, double y) {
    int w = 0, h = 0;
    // A missing measure, a failed measurement or an empty size rejects the label.
    if (!measure_ || !measure_(text, &w, &h) || w <= 0 || h <= 0) return false;
    const TFloatRect drawn = LabelDrawnRect(x, y, w, h, style_.point);
    // Only ordinary labels are tested, and only against earlier ordinary ones. Priority labels
    // never block and are never blocked.
    if (!priority)
        for (const Placed& p : ordinary_)
            if (Overlap(drawn, p.b.rect2)) return false;
    Placed p{index, text, {}};
    const int rx = int(RoundHalfEven(x)), ry = int(RoundHalfEven(y));
    // rect holds the measured text size at the rounded point; PackLabelAtlas takes the width and
    // height from it.
    p.b.rect = {rx, ry, rx + w, ry + h};
    // The overlap rectangle grows by spacing + 4 on each side, so spacing 2 keeps other labels 6
    // px further away.
    const double pad = style_.spacing + 4;
    p.b.rect2 = {drawn.Left - pad, drawn.Top + pad, drawn.Right + pad, drawn.Bottom - pad};
    p.b.priority = priority;
    p.b.x = x;
    p.b.y = y;
    (priority ? priority_ : ordinary_).push_back(std::move(p));
    return true;
}

void TLabelPlacer::Finish(TCityLabelSet& out) {
    out.pLabels.clear();
    out.bounds.clear();
    out.texts.clear();
    // Ordinary labels come first and priority labels last. pLabels, bounds and texts stay
    // parallel, and the tiers are emptied so the placer can be used again.
    for (auto* tier : {&ordinary_, &priority_}) {
        for (Placed& p : *tier) {
            out.pLabels.push_back(p.index);
            out.bounds.push_back(p.b);
            out.texts.push_back(std::move(p.text));
        }
        tier->clear();
    }
}

// ---------------- atlas packing ----------------

int LabelRowHeight(int textHeight) { return textHeight + 18; }

int LabelAtlasHeight(int rows, int rowHeight) {
    // The height is capped at the maximum, then rounded up to a power of two: 5 rows of 30 px give
    // 150, and so 256. Zero rows give 0.
    const int a = std::min(rows * rowHeight, kLabelAtlasMaxHeight);
    if (a <= 0) return 0;
    int p = 1;
    while (p < a) p <<= 1;
    return p;
}

void PackLabelAtlas(TCityLabelSet& set) {
    struct TLabelTileIdx {
        int idx;
        double width;
    };
    std::vector<TLabelTileIdx> items;
    for (size_t i = 0; i < set.bounds.size(); ++i) {
        TLabelBoundTest& b = set.bounds[i];
        b.drawn = false;
        // The atlas width of a label is its text width plus 18 px of margin, capped at the atlas
        // width.
        items.push_back({int(i), std::min<double>(b.rect.Right - b.rect.Left + 18, kLabelAtlasWidth)});
    }
    // The stable sort keeps the placement order among labels of equal width.
    std::stable_sort(items.begin(), items.end(), [](const TLabelTileIdx& a, const TLabelTileIdx& b) { return a.width > b.width; });
    int cRow = 0;
    // Each row starts with the widest label left. It is then filled with the widest remaining
    // label that fits, until even the narrowest does not. With atlas width 1024 and widths 600,
    // 500, 400, 100: row 0 holds 600 + 400, and row 1 holds 500 + 100.
    while (!items.empty()) {
        TLabelBoundTest& first = set.bounds[size_t(items.front().idx)];
        first.dPt = {0, cRow};
        first.drawn = true;
        double x = items.front().width;
        items.erase(items.begin());
        while (!items.empty() && kLabelAtlasWidth - x >= items.back().width) {
            auto it = std::find_if(items.begin(), items.end(),
                                   [&](const TLabelTileIdx& t) { return t.width <= kLabelAtlasWidth - x; });
            if (it == items.end()) break;
            TLabelBoundTest& b = set.bounds[size_t(it->idx)];
            b.dPt = {int(RoundHalfEven(x)), cRow};
            b.drawn = true;
            x += it->width;
            items.erase(it);
        }
        ++cRow;
    }
    // The row height is taken from the first label's text height.
    set.textHeight = set.bounds.empty() ? 0 : set.bounds[0].rect.Bottom - set.bounds[0].rect.Top;
    const int R = LabelRowHeight(set.textHeight);
    // Rows below the texture's 1024 px have no room: those labels are left out.
    const int maxRows = kLabelAtlasMaxHeight / R;
    TCityLabelSet kept;
    int rows = 0;
    for (size_t i = 0; i < set.bounds.size(); ++i) {
        TLabelBoundTest b = set.bounds[i];
        if (!b.drawn || b.dPt.Y >= maxRows) continue;
        const int X = b.dPt.X, top = b.dPt.Y * R;
        const int w = b.rect.Right - b.rect.Left, h = b.rect.Bottom - b.rect.Top;
        // The source rectangle is w + 9 by h + 9, the same size as the sprite in LabelDrawnRect,
        // and lies inside the cell's margins.
        b.srcRect = {X + 8, top + 9, X + 9 + w + 8, top + 9 + h + 9};
        rows = std::max(rows, b.dPt.Y + 1);
        kept.pLabels.push_back(set.pLabels[i]);
        kept.bounds.push_back(b);
        kept.texts.push_back(std::move(set.texts[i]));
    }
    set.pLabels = std::move(kept.pLabels);
    set.bounds = std::move(kept.bounds);
    set.texts = std::move(kept.texts);
    set.rows = rows;
}

// ---------------- one pass ----------------

std::unique_ptr<TCityLabelSet> RunLabelPass(const TCityLabelTablePtr& table, const TViewSnapshot& view,
                                            const TCityLabelStyle& style, const TLabelMeasure& measure,
                                            const std::vector<int>& shown, const std::atomic<bool>* stop) {
    auto set = std::make_unique<TCityLabelSet>();
    set->style = style;
    set->table = table;
    set->camera = view.camera;
    // With no table, the pass returns an empty set that still carries the style and camera. Null
    // is returned only when stopped.
    if (!table) return set;
    const TViewSamplePoints pts = UpdateViewSamplePoints(view);
    const bool region = LabelRegionFlag(pts, view.camera.ZPos);
    const double dpp = std::fabs(view.scaleX);
    TLabelPlacer placer(style, measure);
    const auto& labels = table->labels;
    for (size_t i = 0; i < labels.size(); ++i) {
        // The stop flag is read once every 256 labels.
        if (stop && (i & 255) == 0 && stop->load(std::memory_order_acquire)) return nullptr;
        const TCityLabel& c = labels[i];
        if (!IsLabelCandidate(c, region, style.populationFilter, dpp, view.Globe3D)) continue;
        const gfx::Vec3 p = view.ProjectGeo(c.y, c.x + LabelWrapOffset(c.x, view.camera.X, view.Globe3D));
        if (!LabelPointOnPanel(p, view)) continue;
        placer.PlaceLabel(int(i), style.capitalCase ? table->upper[i] : table->utf8[i], c.Priority(), p.x, p.y);
    }
    placer.Finish(*set);
    if (!set->Empty()) PackLabelAtlas(*set);
    // shown must be sorted for the binary search. A label not kept by the previous pass is marked
    // new.
    for (size_t i = 0; i < set->pLabels.size(); ++i)
        set->bounds[i].newLabel = !std::binary_search(shown.begin(), shown.end(), set->pLabels[i]);
    return set;
}

// ---------------- measuring ----------------

struct TLabelTextMeasure::Impl {
    QFont font;
    std::unordered_map<std::string, std::pair<int, int>> sizes;
};

TLabelTextMeasure::TLabelTextMeasure(const gfx::FontDesc& font) : desc_(font), impl_(std::make_unique<Impl>()) {
    impl_->font = gfx::MakeQFont(font);
}

TLabelTextMeasure::~TLabelTextMeasure() = default;

bool TLabelTextMeasure::Measure(const std::string& text, int* w, int* h) {
    // Sizes are cached per text with no limit, and failed measurements are not cached.
    if (auto it = impl_->sizes.find(text); it != impl_->sizes.end()) {
        *w = it->second.first;
        *h = it->second.second;
        return true;
    }
    if (!gfx::MeasureTextWithFont(impl_->font, text, w, h)) return false;
    impl_->sizes.emplace(text, std::make_pair(*w, *h));
    return true;
}

// ---------------- the worker ----------------

TMapLabel::TMapLabel(TCityLabelTablePtr table, const TViewSnapshotBox& views, std::function<void()> wake)
    : table_(std::move(table)), views_(views), wake_(std::move(wake)) {}

TMapLabel::~TMapLabel() { Stop(); }

void TMapLabel::Start() {
    // Start does nothing while the thread runs; otherwise it clears both stop signals before
    // launching the thread.
    if (thread_.joinable()) return;
    {
        std::lock_guard<std::mutex> lock(mu_);
        freeLabel_ = false;
    }
    stopping_.store(false, std::memory_order_release);
    thread_ = std::thread([this] { Execute(); });
}

void TMapLabel::Stop() {
    // stopping_ aborts a pass in progress, and freeLabel_ ends the wait in Execute.
    stopping_.store(true, std::memory_order_release);
    {
        std::lock_guard<std::mutex> lock(mu_);
        freeLabel_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void TMapLabel::SetStyle(const TCityLabelStyle& style) {
    std::lock_guard<std::mutex> lock(mu_);
    // An unchanged style does not trigger a new pass.
    if (style == style_) return;
    style_ = style;
    dirty_ = true;
}

void TMapLabel::MarkDirty() {
    std::lock_guard<std::mutex> lock(mu_);
    dirty_ = true;
}

std::unique_ptr<TCityLabelSet> TMapLabel::TakeFinished() {
    std::lock_guard<std::mutex> lock(mu_);
    // Taking the set leaves null behind, which lets the worker run its next pass.
    return std::move(finished_);
}

bool TMapLabel::HasFinished() const {
    std::lock_guard<std::mutex> lock(mu_);
    return finished_ != nullptr;
}

namespace {
bool SameView(const TCameraFloatPoint& a, const TCameraFloatPoint& b) {
    return a.X == b.X && a.Y == b.Y && a.Z == b.Z && a.XRot == b.XRot && a.YRot == b.YRot && a.ZPos == b.ZPos;
}
}  // namespace

void TMapLabel::Execute() {
    std::unique_ptr<TLabelTextMeasure> font;
    bool havePass = false;
    TCameraFloatPoint oldCamera;
    int oldW = 0, oldH = 0;
    bool oldGlobe = false;
    uint64_t passNo = 0;
    for (;;) {
        TCityLabelStyle style;
        {
            std::unique_lock<std::mutex> lock(mu_);
            // Waits up to periodMs; Stop ends the wait early.
            cv_.wait_for(lock, std::chrono::milliseconds(periodMs), [this] { return freeLabel_; });
            if (freeLabel_) break;
            // Labels off, or the previous set not yet taken by the UI thread: nothing to do.
            if (!style_.show || finished_) continue;
            style = style_;
        }
        TViewSnapshotPtr view = views_.Latest();
        if (!view) continue;
        {
            std::lock_guard<std::mutex> lock(mu_);
            const bool same = havePass && SameView(view->camera, oldCamera) && view->width == oldW &&
                              view->height == oldH && view->Globe3D == oldGlobe;
            // Without a style change or MarkDirty, an unchanged camera, panel size and view mode
            // skip the pass.
            if (!dirty_ && same) continue;
            dirty_ = false;
        }
        try {
            TLabelMeasure measure = measureOverride;
            if (!measure) {
                // The measurer, and with it its size cache, is rebuilt only when a font field
                // changed.
                if (!font || !(font->Font().face == style.Font().face && font->Font().height == style.Font().height &&
                               font->Font().weight == style.Font().weight && font->Font().italic == style.Font().italic &&
                               font->Font().antialiased == style.Font().antialiased))
                    font = std::make_unique<TLabelTextMeasure>(style.Font());
                measure = [&font](const std::string& t, int* w, int* h) { return font->Measure(t, w, h); };
            }
            std::unique_ptr<TCityLabelSet> set = RunLabelPass(table_, *view, style, measure, shown_, &stopping_);
            if (!set) continue;
            set->pass = ++passNo;
            // This pass's kept labels, sorted, are the list the next pass compares against for new
            // labels.
            shown_ = set->pLabels;
            std::sort(shown_.begin(), shown_.end());
            {
                std::lock_guard<std::mutex> lock(mu_);
                // A set finished after Stop is discarded.
                if (freeLabel_) break;
                finished_ = std::move(set);
            }
            passes_.fetch_add(1, std::memory_order_acq_rel);
            havePass = true;
            oldCamera = view->camera;
            oldW = view->width;
            oldH = view->height;
            oldGlobe = view->Globe3D;
            // The wake call runs on the UI thread.
            if (wake_) Ui().Post(wake_);
        } catch (...) {
            // A failed pass is tried again next round (the camera of the last pass is kept).
        }
    }
}

}  // namespace nimbrel

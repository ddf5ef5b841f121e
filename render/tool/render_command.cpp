#include "render/tool/render_command.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <set>
#include <thread>

#include "common/dispatcher.h"
#include "common/files.h"
#include "common/paths.h"
#include "grib/grib.h"
#include "grib/loader.h"
#include "grib/palettes.h"
#include "grib/productkeys.h"
#include "render/datalayer.h"
#include "render/image_export.h"
#include "render/offscreen.h"
#include "render/overlays.h"
#include "render/upload.h"
#include "settings/settings.h"
#include "workflow/animation.h"
#include "workflow/load_orchestration.h"
#include "workflow/local_hours.h"
#include "workflow/name_tables.h"
#include "workflow/product_list_model.h"
#include "workflow/loop_recording.h"

namespace nimbrel {

namespace {

bool EndsWith(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    std::string end = s.substr(s.size() - tail.size());
    std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return end == tail;
}

bool IsVideo(const std::string& path) { return EndsWith(path, ".mp4") || EndsWith(path, ".avi"); }

// How long one load may take before the command gives up on it.
constexpr auto kLoadTimeout = std::chrono::minutes(5);

}  // namespace

std::vector<int> ParseHourList(const std::string& text, std::string* why) {
    std::set<int> hours;
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        return std::vector<int>{};
    };
    size_t pos = 0;
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
        int a = 0, b = 0, step = 1;
        char extra = 0;
        if (std::sscanf(item.c_str(), "%d-%d/%d%c", &a, &b, &step, &extra) == 3 ||
            (std::sscanf(item.c_str(), "%d-%d%c", &a, &b, &extra) == 2 && item.find('/') == std::string::npos)) {
            if (a < 0 || b < a || step < 1) return fail("bad hour range \"" + item + "\"");
            for (int h = a; h <= b; h += step) hours.insert(h);
        } else if (std::sscanf(item.c_str(), "%d%c", &a, &extra) == 1 && item.find('-') == std::string::npos) {
            hours.insert(a);
        } else {
            return fail("bad hour \"" + item + "\" (use 0,3,6 or 0-48/3)");
        }
    }
    if (hours.empty()) return fail("no hours");
    return {hours.begin(), hours.end()};
}

std::string NumberedFileName(const std::string& pattern, int hour) {
    size_t at = std::string::npos;
    size_t end = 0;
    for (size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] != '%') continue;
        if (i + 1 < pattern.size() && pattern[i + 1] == '%') {
            ++i;  // "%%" is a percent sign
            continue;
        }
        size_t j = i + 1;
        while (j < pattern.size() && std::isdigit(static_cast<unsigned char>(pattern[j]))) ++j;
        if (j >= pattern.size() || pattern[j] != 'd' || at != std::string::npos) return {};
        at = i;
        end = j + 1;
        i = j;
    }
    if (at == std::string::npos) return {};
    const std::string spec = pattern.substr(at + 1, end - at - 2);  // "03", "3" or ""
    const int width = spec.empty() ? 0 : std::min(std::stoi(spec), 12);
    std::string number = std::to_string(hour);
    if (int(number.size()) < width) number.insert(0, size_t(width) - number.size(), spec[0] == '0' ? '0' : ' ');
    std::string head = pattern.substr(0, at), tail = pattern.substr(end);
    auto unescape = [](std::string s) {
        for (size_t p = s.find("%%"); p != std::string::npos; p = s.find("%%", p + 1)) s.erase(p, 1);
        return s;
    };
    return unescape(head) + number + unescape(tail);
}

bool ParseRenderCommand(const std::vector<std::string>& args, TRenderCommand* c, std::string* why) {
    auto bad = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    std::string hoursText;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v;
        try {
            if (a == "--out" || a == "--file" || a == "--product" || a == "--hours") {
                if (!value(&v) || v.empty()) return bad(a + " needs a value");
                (a == "--out" ? c->out : a == "--file" ? c->file : a == "--product" ? c->product : hoursText) = v;
            } else if (a == "--width" || a == "--height") {
                if (!value(&v)) return bad(a + " needs a number");
                int n = std::stoi(v);
                if (n < 1 || n > 16384) return bad(a + " out of range");
                (a == "--width" ? c->width : c->height) = n;
            } else if (a == "--frame-ms") {
                if (!value(&v)) return bad(a + " needs a number");
                int n = std::stoi(v);
                if (n < 1 || n > 600000) return bad(a + " out of range");
                c->frameMs = n;
            } else if (a == "--quality") {
                if (!value(&v)) return bad(a + " needs a number");
                int n = std::stoi(v);
                if (n < 1 || n > 31) return bad("--quality runs from 1 (best) to 31");
                c->quality = n;
            } else if (a == "--lon" || a == "--lat" || a == "--zpos") {
                if (!value(&v)) return bad(a + " needs a number");
                double d = std::stod(v);
                (a == "--lon" ? c->lon : a == "--lat" ? c->lat : c->zpos) = d;
                if (a == "--zpos") c->zposGiven = true;
            } else if (a == "--background") {
                if (!value(&v) || v.size() != 6) return bad("--background needs RRGGBB");
                c->background = uint32_t(std::stoul(v, nullptr, 16));
            } else if (a == "--globe") {
                c->globe = true;
            } else if (a == "--no-stars") {
                c->stars = false;
            } else if (a == "--world-file") {
                c->worldFile = true;
            } else if (a == "--stamp") {
                c->stamp = true;
            } else {
                return bad("unknown argument " + a);
            }
        } catch (const std::exception&) {
            return bad("bad value for " + a);
        }
    }
    if (c->out.empty()) return bad("--out is required");
    const bool data = !c->file.empty() || !c->product.empty() || !hoursText.empty();
    if (data) {
        if (c->file.empty()) return bad("--file is required with --product and --hours");
        if (c->product.empty()) return bad("--product is required with --file");
        if (hoursText.empty()) hoursText = "0-10000";  // every hour of the file
        c->hours = ParseHourList(hoursText, why);
        if (c->hours.empty()) return false;
    }
    if (IsVideo(c->out)) {
        if (!data) return bad("a video needs --file, --product and --hours");
        if (c->width % 2 || c->height % 2) return bad("a video needs an even width and height");
    } else if (data && NumberedFileName(c->out, 0).empty() && !(c->hours.size() == 1 && hoursText.find_first_of(",-") == std::string::npos)) {
        return bad("--out needs one %d (e.g. f_%03d.png) for a series of hours");
    }
    return true;
}

namespace {

// Everything the command changes in the process-wide state, put back on every path.
class TCommandSession {
public:
    TCommandSession() {
        SetUiDispatcher(&ui_);
        ResetLayers();
    }
    ~TCommandSession() {
        GribServices().setAnimationRange = nullptr;
        orch_.reset();
        FreeFinishedLoader(true);
        ui_.RunPending();
        ResetLayers();
        GribServices().setAnimationRange = nullptr;
        LoaderOptions().selectedTimes = nullptr;
        SetUiDispatcher(nullptr);
    }
    TCommandSession(const TCommandSession&) = delete;
    TCommandSession& operator=(const TCommandSession&) = delete;

    static void ResetLayers() {
        // Empty slots with nothing left of an earlier product (source, status, palette).
        for (int k = 0; k < kLayerCount; ++k) {
            ClearLayer(k);
            GribFills[size_t(k)] = TGribFill{};
            GribMetas[size_t(k)] = TGribMeta{};
        }
        CurrentLayer = 0;
        MasterLayer = 0;
    }

    // Finds the product in the file and loads the chosen hours into layer 0; false with the
    // reason. `hourOf` receives each loaded frame's forecast hour.
    bool Load(const TRenderCommand& c, std::vector<int>* hourOf, std::string* why) {
        const TExplodeArray lines = ListGribInventory(c.file);
        if (lines.empty()) return Fail(why, "cannot read the inventory of " + c.file);
        std::vector<TModelHour> hours = HoursFromLocalInventory(lines, c.file);
        std::vector<TModelHour> chosen;
        int firstChosen = -1;
        for (size_t i = 0; i < hours.size(); ++i) {
            TModelHour& h = hours[i];
            h.selected = std::binary_search(c.hours.begin(), c.hours.end(), h.hr);
            if (!h.selected) continue;
            chosen.push_back(h);
            if (firstChosen < 0) firstChosen = int(i);
        }
        if (chosen.empty()) return Fail(why, "none of the hours is in " + c.file);
        ProductListOptions o;
        o.localMode = o.multiTimeLocal = true;
        o.selectedValidTime = chosen.front().vTime;
        ProductListModel page(NameTables::Global(), DataDir());
        page.Build("", lines, o);
        if (!page.Search(c.product) || page.SelectedLine() < 0)
            return Fail(why, "product not found: " + c.product);
        TLoadRequest req;
        req.access.customMode = 1;
        req.access.gStr = c.file;
        req.access.tv1 = ExtractFileName(c.file);
        req.hours = hours;
        req.selectedHour = firstChosen;  // the time page's hour is one of the loop's
        req.product.lines = page.Lines();
        req.product.derived = page.Derived();
        req.product.line = page.SelectedLine();
        req.product.derivedIndex = page.SelectedDerivedIndex();
        req.product.localMode = true;
        orch_ = std::make_unique<TLoadOrchestrator>(NameTables::Global());
        LoaderOptions().selectedTimes = [o = orch_.get()](int layer) { return o->LayerFrameTimes(layer); };
        if (orch_->Load(req) != TLoadOutcome::Queued)
            return Fail(why, "cannot load " + c.product + ": " + GribFills[0].status.text);
        // The 200 ms and 100 ms ticks of the window, as fast as the loads allow.
        const auto deadline = std::chrono::steady_clock::now() + kLoadTimeout;
        for (;;) {
            orch_->DispatchTick();
            ui_.RunPending();
            UploadLayers(false, -1);
            orch_->UploadTick();
            bool settled = !GribFills[0].frames.empty();
            for (const TGribFrame& f : GribFills[0].frames)
                if (!(f.dSafe || (f.loading >= 0 && !f.downloading))) settled = false;
            if (settled && !orch_->Busy()) break;
            if (std::chrono::steady_clock::now() > deadline) return Fail(why, "loading timed out");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        UploadLayers(false, -1);
        const auto& frames = GribFills[0].frames;
        if (frames.size() != chosen.size()) return Fail(why, "the file gave " + std::to_string(frames.size()) + " of " + std::to_string(chosen.size()) + " hours");
        for (size_t i = 0; i < frames.size(); ++i) {
            if (!frames[i].dSafe) {
                std::string reason = orch_->FrameError(0, int(i));
                if (reason.empty()) reason = GribFills[0].status.text;
                char hour[24];
                std::snprintf(hour, sizeof hour, "F%03d", chosen[i].hr);
                return Fail(why, std::string("frame ") + hour + " failed: " + reason);
            }
            hourOf->push_back(chosen[i].hr);
        }
        return true;
    }

private:
    static bool Fail(std::string* why, const std::string& reason) {
        if (why) *why = reason;
        return false;
    }

    ManualDispatcher ui_;
    std::unique_ptr<TLoadOrchestrator> orch_;
};

// Draws each loaded hour and writes the pictures or the video; 0 or 1 with the reason.
int WriteFrames(Renderer& r, TAnimation& anim, const TRenderCommand& c, const std::vector<int>& hourOf,
                std::string* err) {
    const int n = int(hourOf.size());
    anim.SetLoopBounds(0, n - 1);
    anim.Pause();
    TImageExportOptions o;
    o.worldFile = c.worldFile;
    o.stampOnImage = c.stamp;
    o.drawLogo = [&r](int, int) { DrawLogo(r); };
    if (IsVideo(c.out)) {
        TLoopRecording rec;
        rec.path = c.out;
        rec.width = c.width;
        rec.height = c.height;
        rec.quality = c.quality > 0 ? c.quality : std::clamp<int>(Settings.CaptureQuality, 1, 31);
        rec.frameMs = c.frameMs;
        rec.picture = o;
        return RecordLoop(r, anim, rec, err) ? 0 : 1;
    }
    for (int k = 0; k < n; ++k) {
        anim.ShowLoopPosition(k, 0);
        const TImageStamp stamp = StampOfDrawnLayers();
        o.stamp = &stamp;
        const std::string path = NumberedFileName(c.out, hourOf[size_t(k)]);
        TImageExportResult res = RenderImageToFile(r, path.empty() ? c.out : path, c.width, c.height, o);
        if (!res.ok) {
            *err = "hour " + std::to_string(hourOf[size_t(k)]) + ": " + res.error;
            return 1;
        }
    }
    return 0;
}

}  // namespace

int RunRenderCommand(const std::vector<std::string>& args, std::string* err,
                     const std::function<void(Renderer&)>& setup) {
    TRenderCommand c;
    if (!ParseRenderCommand(args, &c, err)) return 2;
    const bool data = !c.file.empty();
    if (data && !FileExists(c.file)) {
        if (err) *err = "no such file: " + c.file;
        return 1;
    }
    OffscreenSurface surface(c.width, c.height);
    std::string why;
    if (!surface.Create(&why)) {
        if (err) *err = why;
        return 1;
    }
    std::unique_ptr<TCommandSession> session;
    if (data) {
        session = std::make_unique<TCommandSession>();
        InitBuiltInPalette();
        LoadPalettes();
        InstallPaletteServices();
    }
    int rc = 1;
    {
        Renderer r;
        r.Globe3D = c.globe;
        r.options.drawStars = c.stars;
        r.options.backgroundColor = c.background;
        if (data) {
            InstallDataLayers(r);
            InstallOverlays(r);
        }
        if (setup) setup(r);
        TAnimation anim(r);
        if (data) anim.Install();
        if (r.InitRenderer(&surface)) {
            TCameraFloatPoint cam = r.MapCamera;
            cam.X = c.lon;
            cam.Y = c.lat;
            cam.XRot = LonToXRot(c.lon);
            cam.YRot = LatToYRot(c.lat);
            cam.ZPos = ClampZPos(c.zposGiven ? c.zpos : InitialCamera().ZPos);
            r.MapCamera = cam;
            r.UpdateViewMetrics();
            r.RequestRedraw();
            std::vector<int> hourOf;
            if (!data) {
                r.RenderScene(-1, false);
                std::vector<uint32_t> px = ReadBackBuffer(r);
                if (gfx::SaveImageFile(px, c.width, c.height, c.out, nullptr, &why))
                    rc = 0;
                else
                    why = "cannot write " + c.out + ": " + why;
            } else if (session->Load(c, &hourOf, &why)) {
                rc = WriteFrames(r, anim, c, hourOf, &why);
            }
            if (rc != 0 && err) *err = why;
        } else if (err) {
            *err = "no graphics device";
        }
        GribServices().setAnimationRange = nullptr;  // the loop goes with this block
        r.Shutdown();
    }
    // The upload step's device went with the renderer.
    if (data) UploadServices() = TUploadServices{};
    session.reset();
    return rc;
}

}  // namespace nimbrel

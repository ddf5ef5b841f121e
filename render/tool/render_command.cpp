/*
 * Parses the batch render command line and carries it out: a GRIB product can be located and
 * loaded into layer 0 through TCommandSession, and each loaded hour is then drawn off screen and
 * written as pictures or a video by WriteFrames. RunRenderCommand sets the order: parse, check the
 * file, create the surface, set up the session and palettes, build the renderer and animation,
 * place the camera, then either render the bare map once or load and write the frames.
 * TCommandSession owns the manual UI dispatcher, the download engine and the load orchestrator,
 * and its destructor puts the process-wide layer, loader and dispatcher state back. Loads run on
 * the calling thread, which polls the UI queue and the orchestrator ticks until they finish or
 * five minutes pass.
 */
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
#include "net/download.h"
#include "net/net_settings.h"
#include "workflow/animation.h"
#include "workflow/catalogue.h"
#include "workflow/load_orchestration.h"
#include "workflow/modelhours.h"
#include "workflow/modelhours_step.h"
#include "workflow/local_hours.h"
#include "workflow/name_tables.h"
#include "workflow/product_list_model.h"
#include "workflow/runs.h"
#include "workflow/loop_recording.h"

namespace nimbrel {

namespace {

// Only the end of s is lowercased, so `tail` must be given in lower case; a name ending in ".MP4"
// matches ".mp4", and a string shorter than the tail never matches.
bool EndsWith(const std::string& s, const std::string& tail) {
    if (s.size() < tail.size()) return false;
    std::string end = s.substr(s.size() - tail.size());
    std::transform(end.begin(), end.end(), end.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return end == tail;
}

// The extension alone chooses the video path in ParseRenderCommand and WriteFrames; any other name
// is written as a picture.
bool IsVideo(const std::string& path) { return EndsWith(path, ".mp4") || EndsWith(path, ".avi"); }

// How long one load may take before the command gives up on it.
constexpr auto kLoadTimeout = std::chrono::minutes(5);

}  // namespace

std::vector<int> ParseHourList(const std::string& text, std::string* why) {
    // A std::set gathers the hours, so repeats collapse and the result comes out ascending, which
    // ChooseHours relies on for its binary search; e.g. "6,0-6/3" gives 0, 3, 6.
    std::set<int> hours;
    auto fail = [&](const std::string& reason) {
        if (why) *why = reason;
        return std::vector<int>{};
    };
    size_t pos = 0;
    // The loop runs while pos <= size so the text after the last comma is still read; an empty
    // text or a trailing comma therefore yields an empty item, which fails as a bad hour.
    while (pos <= text.size()) {
        size_t comma = text.find(',', pos);
        const std::string item = text.substr(pos, comma == std::string::npos ? std::string::npos : comma - pos);
        // Past the last item, pos jumps beyond the end, which ends the loop.
        pos = comma == std::string::npos ? text.size() + 1 : comma + 1;
        int a = 0, b = 0, step = 1;
        char extra = 0;
        // The trailing %c catches leftover characters: a match count of exactly 3, or 2 for a
        // range without a step, means nothing followed the numbers, so "0-48/3x" or "3 " is
        // rejected.
        if (std::sscanf(item.c_str(), "%d-%d/%d%c", &a, &b, &step, &extra) == 3 ||
            (std::sscanf(item.c_str(), "%d-%d%c", &a, &b, &extra) == 2 && item.find('/') == std::string::npos)) {
            // Negative starts, reversed ranges and steps below 1 are refused; "0-48/3" inserts 0,
            // 3, …, 48, while "10-2" fails.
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

// Scans the pattern once, skipping "%%" pairs, to find the single %[digits]d field; a '%' followed
// by anything else, a '%' at the very end, or a second field makes the result empty.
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
    // The width digits sit between the '%' and the 'd'; for "f_%03d.png", at is 2 and end is 6, so
    // the digits are "03".
    const std::string widthText = pattern.substr(at + 1, end - at - 2);  // "03", "3" or ""
    // The width is capped at 12 characters.
    const int width = widthText.empty() ? 0 : std::min(std::stoi(widthText), 12);
    std::string number = std::to_string(hour);
    // A leading '0' in the width pads with zeros, otherwise with spaces: hour 6 gives "006" for
    // %03d, so the name becomes f_006.png, and "  6" for %3d; numbers already that wide are left
    // alone.
    if (int(number.size()) < width) number.insert(0, size_t(width) - number.size(), widthText[0] == '0' ? '0' : ' ');
    std::string head = pattern.substr(0, at), tail = pattern.substr(end);
    auto unescape = [](std::string s) {
        // Each "%%" outside the field becomes one '%': erasing the first character leaves the
        // second at p, and the search resumes after it, so "%%%%" gives "%%".
        for (size_t p = s.find("%%"); p != std::string::npos; p = s.find("%%", p + 1)) s.erase(p, 1);
        return s;
    };
    return unescape(head) + number + unescape(tail);
}

// Reads every argument in order over the defaults already in *c, then checks how they combine; the
// word after a value-taking flag is always taken as its value.
bool ParseRenderCommand(const std::vector<std::string>& args, TRenderCommand* c, std::string* why) {
    auto bad = [&](const std::string& reason) {
        if (why) *why = reason;
        return false;
    };
    std::string hoursText;
    for (size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        // Consumes the next argument by advancing i, so the loop's own ++i then moves past the
        // value; false when the flag is the last argument.
        auto value = [&](std::string* v) {
            if (i + 1 >= args.size()) return false;
            *v = args[++i];
            return true;
        };
        std::string v;
        try {
            // The conditional expression picks which string receives the value; --hours is kept as
            // text and parsed only after all flags, and only when a data source was given.
            if (a == "--out" || a == "--file" || a == "--product" || a == "--hours" || a == "--model" || a == "--run") {
                if (!value(&v) || v.empty()) return bad(a + " needs a value");
                (a == "--out"       ? c->out
                 : a == "--file"    ? c->file
                 : a == "--product" ? c->product
                 : a == "--model"   ? c->model
                 : a == "--run"     ? c->run
                                    : hoursText) = v;
            } else if (a == "--width" || a == "--height") {
                if (!value(&v)) return bad(a + " needs a number");
                // std::stoi and std::stod throw on text with no leading number; the catch below
                // turns that into "bad value for" the flag.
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
                // The six hex digits are read in base 16 into the low 24 bits, e.g. "ff8000"
                // becomes 0xFF8000.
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
    // Any data-related flag makes this a data command, so a stray --product or --hours alone is
    // reported as needing --file or --model instead of being ignored.
    const bool data = !c->file.empty() || !c->model.empty() || !c->run.empty() || !c->product.empty() || !hoursText.empty();
    if (data) {
        if (c->file.empty() && c->model.empty()) return bad("--file or --model is required with --product and --hours");
        if (!c->file.empty() && !c->model.empty()) return bad("--file and --model exclude each other");
        if (!c->file.empty() && !c->run.empty()) return bad("--run goes with --model, not --file");
        if (!c->model.empty() && c->run.empty()) return bad("--model needs --run YYYYMMDDHH or latest");
        // An explicit run must be ten characters, YYYYMMDDHH; CatalogueRequest later matches it
        // whole or by its first eight.
        if (!c->run.empty() && c->run != "latest" && (c->run.size() != 10 || !IsDigits(c->run)))
            return bad("--run needs YYYYMMDDHH or latest, not \"" + c->run + "\"");
        if (c->product.empty()) return bad("--product is required with " + std::string(c->file.empty() ? "--model" : "--file"));
        if (hoursText.empty()) hoursText = "0-10000";  // every hour of the file
        c->hours = ParseHourList(hoursText, why);
        // ParseHourList has already put its reason into *why.
        if (c->hours.empty()) return false;
    }
    if (IsVideo(c->out)) {
        if (!data) return bad("a video needs --file or --model, --product and --hours");
        // Odd sizes are refused for videos only; pictures take any size from 1 to 16384.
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
    // Routes UI-thread work to this session's manual queue, which Await and LoadFrames drain by
    // hand, and starts from empty layers.
    TCommandSession() {
        SetUiDispatcher(&ui_);
        ResetLayers();
    }
    // Teardown runs in dependency order: the orchestrator, which was given the engine's raw
    // pointer, goes first; finished loader state is freed; the engine is shut down; and pending UI
    // tasks are run while the engine still exists, before it is destroyed.
    ~TCommandSession() {
        GribServices().setAnimationRange = nullptr;
        orch_.reset();
        FreeFinishedLoader(true);
        if (engine_) engine_->Shutdown();
        ui_.RunPending();
        engine_.reset();
        ResetLayers();
        GribServices().setAnimationRange = nullptr;
        // The selectedTimes hook captured the orchestrator's raw pointer, so it must not outlive
        // this session.
        LoaderOptions().selectedTimes = nullptr;
        SetUiDispatcher(nullptr);
    }
    TCommandSession(const TCommandSession&) = delete;
    TCommandSession& operator=(const TCommandSession&) = delete;

    // Called both on entry and on exit, so a command never sees or leaves behind the fills,
    // metadata or layer selection of another load.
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

    // Finds the product (in the file, or in the catalogue model's run on the servers) and loads
    // the chosen hours into layer 0; false with the reason. `hourOf` receives each loaded
    // frame's forecast hour.
    bool Load(const TRenderCommand& c, std::vector<int>* hourOf, std::string* why) {
        TLoadRequest req;
        std::vector<TModelHour> chosen;
        // FileRequest or CatalogueRequest fills the load request and the chosen hours; the
        // catalogue path also creates engine_, which LoadFrames then hands to the orchestrator.
        if (!(c.model.empty() ? FileRequest(c, &req, &chosen, why) : CatalogueRequest(c, &req, &chosen, why)))
            return false;
        return LoadFrames(c, req, chosen, hourOf, why);
    }

private:
    // The product page and LOAD of a local file.
    bool FileRequest(const TRenderCommand& c, TLoadRequest* req, std::vector<TModelHour>* chosen, std::string* why) {
        // The file's inventory lines supply both its forecast hours and the product page's
        // listing.
        const TExplodeArray lines = ListGribInventory(c.file);
        if (lines.empty()) return Fail(why, "cannot read the inventory of " + c.file);
        std::vector<TModelHour> hours = HoursFromLocalInventory(lines, c.file);
        // hours keeps every hour of the file, with only the command's hours marked selected; that
        // marked list becomes req->hours below.
        const int firstChosen = ChooseHours(c, hours, chosen);
        if (firstChosen < 0) return Fail(why, "none of the hours is in " + c.file);
        ProductListOptions o;
        o.localMode = o.multiTimeLocal = true;
        // front() is valid here because a non-negative firstChosen means ChooseHours pushed at
        // least one hour.
        o.selectedValidTime = chosen->front().vTime;
        ProductListModel page(NameTables::Global(), DataDir());
        page.Build("", lines, o);
        // A local file needs a plain inventory line to be selected; unlike the catalogue path, a
        // derived product alone is not accepted.
        if (!page.Search(c.product) || page.SelectedLine() < 0)
            return Fail(why, "product not found: " + c.product);
        // customMode 1 marks a local-file load; CatalogueRequest sets 0.
        req->access.customMode = 1;
        req->access.gStr = c.file;
        req->access.tv1 = ExtractFileName(c.file);
        req->hours = hours;
        req->selectedHour = firstChosen;  // the time page's hour is one of the loop's
        SetProduct(page, req);
        req->product.localMode = true;
        return true;
    }

    // The model, time and product pages and LOAD of a catalogue model, step by step as the data
    // pages take them, with the listings fetched through a download engine of our own.
    bool CatalogueRequest(const TRenderCommand& c, TLoadRequest* req, std::vector<TModelHour>* chosen,
                          std::string* why) {
        TModelCatalogue cat;
        const std::string catalogue = CatalogueFilePath(ProgramDir());
        if (!cat.Load(catalogue)) return Fail(why, "cannot read the model catalogue " + catalogue);
        const int node = cat.Find(c.model);
        if (node < 0) return Fail(why, "model not found in the catalogue: " + c.model);
        // A catalogue node with children is a group heading, not a loadable model.
        if (!cat.Node(node).children.empty()) return Fail(why, "\"" + c.model + "\" is a group of models, not a model");
        const TModelSelection sel{cat.Node(cat.CategoryOf(node)).text, cat.Node(node).text, cat.ParentText(node),
                                  cat.TemplateOf(node)};
        if (IsWholeRunTemplate(sel.tmpl) || IsStormSurgeGrid(sel.category, sel.model))
            return Fail(why, sel.model + " comes as one whole-run file, which the batch command does not download");

        // The engine is built from the settings, RemoteHosts and the process's data and download
        // folders.
        const NetConfig cfg = NetConfigFromSettings(Settings, RemoteHosts, DataDir(), IncludeTrailingSlash(DownloadDir()));
        engine_ = std::make_unique<DownloadEngine>(cfg);
        // The mirror root is an http address built from cfg.hrrrMirrorHost; the model step appends
        // data/hrrr/ to it.
        const TServerRoots roots{cfg.FTPRoot(), "http://" + cfg.hrrrMirrorHost + "/", cfg.downloadDir};

        // The model page: the run listing.
        const TModelStepPlan plan = PlanModelStep(sel, roots.ftpRoot, roots.mirrorRoot + "data/hrrr/");
        if (plan.listingUrl.empty()) return Fail(why, sel.model + " has no run listing");
        std::string text;
        if (!FetchListing(plan.listingUrl, plan.noRefresh, &text, why)) return false;
        TTimeStepInput in;
        in.categorySelected = true;
        in.category = sel.category;
        in.model = sel.model;
        in.tmpl = sel.tmpl;
        in.hrrrMirror = plan.hrrrMirror;
        // The run directory is kept only when the plan asks for it; otherwise an empty string
        // reaches currProdIdx in the access block below.
        in.runDirectoryUrl = plan.storeRunDirectory ? plan.listingUrl : std::string();
        in.runPrefix = plan.runPrefix;
        in.runs = ParseRunListing(text, TRunListingStyle{plan.hrrrMirror, !sel.tmpl.empty(), plan.runPrefix});
        if (in.runs.empty()) return Fail(why, "No runs found on the server for " + sel.model);
        // The run: the newest listed, or the one whose run string names the date (or date and hour).
        const bool latest = c.run == "latest";
        if (latest) {
            in.runIndex = int(in.runs.size()) - 1;
        } else {
            // Searching from the newest run backwards and stopping at the first match, an explicit
            // YYYYMMDDHH matches a run string equal to it or to its YYYYMMDD part, so a run given
            // per day finds the newest listed run of that day.
            for (int i = int(in.runs.size()) - 1; i >= 0 && in.runIndex < 0; --i) {
                const std::string rs = RunStringOf(in.runs[size_t(i)], in.runPrefix);
                if (rs == c.run || rs == c.run.substr(0, 8)) in.runIndex = i;
            }
            if (in.runIndex < 0)
                return Fail(why, "run not found: " + c.run + " (" + sel.model + " lists " + in.runs.front() + " to " +
                                     in.runs.back() + ")");
        }

        // The time page: the run hours where the model has them, then the forecast files.
        std::vector<TModelHour> hours;
        std::string forecastDir;
        // At most two planning steps: a model with run hours first fetches the run-hour listing
        // and then plans again, which yields the forecast listing; a model without run hours goes
        // straight to the forecast listing. Any other action ends the loop with forecastDir still
        // empty.
        for (int step = 0; step < 2 && forecastDir.empty(); ++step) {
            const TTimeStepPlan p = PlanForecastHourStep(in, roots);
            if (p.action == TTimeStepAction::RequestRunHourListing && in.runHours.empty()) {
                if (!FetchListing(p.url, p.noRefresh, &text, why)) return false;
                in.runHours = ParseRunHourListing(text, sel.tmpl);
                if (latest) {
                    // For latest, the greatest run-hour text is taken, compared as strings; an
                    // empty listing leaves -1, which fails just below.
                    in.runHourIndex = in.runHours.empty() ? -1 : int(std::max_element(in.runHours.begin(), in.runHours.end()) - in.runHours.begin());
                } else {
                    // The last two digits of an explicit run name its run hour.
                    auto at = std::find(in.runHours.begin(), in.runHours.end(), c.run.substr(8));
                    in.runHourIndex = at == in.runHours.end() ? -1 : int(at - in.runHours.begin());
                }
                if (in.runHourIndex < 0)
                    return Fail(why, "run not found: " + c.run + " (no such run hour of " + in.runs[size_t(in.runIndex)] + ")");
            } else if (p.action == TTimeStepAction::RequestForecastListing) {
                if (!FetchListing(p.url, p.noRefresh, &text, why)) return false;
                hours = ParseForecastListing(TForecastListingInput{text, sel.tmpl, p.runString, p.url, plan.hrrrMirror});
                forecastDir = p.url;
            } else {
                break;
            }
        }
        if (forecastDir.empty()) return Fail(why, "cannot list the forecast hours of " + sel.model);
        if (hours.empty()) return Fail(why, "no forecast hours listed in " + forecastDir);
        const int firstChosen = ChooseHours(c, hours, chosen);
        if (firstChosen < 0) return Fail(why, "none of the hours is in " + sel.model + " run " + in.runs[size_t(in.runIndex)]);

        // The product page: the first chosen hour's inventory.
        const std::string url = chosen->front().fName;
        if (FileHasNoInventory(url)) return Fail(why, url + " has no inventory to find the product in");
        // The path and the done flag live on the heap and are shared with the callback, so the
        // callback keeps them alive instead of pointing into this stack frame.
        auto idxPath = std::make_shared<std::string>();
        auto done = std::make_shared<bool>(false);
        engine_->RequestDownload(IdxURLFor(url), "", idxPath.get(), [idxPath, done] { *done = true; }, true, true);
        if (!Await([done] { return *done; }, "the inventory " + IdxURLFor(url), why)) return false;
        if (idxPath->empty() || !FileExists(*idxPath)) return Fail(why, "cannot fetch the inventory " + IdxURLFor(url));
        ProductListModel page(NameTables::Global(), DataDir());
        page.Build(*idxPath, ReadLines(*idxPath), ProductListOptions{});
        // Here a derived product is accepted even without a plain line, which the local-file path
        // does not allow.
        if (!page.Search(c.product) || (page.SelectedLine() < 0 && page.SelectedDerivedIndex() < 0))
            return Fail(why, "product not found: " + c.product);

        // LOAD.
        TGribAccessParadigm& a = req->access;
        // customMode 0 selects the catalogue access; the other fields take the category, model,
        // run directory, forecast directory, template and run index.
        a.customMode = 0;
        a.tv1 = sel.category;
        a.currSubProd = sel.model;
        a.currProdIdx = in.runDirectoryUrl;
        a.currProdIdx2 = forecastDir;
        a.currFParadigm = sel.tmpl;
        a.lb1 = in.runIndex;
        req->hours = hours;
        req->selectedHour = firstChosen;
        SetProduct(page, req);
        req->product.localMode = false;
        req->product.idxPath = *idxPath;
        return true;
    }

    // Marks the command's hours among the listed ones; the index of the first, or -1.
    static int ChooseHours(const TRenderCommand& c, std::vector<TModelHour>& hours, std::vector<TModelHour>* chosen) {
        // Every listed hour's selected flag is rewritten, so hours not in c.hours are cleared;
        // binary_search needs c.hours sorted, which ParseHourList guarantees. chosen receives
        // copies in listing order, appended to whatever it already holds.
        int first = -1;
        for (size_t i = 0; i < hours.size(); ++i) {
            TModelHour& h = hours[i];
            h.selected = std::binary_search(c.hours.begin(), c.hours.end(), h.hr);
            if (!h.selected) continue;
            chosen->push_back(h);
            if (first < 0) first = int(i);
        }
        return first;
    }

    static void SetProduct(const ProductListModel& page, TLoadRequest* req) {
        req->product.lines = page.Lines();
        req->product.derived = page.Derived();
        req->product.line = page.SelectedLine();
        req->product.derivedIndex = page.SelectedDerivedIndex();
    }

    // Drives the UI queue until `done`; false with the reason when it takes too long.
    bool Await(const std::function<bool()>& done, const std::string& what, std::string* why) {
        // Each wait gets its own five-minute deadline, checked between polls that are 5 ms apart.
        const auto deadline = std::chrono::steady_clock::now() + kLoadTimeout;
        for (;;) {
            // The queue runs before done() is checked, so a callback it delivers can set the flag
            // in the same pass.
            ui_.RunPending();
            if (done()) return true;
            if (std::chrono::steady_clock::now() > deadline) return Fail(why, what + " timed out");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    }

    // A run, run-hour or forecast-file listing through the engine's listing cache; its text.
    bool FetchListing(const std::string& url, bool useCache, std::string* text, std::string* why) {
        // The engine maps a listing URL to a local path; the listing's text is then read from
        // idx.dat in that path's folder.
        const std::string local = engine_->LocalPathForURL(url);
        if (local.empty()) return Fail(why, "not a listing address: " + url);
        auto done = std::make_shared<bool>(false);
        engine_->RequestRunListing(url, useCache, [done] { *done = true; });
        if (!Await([done] { return *done; }, "the listing " + url, why)) return false;
        text->clear();
        // A missing or whitespace-only listing counts as a failure, reported with the engine's
        // reason when it has one.
        if (!ReadFileText(ExtractFilePath(local) + "idx.dat", *text) || Trim(*text).empty()) {
            const std::string reason = engine_->ListingFailure(url);
            return Fail(why, "cannot list " + url + (reason.empty() ? std::string() : ": " + reason));
        }
        return true;
    }

    // Loads the request's hours and waits until every frame is drawable or has failed.
    bool LoadFrames(const TRenderCommand& c, const TLoadRequest& req, const std::vector<TModelHour>& chosen,
                    std::vector<int>* hourOf, std::string* why) {
        // Each load gets a new orchestrator; the engine and its loader hooks are installed only on
        // the catalogue path, because a local file creates no engine.
        orch_ = std::make_unique<TLoadOrchestrator>(NameTables::Global());
        if (engine_) {
            orch_->SetEngine(engine_.get());
            orch_->InstallLoaderHooks(*engine_);
        }
        // The loader asks the orchestrator which frame times each layer should hold.
        LoaderOptions().selectedTimes = [o = orch_.get()](int layer) { return o->LayerFrameTimes(layer); };
        // Any outcome other than Queued means nothing was started; layer 0's status text carries
        // the reason.
        if (orch_->Load(req) != TLoadOutcome::Queued)
            return Fail(why, "cannot load " + c.product + ": " + GribFills[0].status.text);
        // The 200 ms and 100 ms ticks of the window, as fast as the loads allow.
        const auto deadline = std::chrono::steady_clock::now() + kLoadTimeout;
        for (;;) {
            orch_->DispatchTick();
            ui_.RunPending();
            UploadLayers(false, -1);
            orch_->UploadTick();
            // Layer 0 is settled once it has frames and every one is dSafe or has a non-negative
            // loading value while not downloading; an empty frame list never counts as settled, so
            // a load that yields no frames ends in the timeout.
            bool settled = !GribFills[0].frames.empty();
            for (const TGribFrame& f : GribFills[0].frames)
                if (!(f.dSafe || (f.loading >= 0 && !f.downloading))) settled = false;
            // The orchestrator must also be idle before the frames are checked.
            if (settled && !orch_->Busy()) break;
            if (std::chrono::steady_clock::now() > deadline) return Fail(why, "loading timed out");
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        // One last upload after the loop, so frames that settled in its final pass are uploaded
        // too.
        UploadLayers(false, -1);
        const auto& frames = GribFills[0].frames;
        const std::string source = c.model.empty() ? "the file" : c.model + " run";
        // Every chosen hour must have produced exactly one frame; frame i is then taken to be
        // chosen[i].
        if (frames.size() != chosen.size()) return Fail(why, source + " gave " + std::to_string(frames.size()) + " of " + std::to_string(chosen.size()) + " hours");
        for (size_t i = 0; i < frames.size(); ++i) {
            if (!frames[i].dSafe) {
                // The frame's own error comes first, and the layer's status text is used when it
                // is empty; the hour is printed as F and three digits, e.g. hour 6 gives "F006".
                std::string reason = orch_->FrameError(0, int(i));
                if (reason.empty()) reason = GribFills[0].status.text;
                char hour[24];
                std::snprintf(hour, sizeof hour, "F%03d", chosen[i].hr);
                return Fail(why, std::string("frame ") + hour + " failed: " + reason);
            }
            // hourOf ends up in frame order, which WriteFrames uses for loop positions and file
            // names.
            hourOf->push_back(chosen[i].hr);
        }
        return true;
    }

    static bool Fail(std::string* why, const std::string& reason) {
        if (why) *why = reason;
        return false;
    }

    ManualDispatcher ui_;
    std::unique_ptr<DownloadEngine> engine_;  // catalogue models: listings, inventories, frames
    std::unique_ptr<TLoadOrchestrator> orch_;
};

// Draws each loaded hour and writes the pictures or the video; 0 or 1 with the reason.
int WriteFrames(Renderer& r, TAnimation& anim, const TRenderCommand& c, const std::vector<int>& hourOf,
                std::string* err) {
    // hourOf is non-empty here because LoadFrames requires one frame for each chosen hour and at
    // least one hour was chosen; the loop spans frames 0 to n-1 and is paused.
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
        // An unset --quality (-1) falls back to Settings.CaptureQuality, clamped to the 1–31 range
        // that the parser enforces.
        rec.quality = c.quality > 0 ? c.quality : std::clamp<int>(Settings.CaptureQuality, 1, 31);
        rec.frameMs = c.frameMs;
        rec.picture = o;
        return RecordLoop(r, anim, rec, err) ? 0 : 1;
    }
    for (int k = 0; k < n; ++k) {
        // The loop is stepped onto frame k before the stamp is taken, so the stamp describes the
        // layers as drawn for that hour.
        anim.ShowLoopPosition(k, 0);
        const TImageStamp stamp = StampOfDrawnLayers();
        // o.stamp points at this iteration's local stamp and is reassigned before each render.
        o.stamp = &stamp;
        const std::string path = NumberedFileName(c.out, hourOf[size_t(k)]);
        // The numbered name is empty only for a single-hour command given a plain name, which is
        // then written as it stands.
        TImageExportResult res = RenderImageToFile(r, path.empty() ? c.out : path, c.width, c.height, o);
        // The first failing hour stops the series; files already written are left in place.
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
    // 2 is returned only for argument errors; every later failure returns 1 with the reason in
    // *err when err is given.
    if (!ParseRenderCommand(args, &c, err)) return 2;
    const bool data = !c.file.empty() || !c.model.empty();
    // A missing --file is reported before any graphics device is created.
    if (!c.file.empty() && !FileExists(c.file)) {
        if (err) *err = "no such file: " + c.file;
        return 1;
    }
    OffscreenSurface surface(c.width, c.height);
    std::string why;
    if (!surface.Create(&why)) {
        if (err) *err = why;
        return 1;
    }
    // The session, the palettes and their services exist only for data commands; a bare map render
    // needs none of them.
    std::unique_ptr<TCommandSession> session;
    if (data) {
        session = std::make_unique<TCommandSession>();
        InitBuiltInPalette();
        LoadPalettes();
        InstallPaletteServices();
    }
    // rc stays 1 unless a render and its write both succeed.
    int rc = 1;
    {
        // The renderer, its hooks and the animation live in this inner block, so they are gone
        // before the upload services and the session are torn down below.
        Renderer r;
        r.Globe3D = c.globe;
        r.options.drawStars = c.stars;
        r.options.backgroundColor = c.background;
        if (data) {
            InstallDataLayers(r);
            InstallOverlays(r);
        }
        // The caller's setup runs after the data layers and overlays are installed and before the
        // animation and InitRenderer.
        if (setup) setup(r);
        TAnimation anim(r);
        if (data) anim.Install();
        if (r.InitRenderer(&surface)) {
            // The camera starts from the renderer's map camera, with position and rotations set
            // from --lon and --lat; without --zpos the initial camera's distance is used, clamped
            // the same way as a given one.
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
            // Without data, the scene is drawn once and the back buffer saved directly, with no
            // animation or session.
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
            // A failure from either branch lands in why and is copied out here.
            if (rc != 0 && err) *err = why;
        } else if (err) {
            *err = "no graphics device";
        }
        GribServices().setAnimationRange = nullptr;  // the loop goes with this block
        r.Shutdown();
    }
    // The upload step's device went with the renderer.
    if (data) UploadServices() = TUploadServices{};
    // The session is destroyed last, so its destructor restores the dispatcher and layers after
    // everything that used them is gone.
    session.reset();
    return rc;
}

}  // namespace nimbrel

#include "workflow/catalogue.h"

#include "workflow/modelhours.h"

#include "common/files.h"
#include "common/strings.h"

namespace nimbrel {

namespace {

bool Contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

// The part of tmpl before the last "/" that precedes position pos; npos when there is none.
size_t LastSlashBefore(std::string_view tmpl, size_t pos) {
    if (pos == std::string_view::npos || pos == 0) return std::string_view::npos;
    return tmpl.rfind('/', pos - 1);
}

std::string DirectoryBefore(std::string_view root, std::string_view tmpl, size_t tokenPos) {
    const size_t slash = LastSlashBefore(tmpl, tokenPos);
    if (slash == std::string_view::npos) return std::string(root);
    return std::string(root) + std::string(tmpl.substr(0, slash)) + "/";
}

}  // namespace

// ---- Catalogue tree ----------------------------------------------------------------------------

void TModelCatalogue::Parse(std::string_view text) {
    nodes_.clear();
    lines_.clear();
    std::vector<int> open;  // open[d] = last node at depth d
    const std::vector<std::string> lines = SplitLines(text);
    for (size_t li = 0; li < lines.size(); ++li) {
        const std::string& raw = lines[li];
        size_t depth = 0;
        while (depth < raw.size() && (raw[depth] == '\t' || raw[depth] == ' ')) ++depth;
        std::string body = TrimRight(std::string_view(raw).substr(depth));
        lines_.push_back(body);
        if (body.empty() || body[0] == '#') continue;

        TCatalogueNode n;
        n.line = body;
        n.lineIndex = static_cast<int>(li);
        n.text = Trim(Explode("|", body)[0]);
        // A line may sit at most one level below the previous node.
        if (depth > open.size()) depth = open.size();
        n.depth = static_cast<int>(depth);
        n.parent = depth == 0 ? -1 : open[depth - 1];
        const int index = static_cast<int>(nodes_.size());
        if (n.parent >= 0) nodes_[static_cast<size_t>(n.parent)].children.push_back(index);
        nodes_.push_back(std::move(n));
        open.resize(depth);
        open.push_back(index);
    }
}

bool TModelCatalogue::Load(const std::string& path) {
    std::string text;
    if (!ReadFileText(path, text)) {
        Parse("");
        return false;
    }
    Parse(text);
    return true;
}

std::vector<int> TModelCatalogue::Categories() const {
    std::vector<int> out;
    for (int i = 0; i < Count(); ++i)
        if (nodes_[static_cast<size_t>(i)].depth == 0) out.push_back(i);
    return out;
}

std::string TModelCatalogue::LineOf(int lineIndex) const {
    if (lineIndex < 0 || static_cast<size_t>(lineIndex) >= lines_.size()) return {};
    return lines_[static_cast<size_t>(lineIndex)];
}

std::string TModelCatalogue::TemplateOf(int node) const {
    if (node < 0 || node >= Count()) return {};
    const TExplodeArray fields = Explode("|", LineOf(Node(node).lineIndex));
    return fields.size() > 1 ? Trim(fields[1]) : std::string();
}

int TModelCatalogue::CategoryOf(int node) const {
    if (node < 0 || node >= Count()) return -1;
    while (Node(node).parent >= 0) node = Node(node).parent;
    return node;
}

std::string TModelCatalogue::ParentText(int node) const {
    if (node < 0 || node >= Count() || Node(node).parent < 0) return {};
    return Node(Node(node).parent).text;
}

std::vector<int> TModelCatalogue::Subtree(int node) const {
    std::vector<int> out;
    if (node < 0 || node >= Count()) return out;
    for (int c : Node(node).children) {
        out.push_back(c);
        const std::vector<int> below = Subtree(c);
        out.insert(out.end(), below.begin(), below.end());
    }
    return out;
}

int TModelCatalogue::DefaultModelOf(int category) const {
    if (category < 0 || category >= Count() || Node(category).children.empty()) return -1;
    const int first = Node(category).children.front();
    return Node(first).children.empty() ? first : Node(first).children.front();
}

int TModelCatalogue::Find(std::string_view text) const {
    for (int i = 0; i < Count(); ++i)
        if (nodes_[static_cast<size_t>(i)].text == text) return i;
    return -1;
}

int TModelCatalogue::Find(std::string_view category, std::string_view text) const {
    for (int c : Categories()) {
        if (Node(c).text != category) continue;
        for (int n : Subtree(c))
            if (Node(n).text == text) return n;
    }
    return -1;
}

std::string CatalogueFilePath(const std::string& programDir) {
    return IncludeTrailingSlash(programDir) + "catalogue/models.txt";
}

// ---- Template derivations ----------------------------------------------------------------------

size_t FindSeparateRunHour(std::string_view tmpl) {
    size_t pos = tmpl.find(kTokRunHour);
    while (pos != std::string_view::npos) {
        const size_t lead = kTokRunTimeHour.size() - kTokRunHour.size();
        const bool tail = pos >= lead && tmpl.substr(pos - lead, kTokRunTimeHour.size()) == kTokRunTimeHour;
        if (!tail) return pos;
        pos = tmpl.find(kTokRunHour, pos + 1);
    }
    return std::string_view::npos;
}

bool HasSeparateRunHour(std::string_view tmpl) { return FindSeparateRunHour(tmpl) != std::string_view::npos; }
bool HasRunTimeHour(std::string_view tmpl) { return Contains(tmpl, kTokRunTimeHour); }
bool HasForecastHourToken(std::string_view tmpl) { return Contains(tmpl, kTokForecastHour); }

std::string RunPrefix(std::string_view tmpl) {
    const size_t pos = tmpl.find(kTokRunTime);
    if (pos == std::string_view::npos) return {};
    const size_t slash = LastSlashBefore(tmpl, pos);
    const size_t from = slash == std::string_view::npos ? 0 : slash + 1;
    return std::string(tmpl.substr(from, pos - from));
}

std::string RunDirectoryUrl(std::string_view root, std::string_view tmpl) {
    return DirectoryBefore(root, tmpl, tmpl.find(kTokRunTime));
}

std::string ReplaceRunTokens(std::string_view text, std::string_view runString, std::string_view runHour) {
    std::string s = ReplaceAll(text, kTokRunTimeHour, runString);
    s = ReplaceAll(s, kTokRunTime, runString);
    return ReplaceAll(s, kTokRunHour, runHour);
}

std::string RunHourDirectoryUrl(std::string_view root, std::string_view tmpl, std::string_view runString) {
    // Run folders naming date and hour together ("navgem") list their hours in the folder above.
    size_t pos = FindSeparateRunHour(tmpl);
    if (pos == std::string_view::npos) pos = tmpl.find(kTokRunHour);
    return ReplaceAll(DirectoryBefore(root, tmpl, pos), kTokRunTime, runString);
}

std::string ForecastDirectoryPart(std::string_view tmpl) {
    size_t pos = tmpl.find(kTokForecastHour);
    if (pos == std::string_view::npos) pos = tmpl.size();  // a whole-run file: its directory
    const size_t slash = LastSlashBefore(tmpl, pos);
    return slash == std::string_view::npos ? std::string() : std::string(tmpl.substr(0, slash));
}

std::string ForecastDirectoryUrl(std::string_view root, std::string_view tmpl, std::string_view runString,
                                 std::string_view runHour) {
    const std::string part = ForecastDirectoryPart(tmpl);
    const std::string dir = part.empty() ? std::string(root) : std::string(root) + part + "/";
    return ReplaceRunTokens(dir, runString, runHour);
}

std::string LastPathComponent(std::string_view tmpl) {
    const size_t slash = tmpl.rfind('/');
    return std::string(slash == std::string_view::npos ? tmpl : tmpl.substr(slash + 1));
}

std::string WholeRunKey(std::string_view tmpl) {
    std::string key(kNoWholeRunKey);
    // The real-time mesoscale analysis, and the unrestricted one published the same way: one
    // analysis file per run hour, fetched whole. The key names the region's run folders.
    for (const std::string family : {"rtma", "urma"}) {
        if (!Contains(tmpl, family)) continue;
        key = family;
        if (Contains(tmpl, family + "2p5")) {
            key = family + "2p5";
        } else {
            for (const char* region : {"ak", "gu", "hi", "pr"}) {
                if (Contains(tmpl, region + family + ".")) {
                    key = region + family;
                    break;
                }
            }
        }
        break;
    }
    // Air quality: one file per run holds every forecast hour ("...1hro3..." in the older naming,
    // "..._1hr_o3...", "..._8hr_o3..." and "...hr_pm25..." in the current one).
    if (Contains(tmpl, "hro3") || Contains(tmpl, "hr_o3") || Contains(tmpl, "hr_pm25")) key = "aqm";
    if (Contains(tmpl, "cdas")) key = "cdas2";
    return key;
}

bool IsWholeRunTemplate(std::string_view tmpl) { return !tmpl.empty() && Contains(tmpl, WholeRunKey(tmpl)); }

bool ModelFollowsLoadedFrame(std::string_view forecastListingUrl, std::string_view tmpl) {
    return FileHasNoInventory(forecastListingUrl) || IsWholeRunTemplate(tmpl);
}

bool ModelGridChangesWithHour(std::string_view category) { return category == "GFS"; }

std::string WholeRunFileUrl(std::string_view root, std::string_view tmpl, std::string_view runEntry,
                            std::string_view runHour) {
    const std::string key = WholeRunKey(tmpl);
    std::string s = ReplaceAll(tmpl, key + "." + std::string(kTokRunTime), runEntry);
    s = ReplaceAll(s, kTokRunHour, runHour);
    return std::string(root) + s;
}

// ---- Model step ----------------------------------------------------------------------------------

bool ModelPageNextEnabled(const TModelCatalogue& c, int category, int model) {
    if (category < 0 || category >= c.Count()) return false;
    if (c.Node(category).children.empty()) return true;
    return model >= 0 && model < c.Count() && c.Node(model).children.empty();
}

bool IsStormSurgeGrid(std::string_view category, std::string_view model) {
    return (category == kCategoryGFS && Contains(model, kModelAlaska)) || Contains(model, kModelContinental);
}

TModelStepPlan PlanModelStep(const TModelSelection& sel, std::string_view ftpRoot, std::string_view mirrorRunListing) {
    TModelStepPlan p;
    p.wholeRunKey = WholeRunKey(sel.tmpl);
    p.hrrrMirror = sel.category == kCategoryHRRRMirror;
    p.showDownloadRun = (!sel.tmpl.empty() && Contains(sel.tmpl, p.wholeRunKey)) || Contains(sel.parentText, kNodeSurge);
    p.runHourList = !HasRunTimeHour(sel.tmpl) || Contains(sel.tmpl, "navgem");
    p.runPrefix = RunPrefix(sel.tmpl);
    if (!sel.tmpl.empty()) {
        p.listingUrl = p.hrrrMirror ? std::string(mirrorRunListing) : RunDirectoryUrl(ftpRoot, sel.tmpl);
        p.noRefresh = false;
        p.storeRunDirectory = true;
    } else if (sel.category == kCategoryGFS) {
        p.listingUrl = std::string(ftpRoot) +
                       (Contains(sel.parentText, kNodeEnsembles) ? "data/nccf/com/gens/prod/" : "data/nccf/com/gfs/prod/");
        p.noRefresh = true;
        p.storeRunDirectory = true;
    }
    return p;
}

}  // namespace nimbrel

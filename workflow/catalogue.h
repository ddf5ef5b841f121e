#pragma once
// The model catalogue: a tree of categories, groups and models read from a plain text table,
// and the URL template language every catalogue model is described by.
//
// Catalogue line: display text, "|", URL template; further "|"-fields are ignored. Leading
// tabs or blanks give the depth (one per level). Lines empty after trimming and lines whose
// first non-blank character is "#" (comments of the shipped file) produce no node.
//
// Template tokens, all upper case and replaced textually; a template is a path relative to a
// server root (the FTP product server's "/pub/" folder, or the HRRR mirror host):
//   MODELRUNTIME           the run string (the run entry without the run prefix)
//   MODELHOUR              the run hour (two digits as listed)
//   MODELRUNTIMEMODELHOUR  a run string naming date and hour together
//   FRAMEFORECASTHOUR      the forecast hour as written in the file names of the run
#include <string>
#include <string_view>
#include <vector>

namespace nimbrel {

inline constexpr std::string_view kTokRunTime = "MODELRUNTIME";
inline constexpr std::string_view kTokRunHour = "MODELHOUR";
inline constexpr std::string_view kTokRunTimeHour = "MODELRUNTIMEMODELHOUR";
inline constexpr std::string_view kTokForecastHour = "FRAMEFORECASTHOUR";
// Whole-run key of templates that have none: a text no template contains.
inline constexpr std::string_view kNoWholeRunKey = "$$##**AABB33";

// Tested category and node texts.
inline constexpr std::string_view kCategoryGFS = "GFS";
inline constexpr std::string_view kCategoryHRRRMirror = "HRRR (Experimental)";
inline constexpr std::string_view kNodeEnsembles = "Ensembles";
inline constexpr std::string_view kNodeSurge = "Surge";
inline constexpr std::string_view kModelAlaska = "Alaska";
inline constexpr std::string_view kModelContinental = "Continental";
inline constexpr std::string_view kModelHalfDegree = "0.5 Deg";

struct TCatalogueNode {
    std::string text;      // display text (the line up to its first "|", trimmed)
    std::string line;      // the whole catalogue line without its indentation
    int lineIndex = -1;    // number of the line in the catalogue text, from 0 (the tree's image index)
    int depth = 0;         // 0 = category
    int parent = -1;       // index of the parent node, -1 for categories
    std::vector<int> children;
};

class TModelCatalogue {
public:
    // Builds the tree from catalogue text (LF or CR LF lines). A line deeper than one level
    // below its predecessor hangs under the deepest open node, as a tree view would place it.
    void Parse(std::string_view text);
    // Reads and parses a catalogue file; false when it cannot be read (the tree is then empty).
    bool Load(const std::string& path);

    const std::vector<TCatalogueNode>& Nodes() const { return nodes_; }
    const TCatalogueNode& Node(int i) const { return nodes_.at(static_cast<size_t>(i)); }
    int Count() const { return static_cast<int>(nodes_.size()); }
    // Indices of the depth-0 nodes in order.
    std::vector<int> Categories() const;
    // The catalogue line of a node's image index (empty for an unknown number).
    std::string LineOf(int lineIndex) const;
    // Field 1 of the node's catalogue line, trimmed; empty when the line has no template.
    std::string TemplateOf(int node) const;
    // The node's category (its depth-0 ancestor, itself for a category).
    int CategoryOf(int node) const;
    // Text of the parent node; empty for categories.
    std::string ParentText(int node) const;
    // Every node of the subtree below node (depth first, in order), without node itself.
    std::vector<int> Subtree(int node) const;
    // The model selected when a category is chosen: the first child's first child, or the
    // first child when it has none; -1 for a category without children.
    int DefaultModelOf(int category) const;
    // First node with exactly this display text, or -1.
    int Find(std::string_view text) const;
    // First node with this display text below the category with text category, or -1.
    int Find(std::string_view category, std::string_view text) const;

private:
    std::vector<TCatalogueNode> nodes_;
    std::vector<std::string> lines_;  // catalogue lines by line number, indentation removed
};

// The shipped catalogue file below the program folder.
std::string CatalogueFilePath(const std::string& programDir);

// ---- Template derivations -------------------------------------------------------------------

// Position of the run-hour token that stands alone (not the tail of MODELRUNTIMEMODELHOUR),
// or npos.
size_t FindSeparateRunHour(std::string_view tmpl);
bool HasSeparateRunHour(std::string_view tmpl);
bool HasRunTimeHour(std::string_view tmpl);
bool HasForecastHourToken(std::string_view tmpl);

// The text between the last "/" before MODELRUNTIME and MODELRUNTIME ("mdl." in
// data/x/prod/mdl.MODELRUNTIME/...). Empty when the token is missing.
std::string RunPrefix(std::string_view tmpl);
// root + the part of tmpl before the last "/" that precedes MODELRUNTIME + "/".
std::string RunDirectoryUrl(std::string_view root, std::string_view tmpl);
// root + the part before the last "/" that precedes the separate MODELHOUR (else the first
// MODELHOUR) + "/", with MODELRUNTIME replaced by runString.
std::string RunHourDirectoryUrl(std::string_view root, std::string_view tmpl, std::string_view runString);
// root + the part before the last "/" that precedes FRAMEFORECASTHOUR + "/", with the run
// tokens replaced (MODELRUNTIMEMODELHOUR and MODELRUNTIME by runString, MODELHOUR by runHour).
std::string ForecastDirectoryUrl(std::string_view root, std::string_view tmpl, std::string_view runString,
                                 std::string_view runHour);
// The template part before the forecast-hour token's directory, i.e. the forecast-file
// directory part of the template (tokens unreplaced, no trailing "/"). Empty when no "/".
std::string ForecastDirectoryPart(std::string_view tmpl);
// The template's last path component (after its last "/").
std::string LastPathComponent(std::string_view tmpl);
// Replaces the run tokens: MODELRUNTIMEMODELHOUR first, then MODELRUNTIME, then MODELHOUR.
std::string ReplaceRunTokens(std::string_view text, std::string_view runString, std::string_view runHour);

// Whole-run key: "rtma" (refined to "rtma2p5", "akrtma", "gurtma", "hirtma", "prrtma"),
// overridden by "aqm" for templates containing "hro3" and "cdas2" for "cdas"; else kNoWholeRunKey.
std::string WholeRunKey(std::string_view tmpl);
bool IsWholeRunTemplate(std::string_view tmpl);
// A loaded frame of this model becomes the animation's current frame: its hour files come
// without an inventory (forecast-hour listing URL), or one whole-run file holds every hour.
bool ModelFollowsLoadedFrame(std::string_view forecastListingUrl, std::string_view tmpl);
// The model's grids may change from one forecast hour to the next (GFS): the metadata of every
// frame is read, not only the first frame's.
bool ModelGridChangesWithHour(std::string_view category);
// URL of a whole-run file of a key model: root + tmpl with key + ".MODELRUNTIME" replaced by the
// run entry and MODELHOUR by the run hour (for "aqm" models the text "aqm.MODELRUNTIME").
std::string WholeRunFileUrl(std::string_view root, std::string_view tmpl, std::string_view runEntry,
                            std::string_view runHour);

// What the model step decides from the selection (pure part of the model step).
struct TModelSelection {
    std::string category;      // category text
    std::string model;         // model display text
    std::string parentText;    // text of the model's parent node ("" for a category)
    std::string tmpl;          // URL template, empty when the line has none
};

struct TModelStepPlan {
    std::string wholeRunKey;
    bool hrrrMirror = false;        // category "HRRR (Experimental)"
    bool showDownloadRun = false;   // "Download run to proceed"
    bool runHourList = false;       // label "Model Run     Date           Hr", run-hour list visible
    std::string runPrefix;
    std::string listingUrl;         // run listing to request; empty: nothing is requested
    bool noRefresh = false;         // keep a cached listing however old
    bool storeRunDirectory = false; // the listing URL is the run directory URL of the selection
};
inline constexpr std::string_view kRunLabelWithHour = "Model Run     Date           Hr";
inline constexpr std::string_view kRunLabelPlain = "Model Run";

// Roots: ftpRoot ends with "/pub/"; mirrorRunListing is the mirror's run listing URL
// (host + "/data/hrrr/").
TModelStepPlan PlanModelStep(const TModelSelection& sel, std::string_view ftpRoot, std::string_view mirrorRunListing);

// "NEXT>" of the model page: a category is selected and either the selected model has no
// children or the category has no subtree.
bool ModelPageNextEnabled(const TModelCatalogue& c, int category, int model);

// Storm-surge grids: the "GFS" category with "Alaska" in the model text, or "Continental" in it.
bool IsStormSurgeGrid(std::string_view category, std::string_view model);

}  // namespace nimbrel

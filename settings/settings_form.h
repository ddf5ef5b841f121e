#pragma once
// What the "Program settings" window shows of the settings record, without widgets: one
// binding per field with a control (kSettingsBindings), the control values of a record, and
// Apply, which stores control values back by each control's rule:
//   - sizes capped ("Default display screen size:" 1920 x 1080), spins kept in their range;
//   - integer edits store only a whole number, anything else leaves the field as it was;
//   - texts cut to their field's capacity;
//   - colours are chosen without alpha; a colour chosen anew is stored with the binding's
//     alpha (255; 190 for the city label border), an unchanged one keeps its own;
//   - "Output display monitor:" 255 for "Default", else the "Monitor #:" number - 1.
// Fields without a control here are listed in SettingsFieldsEditedElsewhere() and pass Apply
// unchanged.
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "settings/settings.h"

namespace nimbrel {

enum class TBindKind {
    Check,     // a check box (or a two-way slider): number 0 / 1
    Choice,    // a list or a group of radio buttons: number = index into items
    Spin,      // a spin box or track bar in [lo, hi]; cap (when > 0) limits what Apply stores
    IntEdit,   // a text edit that must hold an integer: text
    Text,      // a text edit: text, cut to lo characters
    Color,     // a colour button: number = 0xRRGGBB; stored with alpha lo
    Monitor,   // "Default" (number 0) or "Monitor #:" number (1 …)
};

struct TSettingsBinding {
    const char* field;    // as in SettingsFields()
    TBindKind kind;
    const char* tab;      // the window's page
    const char* group;    // the box on that page
    const char* caption;
    int64_t lo = 0, hi = 0;  // Spin range; Text capacity (lo); Color alpha (lo)
    int64_t cap = 0;         // Spin: the largest value Apply stores (0: hi)
    std::vector<const char*> items;  // Choice entries
    // The field as a number or a text (by kind).
    std::function<int64_t(const TSettingsRec&)> getNumber;
    std::function<void(TSettingsRec&, int64_t)> setNumber;
    std::function<std::string(const TSettingsRec&)> getText;
    std::function<void(TSettingsRec&, const std::string&)> setText;
};

// Every field with a control in the window, in page order.
extern const std::vector<TSettingsBinding> kSettingsBindings;
// Fields changed by other windows and panels (or only by code).
const std::vector<std::string>& SettingsFieldsEditedElsewhere();
const TSettingsBinding* FindSettingsBinding(const std::string& field);

// The value of one control.
struct TControlValue {
    int64_t number = 0;
    std::string text;
    bool operator==(const TControlValue&) const = default;
};
using TSettingsForm = std::map<std::string, TControlValue>;  // by field name

// The controls as the record gives them ("Showing").
TSettingsForm ShowSettingsValues(const TSettingsRec& s);

// Whether an integer edit holds a whole number that fits its field (the edit turns red when not).
bool IsIntegerText(const std::string& text, int64_t* value = nullptr);

// What Apply changed that needs more than the record.
struct TApplyMarks {
    bool geoLayers = false;   // a built-in or on-demand layer box, the stencils, "Resolution adjust:"
    bool cityLabels = false;  // a city label control or a numeric edit
};
// Stores every control into the record by its rule; controls missing from form are skipped.
TApplyMarks ApplySettingsValues(const TSettingsForm& form, TSettingsRec& s);

// The steps after the record is stored, filled in by the main window (unset steps are skipped).
struct TSettingsApplyHooks {
    std::function<void()> probeAndMarkers;     // 1 "Rollover Probe", "Extrema Markers"
    std::function<void()> captureSizeLabel;    // 2
    std::function<void()> fonts;               // 3 timestamp and city label fonts
    std::function<void()> forgetLocalTime;     // 4
    std::function<void()> rebuildGeoTiles;     // 5 when the layer mark is set
    std::function<void()> labelsDirty;         // 6 when the label mark is set
    std::function<void()> lineSmoothing;       // 7
    std::function<void()> logoAndBackground;   // 8
    std::function<bool()> save;                // 9 (default: SaveSettings of the default file)
};
// Steps 1 to 9 after the record has been stored with marks.
void RunApplySteps(const TApplyMarks& marks, const TSettingsApplyHooks& hooks);

}  // namespace nimbrel

// The settings window's bindings without a window: every field is bound or edited elsewhere,
// untouched controls give back the same image, and each control changed alters only its field
// by its rule.
#include <gtest/gtest.h>

#include <cstring>
#include <set>

#include "settings/settings.h"
#include "settings/settings_form.h"

using namespace nimbrel;

namespace {

// A record whose every bound field differs from its default and obeys its control's rule.
TSettingsRec NonDefaultBoundRecord() {
    // Starts from the defaults and gives each bound field a value its control can show, different
    // from the current one, so a field lost between form and record shows up as a byte difference.
    TSettingsRec s;
    for (const auto& b : kSettingsBindings) {
        switch (b.kind) {
        // Check flips the boolean.
        case TBindKind::Check: b.setNumber(s, !b.getNumber(s)); break;
        // Choice takes hi, or lo when the field already holds hi.
        case TBindKind::Choice: b.setNumber(s, b.getNumber(s) == b.hi ? b.lo : b.hi); break;
        case TBindKind::Spin: {
            // Spin tops out at cap when cap is positive, else at hi; with cap 0, hi 100 and a
            // stored 100 the field becomes 99, otherwise it becomes 100.
            const int64_t top = b.cap > 0 ? b.cap : b.hi;
            b.setNumber(s, b.getNumber(s) == top ? top - 1 : top);
            break;
        }
        // IntEdit adds 7 to whatever is stored.
        case TBindKind::IntEdit: b.setNumber(s, b.getNumber(s) + 7); break;
        // Text uses lo as a length here and fills that many 'q' characters.
        case TBindKind::Text: b.setText(s, std::string(size_t(b.lo), 'q')); break;
        // Color puts lo in the top byte above the fixed low 24 bits 0x123456.
        case TBindKind::Color: b.setNumber(s, int64_t(uint32_t(b.lo) << 24 | 0x123456)); break;
        // Monitor stores 3; the form shows stored monitor numbers one higher, as ApplyRules shows
        // with stored 1 shown as 2.
        case TBindKind::Monitor: b.setNumber(s, 3); break;
        }
    }
    // Fields of other windows take non-default values too: Apply must pass them unchanged.
    s.LoopCapturePasses = 3;
    s.RolloverProbe = false;
    s.ExtremaMarkers = false;
    s.FillOpacity = 100;
    s.OverlayOpacity = 90;
    s.VectorDefaultColor = {1, 2, 3};
    s.DefaultView.X = 10;
    s.DefaultView.ZPos = 170.125;
    s.TileBrightness = 0.25f;
    s.TileContrast = -0.5f;
    s.TileSaturation = 0.75f;
    s.TileHue = 12.5f;
    s.VectorCustomPalette = true;
    s.VectorPaletteName = "MINE";
    s.CurrentPlacefileRadar = "KTLX";
    s.PlacefileUserAgent = "agent";
    s.UsePlacefileThresholds = true;
    s.AutoLoadPlacefiles = true;
    s.FrameTime = 500;
    return s;
}

// The fields whose bytes differ between two images.
std::set<std::string> ChangedFields(const TSettingsRec& a, const TSettingsRec& b) {
    // Serializes both records and compares each field's byte range as SettingsFields places it;
    // bytes outside every field are never compared, and the result holds field names, not values.
    const SettingsImage ia = SettingsToImage(a), ib = SettingsToImage(b);
    std::set<std::string> out;
    for (const auto& f : SettingsFields())
        if (std::memcmp(ia.data() + f.offset, ib.data() + f.offset, f.size) != 0) out.insert(f.name);
    return out;
}

}  // namespace

// Each binding must name a distinct field and carry a non-empty tab label; every known field must
// then be bound or listed as edited elsewhere, exactly one of the two, and neither list may name a
// field SettingsFields lacks.
TEST(SettingsBindings, EveryFieldIsBoundOrEditedElsewhereNeverBoth) {
    std::set<std::string> bound, elsewhere(SettingsFieldsEditedElsewhere().begin(), SettingsFieldsEditedElsewhere().end());
    for (const auto& b : kSettingsBindings) {
        // insert gives false in second when the name is already present, which marks a second
        // binding of one field.
        EXPECT_TRUE(bound.insert(b.field).second) << "bound twice: " << b.field;
        EXPECT_TRUE(b.tab && *b.tab) << b.field;
    }
    std::set<std::string> known;
    for (const auto& f : SettingsFields()) {
        known.insert(f.name);
        const bool isBound = bound.count(f.name) > 0, isElsewhere = elsewhere.count(f.name) > 0;
        // Inequality of the two flags is an exclusive or: both true or both false fails, and the
        // message says which.
        EXPECT_TRUE(isBound != isElsewhere) << f.name << (isBound ? " is bound and listed elsewhere"
                                                                  : " has no control and is not listed elsewhere");
    }
    for (const auto& b : bound) EXPECT_TRUE(known.count(b)) << "binding of an unknown field " << b;
    for (const auto& e : elsewhere) EXPECT_TRUE(known.count(e)) << "unknown field listed " << e;
}

TEST(SettingsBindings, UntouchedControlsGiveTheSameImage) {
    // Show then Apply with no edits must reproduce the record byte for byte, for the defaults and
    // for the record with every bound field changed, and must raise neither rebuild mark.
    for (const TSettingsRec& s : {TSettingsRec{}, NonDefaultBoundRecord()}) {
        TSettingsRec applied = s;
        const TApplyMarks marks = ApplySettingsValues(ShowSettingsValues(s), applied);
        EXPECT_EQ(SettingsToImage(applied), SettingsToImage(s));
        EXPECT_FALSE(marks.geoLayers);
        EXPECT_FALSE(marks.cityLabels);
    }
    // The non-default record really differs in every bound field.
    const auto changed = ChangedFields(TSettingsRec{}, NonDefaultBoundRecord());
    // Without this the round trip above could pass only because both records share a value in some
    // field.
    for (const auto& b : kSettingsBindings) EXPECT_TRUE(changed.count(b.field)) << b.field;
}

TEST(SettingsBindings, EachControlChangedAltersOnlyItsField) {
    const TSettingsRec base = NonDefaultBoundRecord();
    for (const auto& b : kSettingsBindings) {
        SCOPED_TRACE(b.field);
        TSettingsForm form = ShowSettingsValues(base);
        TControlValue& v = form[b.field];
        // Each control gets a value other than the shown one: Choice and Spin go to lo, or to lo +
        // 1 when lo is shown.
        switch (b.kind) {
        case TBindKind::Check: v.number = !v.number; break;
        case TBindKind::Choice: v.number = v.number == b.lo ? b.lo + 1 : b.lo; break;
        case TBindKind::Spin: v.number = v.number == b.lo ? b.lo + 1 : b.lo; break;
        case TBindKind::IntEdit: v.text = "42"; break;
        case TBindKind::Text: v.text = "x"; break;
        case TBindKind::Color: v.number = 0xFF0000; break;
        case TBindKind::Monitor: v.number = 0; break;
        }
        TSettingsRec applied = base;
        ApplySettingsValues(form, applied);
        // Exactly this binding's field must differ: a control that also wrote a neighbour, or
        // wrote nothing, fails here.
        EXPECT_EQ(ChangedFields(base, applied), std::set<std::string>{b.field});
    }
}

// One control edit and its expected stored result; a non-null storedText selects a text
// comparison, a null one leaves storedNumber to be compared.
struct RuleCase {
    const char* field;
    TControlValue control;
    int64_t storedNumber;     // for numeric fields
    const char* storedText;   // for text fields (nullptr: numeric)
};

TEST(SettingsBindings, ApplyRules) {
    // Each case edits one control on a default record. DisplayWidth 2560 is stored as 1920 while
    // 1024 stays; OutputMonitor shown 2 is stored 1, shown 0 stored 255; the border colour given
    // new RGB gets alpha 190, its unchanged RGB keeps alpha 255; population text that is not a
    // 32-bit integer keeps 100; TimezoneOffset 40 becomes 12; texts are cut to one less than their
    // field's byte size, 7 and 8 characters.
    const std::vector<RuleCase> cases = {
        {"DisplayWidth", {2560, ""}, 1920, nullptr},
        {"DisplayHeight", {1200, ""}, 1080, nullptr},
        {"DisplayWidth", {1024, ""}, 1024, nullptr},
        {"OutputMonitor", {2, ""}, 1, nullptr},
        {"OutputMonitor", {0, ""}, 255, nullptr},
        {"CityLabelBorderColor", {0xFF0000, ""}, int64_t(MakeD3DColor(190, 255, 0, 0)), nullptr},
        {"CityLabelBorderColor", {0x000011, ""}, int64_t(MakeD3DColor(255, 0, 0, 17)), nullptr},  // unchanged
        {"CityLabelColor", {0x00FF00, ""}, int64_t(MakeD3DColor(255, 0, 255, 0)), nullptr},
        {"MapBackgroundColor", {0x102030, ""}, int64_t(MakeD3DColor(255, 0x10, 0x20, 0x30)), nullptr},
        {"CityPopulationFilter", {0, "abc"}, 100, nullptr},
        {"CityPopulationFilter", {0, "12x"}, 100, nullptr},
        {"CityPopulationFilter", {0, ""}, 100, nullptr},
        {"CityPopulationFilter", {0, "99999999999"}, 100, nullptr},
        {"CityPopulationFilter", {0, "-25"}, -25, nullptr},
        {"TimestampOffsetX", {0, "17"}, 17, nullptr},
        {"MaxWindowWidth", {0, "wide"}, 1920, nullptr},
        {"TimezoneOffset", {40, ""}, 12, nullptr},
        {"TimezoneName", {0, "ABCDEFGHIJ"}, 0, "ABCDEFG"},
        {"VectorTextFormat", {0, "0.0000000000"}, 0, "0.000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.field) + " <- " + std::to_string(c.control.number) + " / " + c.control.text);
        const TSettingsBinding* b = FindSettingsBinding(c.field);
        ASSERT_NE(b, nullptr);
        // A fresh default record per case, so no expected value depends on an earlier case.
        TSettingsRec s;
        TSettingsForm form = ShowSettingsValues(s);
        form[c.field] = c.control;
        ApplySettingsValues(form, s);
        if (c.storedText) EXPECT_EQ(b->getText(s), c.storedText);
        else EXPECT_EQ(b->getNumber(s), c.storedNumber);
    }
    // "Monitor #:" 2 is stored as 1 and shown again as 2.
    TSettingsRec s;
    TSettingsForm form = ShowSettingsValues(s);
    // The stored 255 appears as control value 0, and 0 is stored back as 255, as the cases above
    // show.
    EXPECT_EQ(form["OutputMonitor"].number, 0) << "255 shows as Default";
    form["OutputMonitor"].number = 2;
    ApplySettingsValues(form, s);
    EXPECT_EQ(s.OutputMonitor, 1);
    EXPECT_EQ(ShowSettingsValues(s)["OutputMonitor"].number, 2);
}

// Three geographic fields set only geoLayers, two label fields only cityLabels, HideMapLegends
// neither; RunApplySteps must then call the hooks in the order 1 to 9, skipping 5 without
// geoLayers and 6 without cityLabels.
TEST(SettingsBindings, ChangeMarksAndApplySteps) {
    struct MarkCase {
        const char* field;
        TControlValue control;
        bool geo, labels;
    };
    const std::vector<MarkCase> cases = {
        {"ShowLakes", {1, ""}, true, false},
        {"OceanStencil", {1, ""}, true, false},
        {"ResolutionAdjust", {10, ""}, true, false},
        {"CityLabelSize", {30, ""}, false, true},
        {"TimestampOffsetY", {0, "5"}, false, true},
        {"HideMapLegends", {1, ""}, false, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.field);
        TSettingsRec s;
        TSettingsForm form = ShowSettingsValues(s);
        form[c.field] = c.control;
        const TApplyMarks m = ApplySettingsValues(form, s);
        EXPECT_EQ(m.geoLayers, c.geo);
        EXPECT_EQ(m.cityLabels, c.labels);
        // Each hook appends its own number, so the vector records which hooks ran and in what
        // order.
        std::vector<int> steps;
        TSettingsApplyHooks h;
        h.probeAndMarkers = [&] { steps.push_back(1); };
        h.captureSizeLabel = [&] { steps.push_back(2); };
        h.fonts = [&] { steps.push_back(3); };
        h.forgetLocalTime = [&] { steps.push_back(4); };
        h.rebuildGeoTiles = [&] { steps.push_back(5); };
        h.labelsDirty = [&] { steps.push_back(6); };
        h.lineSmoothing = [&] { steps.push_back(7); };
        h.logoAndBackground = [&] { steps.push_back(8); };
        h.save = [&] {
            steps.push_back(9);
            return true;
        };
        RunApplySteps(m, h);
        // For ShowLakes this gives 1 2 3 4 5 7 8 9; for HideMapLegends 1 2 3 4 7 8 9.
        std::vector<int> want = {1, 2, 3, 4};
        if (c.geo) want.push_back(5);
        if (c.labels) want.push_back(6);
        want.insert(want.end(), {7, 8, 9});
        EXPECT_EQ(steps, want);
    }
}

// Only an optional sign and decimal digits within 32-bit signed range pass: 2147483647 does,
// 2147483648 does not, nor do an empty or sign-only text, a leading space, a fraction or an
// exponent.
TEST(SettingsBindings, IntegerText) {
    struct Row { const char* text; bool ok; int64_t value; };
    for (const Row& r : {Row{"0", true, 0}, Row{"-12", true, -12}, Row{"+7", true, 7}, Row{"2147483647", true, 2147483647},
                         Row{"2147483648", false, 0}, Row{"-", false, 0}, Row{"1.5", false, 0}, Row{" 1", false, 0},
                         Row{"1e3", false, 0}, Row{"", false, 0}}) {
        int64_t v = 0;
        EXPECT_EQ(IsIntegerText(r.text, &v), r.ok) << r.text;
        // The parsed value is compared only on success, since failing rows carry no value to
        // compare.
        if (r.ok) EXPECT_EQ(v, r.value) << r.text;
    }
}

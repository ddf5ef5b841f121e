#include "workflow/product_list.h"

#include <cmath>

#include "common/files.h"
#include "common/numbers.h"
#include "common/records.h"
#include "workflow/forecast_time.h"

namespace nimbrel {

namespace {

// The scan entries: names and levels taken pairwise from two built-in lists.
constexpr const char* kScanNames =
    "GEOPOTENTIAL HEIGHT|GEOPOTENTIAL HEIGHT|GEOPOTENTIAL HEIGHT|GEOPOTENTIAL HEIGHT|TEMPERATURE|"
    "RELATIVE HUMIDITY|CONVECTIVE AVAILABLE POTENTIAL ENERGY|STORM RELATIVE HELICITY|TEMPERATURE|"
    "TEMPERATURE|RELATIVE HUMIDITY|RELATIVE HUMIDITY|TEMPERATURE|TEMPERATURE|RELATIVE HUMIDITY|"
    "RELATIVE HUMIDITY|RADAR REFLECTIVITY (COMPOSITE)|WIND SPEED (GUST)|"
    "MAXIMUM RADAR REFLECTIVITY (COMPOSITE)|CATEGORICAL RAIN|CATEGORICAL SNOW|CATEGORICAL ICE PELLETS|"
    "CATEGORICAL FREEZING RAIN|GEOPOTENTIAL HEIGHT|DEW POINT TEMPERATURE";
constexpr const char* kScanLevels =
    "1000 mb|500 mb|850 mb|300 mb|2 m above ground|2 m above ground|180-0 mb above ground|"
    "3000-0 m above ground|500 mb|850 mb|500 mb|850 mb|700 mb|925 mb|700 mb|925 mb|"
    "entire atmosphere (considered as a single layer)|surface|"
    "entire atmosphere (considered as a single layer)|surface|surface|surface|surface|700 mb|850 mb";

constexpr const char* kLocalLevelType200 = "local level type 200 0";

std::string Cut(std::string_view text, size_t n) { return std::string(text.substr(0, n)); }

bool IsBlank(std::string_view text) { return Trim(text).empty(); }

// A pending vector pair of one list build.
struct TUVDerivedProduct {
    int idx = 0;         // line of the U component
    bool pFlag = false;  // still unpaired
    std::string tStr;    // the pair's name
};

bool LevelMatches(const std::string& entryLevel, const std::string& productLevel) {
    return entryLevel == "*" || entryLevel == productLevel ||
           (entryLevel == kEntireAtmosphereLayer && productLevel == "entire atmosphere");
}

class ListBuilder {
public:
    ListBuilder(const ProductListOptions& o, ProductListResult& r) : opt_(o), res_(r) {
        res_.scan = MakeScanList();
    }

    void Add(const TParsedProductRec& p) {
        PairAndScan(p);
        if (!p.level.empty()) res_.products.push_back(p);
    }

    void AddDerivedTable();

private:
    bool LocalNames() const { return opt_.localMode || opt_.localInventoryModel; }

    void PairAndScan(const TParsedProductRec& p) {
        std::string test = p.name;
        if (opt_.localMode) test = Trim(test.substr(0, test.find('[')));
        const std::string upper = UpperCase(test);
        if (upper.find("U-COMPONENT") != std::string::npos) {
            TUVDerivedProduct uv;
            uv.idx = p.idx;
            uv.pFlag = true;
            if (test.find(" of ") == std::string::npos)
                uv.tStr = Trim(ReplaceAll(test, "u-component", ""));
            else
                uv.tStr = Trim(test.substr(std::min<size_t>(15, test.size())));
            uv.tStr = UpperFirst(uv.tStr);
            pending_.push_back(std::move(uv));
        } else if (upper.find("V-COMPONENT") != std::string::npos) {
            const std::string vName = UpperCase(ReplaceAll(test, "v-component", ""));
            for (TUVDerivedProduct& uv : pending_) {
                if (!uv.pFlag || vName.find(UpperCase(uv.tStr)) == std::string::npos) continue;
                uv.pFlag = false;
                Derived(0, uv.tStr, p.level, std::to_string(uv.idx) + "," + std::to_string(p.idx));
                break;
            }
        }
        for (TDerivedProductScan& s : res_.scan) {
            if (s.pFlag || !LevelMatches(s.level, p.level)) continue;
            bool nameMatch = LocalNames() ? (!upper.empty() && s.name.find(upper) != std::string::npos)
                                          : Trim(s.name) == test;
            if (!nameMatch) continue;
            s.pFlag = true;
            s.idx = p.idx;
            break;
        }
    }

    void Derived(int type, const std::string& name, const std::string& level, const std::string& indices) {
        TDerivedProduct d;
        d.level = level;
        d.name = name;
        d.pIndices = indices;
        d.dpType = static_cast<uint8_t>(type);
        res_.derived.push_back(std::move(d));
    }

    bool S(int n) const { return res_.scan[n].pFlag; }
    std::string I(int n) const { return std::to_string(res_.scan[n].idx); }
    std::string I(std::initializer_list<int> ns) const {
        std::string out;
        for (int n : ns) {
            if (!out.empty()) out += ",";
            out += I(n);
        }
        return out;
    }

    const ProductListOptions& opt_;
    ProductListResult& res_;
    std::vector<TUVDerivedProduct> pending_;
};

void ListBuilder::AddDerivedTable() {
    const std::string atm = kEntireAtmosphereLayer;
    const std::string fronto = "Frontogenesis (\u0394\u2202Theta-E approximation)";
    // The 10 m wind pair, when one was found.
    std::string wind;
    bool hasWind = false;
    for (const TDerivedProduct& d : res_.derived) {
        if (d.level == "10 m above ground" && d.name == "Wind") {
            wind = d.pIndices;
            hasWind = true;
            break;
        }
    }
    auto derived = [&](int type, const std::string& name, const std::string& level, const std::string& idx) {
        if (name.find("Frontogenesis") != std::string::npos && !opt_.showFrontogenesis) return;
        if (name.find("Temperature Gradient") != std::string::npos && !opt_.showTemperatureGradient) return;
        Derived(type, name, level, idx);
    };

    if (S(0) && S(1)) {
        derived(1, "Thickness", "1000-500mb", I({0, 1}));
        if (S(16)) derived(11, "Precip-Typed Radar Reflectivity (slow)", atm, I({0, 1, 16}));
        if (S(18)) derived(11, "Precip-Typed Radar Reflectivity (slow)", atm, I({0, 1, 18}));
    }
    if (S(19) && S(20) && S(21) && S(22)) {
        if (S(18))
            derived(12, "Precip-Typed Radar Reflectivity (slowest)", atm, I({19, 20, 21, 22, 18}));
        else if (S(16))
            derived(12, "Precip-Typed Radar Reflectivity (slowest)", atm, I({19, 20, 21, 22, 16}));
    }
    if (S(23) && S(1)) derived(1, "Thickness", "700-500mb", I({23, 1}));
    if (S(0) && S(2)) derived(1, "Thickness", "1000-850mb", I({0, 2}));
    if (S(2) && S(23)) derived(1, "Thickness", "850-700mb", I({2, 23}));
    if (S(0) && S(23)) derived(1, "Thickness", "1000-700mb", I({0, 23}));
    if (S(0) && S(3)) derived(1, "Thickness", "1000-300mb", I({0, 3}));
    if (S(4) && S(5)) {
        derived(2, "Height (estimated from Lawrence, 2005)", "Lifted Condensation Level", I({4, 5}));
        derived(15, "Heat Index", "2 m above ground", I({4, 5}));
    }
    if (S(6) && S(7)) derived(3, "EHI (Energy Helicity Index)", "3000-0 m above ground", I({6, 7}));
    if (S(4)) {
        if (hasWind) derived(4, "Wind Chill", "2 m above ground", wind + "," + I(4));
        if (S(16)) derived(9, "Precip-Typed Radar Reflectivity (fast)", atm, I({16, 4}));
        if (S(18)) derived(9, "Precip-Typed Radar Reflectivity (fast)", atm, I({18, 4}));
    }
    if (S(8) && S(9) && S(24)) derived(14, "Total Totals Index", "850-500mb", I({9, 24, 8}));
    if (S(8) && S(9) && S(10) && S(11)) derived(13, "Convective Instability", "850-500mb", I({8, 10, 9, 11}));
    // Theta-E and its frontogenesis per level: temperature and humidity scan entries.
    const struct {
        int t, rh, thetaType, frontoType;
        const char* level;
    } thetaE[] = {{8, 10, 5, 17, "500 mb"}, {9, 11, 6, 18, "850 mb"}, {12, 14, 7, 19, "700 mb"}, {13, 15, 8, 20, "925 mb"}};
    for (const auto& e : thetaE) {
        if (!S(e.t) || !S(e.rh)) continue;
        derived(e.thetaType, "Theta-E", e.level, I({e.t, e.rh}));
        derived(e.frontoType, fronto, e.level, I({e.t, e.rh}));
    }
    if (S(17) && hasWind) derived(10, "Gust Factor Coefficient", "surface", wind + "," + I(17));
    if (S(4)) derived(16, "Temperature Gradient", "2 m above ground", I(4));
    if (S(8)) derived(16, "Temperature Gradient", "500 mb", I(8));
    if (S(9)) derived(16, "Temperature Gradient", "850 mb", I(9));
    if (S(12)) derived(16, "Temperature Gradient", "700 mb", I(12));
    if (S(13)) derived(16, "Temperature Gradient", "925 mb", I(13));
}

// The part of a line that this build uses; false when the line is not used.
[[gnu::noinline]] bool UsedText(const std::string& line, const ProductListOptions& o, std::string& used) {
    if (o.remoteIdx) {
        TExplodeArray f = Explode(":", line);
        if (f.size() >= 6) {
            if (auto v = ParseFloat(f[5]); v && std::fabs(o.selectedValidTime - *v) >= 0.001) return false;
        }
        used = line;
        return true;
    }
    if (o.localMode && o.multiTimeLocal) {
        TExplodeArray f = Explode("|", line);
        if (f.size() < 5) return false;
        TDateTime valid = ParseReferenceTime(f[4]);
        if (valid == 0 || std::fabs(valid - o.selectedValidTime) > 1e-6) return false;
        used = f[0];
        return true;
    }
    used = line;
    return true;
}

}  // namespace

std::string UpperFirst(std::string_view text) {
    std::string s(text);
    if (!s.empty() && s[0] >= 'a' && s[0] <= 'z') s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

std::vector<TDerivedProductScan> MakeScanList() {
    TExplodeArray names = Explode("|", kScanNames);
    TExplodeArray levels = Explode("|", kScanLevels);
    std::vector<TDerivedProductScan> scan;
    for (size_t i = 0; i < names.size() && i < levels.size(); ++i) {
        TDerivedProductScan s;
        s.name = names[i];
        s.level = levels[i];
        scan.push_back(std::move(s));
    }
    return scan;
}

void EncodeParsedProductRec(const TParsedProductRec& rec, uint8_t* out) {
    WriteShortString(out, 64, rec.level);
    WriteShortString(out + 65, 64, rec.name);
    WriteShortString(out + 130, 32, rec.extra);
    PutLE<int32_t>(out + 163, rec.idx);
}

std::vector<TParsedProductRec> ReadParsedProductCache(const std::string& path) {
    std::vector<TParsedProductRec> out;
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(path, bytes)) return out;
    for (size_t at = 0; at + kParsedProductRecSize <= bytes.size(); at += kParsedProductRecSize) {
        RecordView r(bytes.data() + at, kParsedProductRecSize);
        TParsedProductRec rec;
        rec.level = r.ShortString(0, 64);
        rec.name = r.ShortString(65, 64);
        rec.extra = r.ShortString(130, 32);
        rec.idx = r.Get<int32_t>(163);
        out.push_back(std::move(rec));
    }
    return out;
}

bool ProductFromLine(const std::string& line, int idx, const ProductListOptions& o, const NameTables& names,
                     TParsedProductRec& out) {
    out = TParsedProductRec{};
    out.idx = idx;
    TExplodeArray f = Explode(":", line);
    if (o.remoteIdx || !(o.localMode || o.localInventoryModel)) {
        if (f.size() < 5) return false;
        out.level = f[4];
        // The forecast text qualifies the precipitation totals; in time-tagged lines field 5 is
        // the valid time instead and the range already follows the level.
        // Sub-hourly times read as hours with minutes ("0:30 fcst"), so the four times of one
        // field in a sub-hourly file are told apart in the list.
        const std::string hm = o.remoteIdx || f.size() < 6 ? std::string() : SubHourlyTimeText(f[5]);
        const std::string forecast = hm.empty() && f.size() >= 6 ? f[5] : hm;
        out.name = names.LookupProductName(f[3], o.remoteIdx || f.size() < 6 ? std::string_view{} : forecast);
        if (f.size() >= 7 && !IsBlank(f[6])) out.extra = names.LookupProductName(UpperFirst(f[6]));
        if (!hm.empty() && out.name.find(hm) == std::string::npos) {
            const std::string time = hm.substr(0, hm.size() - 5);  // without " fcst"
            out.extra = out.extra.empty() ? time : out.extra + " " + time;
        }
    } else {
        // Decoder lines: "level code: name|hours|offset|reference|valid"; only the part before
        // the first "|" names the product (the times contain ":").
        f = Explode(":", line.substr(0, line.find('|')));
        if (f.size() < 2) return false;
        out.level = names.LocalLevelCaption(f[0]);
        out.name = Trim(f[1]);
        if (f.size() >= 3) out.extra = Trim(f[2]);
    }
    if (out.level == kLocalLevelType200) out.level = kEntireAtmosphereLayer;
    out.level = Cut(out.level, 64);
    out.name = Cut(out.name, 64);
    out.extra = Cut(out.extra, 32);
    return true;
}

ProductListResult CreateProductList(const std::string& idxPath, const TExplodeArray& lines,
                                    const ProductListOptions& o, const NameTables& names) {
    ProductListResult res;
    ListBuilder b(o, res);
    if (!idxPath.empty() && FileExists(idxPath + ".parsed")) {
        for (const TParsedProductRec& p : ReadParsedProductCache(idxPath + ".parsed")) b.Add(p);
    } else {
        size_t count = lines.size();
        if (!lines.empty() && lines[0] == kShortInventoryFirstLine)
            count = std::min<size_t>(count, kShortInventoryLines);
        for (size_t i = 0; i < count; ++i) {
            std::string used;
            if (!UsedText(lines[i], o, used)) continue;
            TParsedProductRec p;
            if (ProductFromLine(used, static_cast<int>(i), o, names, p)) b.Add(p);
            if (o.remoteIdx && o.localInventoryModel) break;
        }
    }
    b.AddDerivedTable();
    return res;
}

std::string PLineToStr(const TExplodeArray& lines, int i, int mode, bool nameOnly, bool localUnstrict,
                       const NameTables& names, bool* outOfRange) {
    if (outOfRange) *outOfRange = false;
    if (i < 0 || static_cast<size_t>(i) >= lines.size()) {
        if (outOfRange) *outOfRange = true;
        return {};
    }
    const std::string& line = lines[i];
    if (mode != 0) {
        std::string result = line.substr(0, line.find('|'));
        if (localUnstrict && result.find(':') != std::string::npos) {
            TExplodeArray f = Explode(":", result);
            if (nameOnly) return Trim(f[1]);
            return names.LocalLevelCaption(f[0]) + ": " + Trim(f[1]);
        }
        return result;
    }
    TExplodeArray f = Explode(":", line);
    if (nameOnly) return f.size() >= 4 ? names.LookupProductName(f[3]) : std::string();
    if (f.size() < 5) return {};
    std::string level = f[4] == kLocalLevelType200 ? std::string(kEntireAtmosphereLayer) : f[4];
    std::string result = level + ": " + names.LookupProductName(f[3]);
    if (f.size() >= 7 && !IsBlank(f[6])) result += ", " + UpperFirst(f[6]);
    return result;
}

std::string PLineToStr(int gIdx, int i, bool uiOnly, bool nameOnly, bool localUnstrict, const TExplodeArray& pageLines,
                       const NameTables& names) {
    if (gIdx < 0 || gIdx >= kLayerCount) return {};
    TGribFill& layer = GribFills[static_cast<size_t>(gIdx)];
    bool outOfRange = false;
    std::string result = PLineToStr(uiOnly ? pageLines : layer.access.indices, i, layer.access.mode, nameOnly,
                                    localUnstrict, names, &outOfRange);
    if (outOfRange) layer.status = ErrorStatus(kIndicesErrorStatus);
    return result;
}

void BuildLayerDerivedProducts(int gIdx, const std::string& idxPath, const TExplodeArray& lines,
                               const ProductListOptions& options, const NameTables& names) {
    if (gIdx < 0 || gIdx >= kLayerCount) return;
    GribFills[static_cast<size_t>(gIdx)].access.derivedProducts =
        CreateProductList(idxPath, lines, options, names).derived;
}

bool IsLocalInventoryModel(std::string_view modelText, std::string_view categoryText, size_t indexerLineCount) {
    if (modelText.find("Continental") != std::string_view::npos) return true;
    return categoryText == "GFS" && indexerLineCount >= 1 && modelText.find("Alaska") != std::string_view::npos;
}

}  // namespace nimbrel

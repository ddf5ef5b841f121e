// Derived products: the cell formulas and the combination of a frame's components.
#include "grib/derived.h"

#include <algorithm>
#include <cmath>

#include "common/numbers.h"
#include "common/strings.h"

namespace nimbrel {

int DerivedTypeOf(const TGribAccessParadigm& a) {
    if (!a.derived) return -1;
    const int idx = a.lbDPA >= 0 ? a.lbDPA : a.lbDP;
    if (idx < 0 || size_t(idx) >= a.derivedProducts.size()) return -1;
    return a.derivedProducts[size_t(idx)].dpType;
}

// A layer outside 0..kLayerCount-1, or an access that names no derived product, gives 0, the same
// byte as type 0.
uint8_t SelectedDerivedType(int layer) {
    if (layer < 0 || layer >= kLayerCount) return 0;
    const int t = DerivedTypeOf(GribFills[size_t(layer)].access);
    return t < 0 ? 0 : uint8_t(t);
}

// Types 9, 10, 11 and 13 are the only ones reported here as never scaling.
bool DerivedNeverScales(int t) { return t == 9 || t == 10 || t == 11 || t == 13; }

// The count includes component 0, the frame's own grid that CombineComponents starts from. Type
// 12, for example, reads components 1 to 4 on top of it, giving 5. Unknown types give 0.
int DerivedComponentCount(int t) {
    switch (t) {
        case 0: case 1: case 2: case 3: case 15: return 2;
        case 5: case 6: case 7: case 8: case 9: return 2;
        case 17: case 18: case 19: case 20: return 2;
        case 4: case 10: case 11: case 14: return 3;
        case 13: return 4;
        case 12: return 5;
        case 16: return 1;
        default: return 0;
    }
}

// The default key covers types 1, 2, 5 to 8, 13, 14 and any number not listed.
std::string DerivedPaletteKey(int t) {
    switch (t) {
        case 0: return "M_WIND2MPS";
        case 3: return "EHI";
        case 4: case 15: return "M_2MT";
        case 9: case 11: case 12: return "M_REFL";
        case 10: return "M_GUSTFACTOR";
        case 16: return "PrecipRate";
        case 17: case 18: case 19: case 20: return "M_FGEN1";
        default: return "M_850T";
    }
}

// Types 9, 11 and 12 map to 1, 2 and 3 and everything else to 0; CombineComponents stores the
// result as the frame's pTypeIdx.
uint8_t DerivedPrecipVariant(int t) { return t == 9 ? 1 : t == 11 ? 2 : t == 12 ? 3 : 0; }

// Types 5 to 8 and 17 to 20 share one table in the same order: 5 and 17 give 500, 6 and 18 give
// 850, 7 and 19 give 700, 8 and 20 give 925 mb. Any other type gives 0.
double ThetaELevel(int t) {
    static constexpr double kLevels[4] = {500, 850, 700, 925};
    if (t >= 5 && t <= 8) return kLevels[t - 5];
    if (t >= 17 && t <= 20) return kLevels[t - 17];
    return 0;
}

// ---- Cell formulas ------------------------------------------------------------------------

namespace {
// 212 F becomes (212 - 32) / 1.8 = 100 C.
long double Celsius(long double f) { return (f - 32) / 1.8L; }
long double ThetaEAt(long double tF, long double rh, long double p, long double lnP);
}  // namespace

// The arithmetic runs in extended precision; the transcendental functions in double, whose
// precision is far beyond the single-precision result and several times faster. lnP is
// ln(1000 / p), the same for every cell of a level.
namespace {
// A humidity that is not positive (NaN included) takes the dry branch: for example tF = 32 at p =
// 1000 gives lnP = 0 and returns 273.15 K. Otherwise es is the saturation pressure from tc, e is
// the actual vapour pressure scaled by rh, r is the mixing ratio and tl a temperature derived from
// tk and rh, all feeding one exponential.
long double ThetaEAt(long double tF, long double rh, long double p, long double lnP) {
    const long double tc = Celsius(tF);
    const long double tk = tc + 273.15L;
    if (!(rh > 0)) return tk * std::exp(double(0.2854L * lnP));
    const long double es = 6.112L * std::exp(double(17.67L * tc / (tc + 243.5L)));          // eq. 10, mb
    const long double e = es * rh / 100;
    const long double r = 1000 * 0.622L * e / (p - e);                                        // g/kg
    const long double tl = 1 / (1 / (tk - 55) - std::log(double(rh / 100)) / 2840) + 55;  // eq. 22
    // eq. 43, both factors under one exponential
    return tk * std::exp(double(0.2854L * (1 - 0.28e-3L * r) * lnP + (3.376L / tl - 0.00254L) * r * (1 + 0.81e-3L * r)));
}

}  // namespace

// This computes lnP per call, so type 13 uses it with fixed levels of 500 and 850. The per-level
// callers pass a precomputed lnP to ThetaEAt instead.
long double ThetaE(long double tF, long double rh, long double p) {
    return ThetaEAt(tF, rh, p, std::log((long double)1000 / p));
}

// Speed arrives in m/s and is converted to mph, so 10 m/s becomes 22.37 mph. Above 50 F, or at 3
// mph or less, the temperature comes back unchanged.
long double WindChill(long double tF, long double speedMs) {
    const long double mph = speedMs * 2.23694L;
    if (tF > 50 || mph <= 3) return tF;
    const long double v16 = std::pow(double(mph), 0.16);
    return 35.74L + 0.6215L * tF - 35.75L * v16 + 0.4275L * tF * v16;
}

// The first estimate is averaged halfway towards T. For T = 70 and RH = 50, simple = 69.05 and h =
// 69.525, which stays because it is not above 80. Only above 80 does the regression replace it.
long double HeatIndex(long double T, long double RH) {
    const long double simple = ((T - 68) * 1.2L + (T + 61) + RH * 0.094L) * 0.5L;
    long double h = simple + (T - simple) * 0.5L;
    if (h > 80) {
        h = -42.379L + 2.04901523L * T + 10.14333127L * RH - 0.22475541L * T * RH - 0.00683783L * T * T -
            0.05481717L * RH * RH + 0.00122874L * T * T * RH + 0.00085282L * T * RH * RH -
            0.00000199L * T * T * RH * RH;
        // The dry correction only applies for T between 80 and 112, where |T - 95| <= 17, so the
        // square root's argument cannot go negative.
        if (RH < 13 && T >= 80 && T <= 112)
            h -= ((13 - RH) / 4) * std::sqrt((17 - std::fabs(T - 95)) / 17);
        else if (RH > 85 && T >= 80 && T <= 87)
            h += ((RH - 85) / 10) * ((87 - T) / 5);
    }
    return h;
}

// Temperature is in F and the result is in the "m" unit set by the caller. For example 68 F (20 C)
// at 60 % gives (4 + 20) * 40 = 960.
long double CondensationLevel(long double tF, long double rh) { return (Celsius(tF) / 5 + 20) * (100 - rh); }

// Gust arrives in knots and is converted to m/s before dividing. A 20 kt gust (10.29 m/s) over 8
// m/s gives about 1.29. Speeds of 7 m/s or less give 0 rather than dividing.
long double GustFactor(long double gustKnots, long double speedMs) {
    return speedMs > 7 ? gustKnots * 0.514444444L / speedMs : 0;
}

// Zero, negative and NaN give 0, and large values are capped, so 300 gives 255.
uint8_t PrecipTypeByte(double p) {
    if (!(p > 0)) return 0;
    return uint8_t(std::min<int64_t>(255, RoundHalfEven(p)));
}

// ---- Combination --------------------------------------------------------------------------

namespace {

// The working state of one combination: the component grids read so far and which cells are
// missing in any of them (by the message's own missing value).
class TCombiner {
public:
    // The frame's own grid F (component 0) is marked first, so the mask starts from its missing
    // cells before any component is read.
    TCombiner(TDerivedFrame& fr, const TComponentReader& read, std::string& status)
        : fr_(fr), read_(read), status_(status), n_(fr.F.Size()), missing_(n_, 0) {
        Mark(fr_.F);
    }

    // Reads component k into g; its missing cells join the mask.
    bool Read(int k, TGRIBDataField& g) {
        // A reader that fails may already have set its own status; the generic message is only
        // used when it left none.
        if (!read_ || !read_(k, g, status_)) {
            if (status_.empty()) status_ = kStatusComponentMissing;
            return false;
        }
        // The shape is checked before Mark because Mark walks n_ cells of g, a count taken from
        // the frame's grid.
        if (g.Rows() != fr_.F.Rows() || g.Cols() != fr_.F.Cols()) {
            status_ = kStatusComponentSize;
            return false;
        }
        Mark(g);
        return true;
    }

    bool Missing(size_t i) const { return missing_[i] != 0; }
    // A cell the type cannot compute.
    void Drop(size_t i) { missing_[i] = 1; }
    size_t Size() const { return n_; }

    // Writes every missing cell of out (the mask), giving the result a missing value first when it
    // had none.
    void Finish(TGRIBDataField& out) {
        // When no cell is missing, the meta is left untouched, including a missing value it never
        // had. The same mask and value can be written into several grids (F and D).
        TGribMeta& m = fr_.meta;
        const bool any = std::find(missing_.begin(), missing_.end(), uint8_t(1)) != missing_.end();
        if (!any) return;
        if (!m.hZeroVal) {
            m.hZeroVal = true;
            m.zeroVal = kDerivedMissing;
        }
        const float zv = float(m.zeroVal);
        float* o = out.Data();
        for (size_t i = 0; i < n_; ++i)
            if (missing_[i]) o[i] = zv;
    }

    const std::vector<uint8_t>& Mask() const { return missing_; }

private:
    // Every component is judged by the frame's meta. When that meta has no missing value, nothing
    // is marked and only Drop adds cells.
    void Mark(const TGRIBDataField& g) {
        const TGribMeta& m = fr_.meta;
        if (!m.hZeroVal) return;
        const float* v = g.Data();
        for (size_t i = 0; i < n_; ++i)
            if (IsMissing(m, v[i])) missing_[i] = 1;
    }

    // These are references, so a combiner must not outlive the frame, reader or status it was
    // built with.
    TDerivedFrame& fr_;
    const TComponentReader& read_;
    std::string& status_;
    size_t n_;
    std::vector<uint8_t> missing_;
};

// srcUnit wins over dUnit when set. The trimmed text is compared exactly with "[m/s]" and "[F]".
std::string InputUnit(const TGribMeta& m) { return Trim(m.srcUnit.empty() ? m.dUnit : m.srcUnit); }

// Centred differences of g at every interior cell with all four neighbours present: a along a
// row (columns, spacing dx), b along a column (rows, spacing dy), the magnitude into out.
// Borders and cells with a missing neighbour are dropped (mask).
void Gradient(const TGRIBDataField& g, const std::vector<uint8_t>& inputMissing, double dx, double dy, double scale,
              TGRIBDataField& out, std::vector<uint8_t>& outMissing) {
    // Every output cell starts dropped and only interior cells get computed, so a 3x3 grid yields
    // just its centre. A grid under 3 rows or columns stays fully dropped.
    const int ny = g.Rows(), nx = g.Cols();
    out.Resize(ny, nx);
    outMissing.assign(size_t(ny) * size_t(nx), 1);
    const long double ax = 1 / (2 * (long double)dx), by = 1 / (2 * (long double)dy);
    for (int r = 1; r < ny - 1; ++r)
        for (int c = 1; c < nx - 1; ++c) {
            const size_t i = size_t(r) * size_t(nx) + size_t(c);
            if (inputMissing[i - 1] || inputMissing[i + 1] || inputMissing[i - size_t(nx)] ||
                inputMissing[i + size_t(nx)])
                continue;
            const long double a = ((long double)g[r][c + 1] - g[r][c - 1]) * ax;
            const long double b = ((long double)g[r + 1][c] - g[r - 1][c]) * by;
            // CombineComponents passes a scale of 1000 only together with the "/km" unit label.
            out[r][c] = float(std::sqrt(a * a + b * b) * scale);
            outMissing[i] = 0;
        }
}

}  // namespace

// On entry fr.F holds component 0; on success it holds the result. Each case reads its further
// components by index through the combiner. On a failed read it returns false with status already
// set, leaving fr.F partly overwritten.
bool CombineComponents(TDerivedFrame& fr, const TComponentReader& read, std::string& status) {
    const int t = fr.dpType;
    status.clear();
    if (t < 0 || t >= kDerivedTypeCount) {
        status = "Unknown derived product.";
        return false;
    }
    TGribMeta& m = fr.meta;
    TCombiner cb(fr, read, status);
    const size_t n = cb.Size();
    float* F = fr.F.Data();
    TGRIBDataField S, T;
    fr.pTypeIdx = DerivedPrecipVariant(t);
    fr.paletteKey = DerivedPaletteKey(t);
    const std::string unitIn = InputUnit(m);

    switch (t) {
        case 0: case 4: case 10: {  // the wind speed first
            if (!cb.Read(1, S)) return false;
            // Directions are produced only for type 0 drawn on the vectors layer. They are taken
            // from u and v before F is overwritten with the speed.
            const bool directions = t == 0 && fr.layer == kVectors;
            if (directions) fr.D.Resize(fr.F.Rows(), fr.F.Cols());
            for (size_t i = 0; i < n; ++i) {
                if (cb.Missing(i)) continue;
                const long double u = F[i], v = S.Data()[i];
                if (directions) fr.D.Data()[i] = float(WindDirection(u, v));
                F[i] = float(std::sqrt(u * u + v * v));
            }
            // Type 0 on the vectors layer rotates grid-relative directions when a lattice is
            // present. It then writes the one mask into both F and D and returns early.
            if (t == 0) {
                m.dUnit = m.srcUnit.empty() ? m.dUnit : m.srcUnit;
                if (directions) {
                    if (fr.lattice) RotateGridRelativeDirections(fr.D, m, *fr.lattice);
                    cb.Finish(fr.F);
                    cb.Finish(fr.D);
                    return true;
                }
                break;
            }
            if (!cb.Read(2, T)) return false;
            const float* x = T.Data();
            if (t == 4) {
                // Wind chill needs speed in m/s. With any other input unit every remaining cell is
                // dropped, leaving the result entirely missing.
                const bool metric = unitIn == "[m/s]";
                for (size_t i = 0; i < n; ++i) {
                    if (cb.Missing(i)) continue;
                    if (!metric) cb.Drop(i);
                    else F[i] = float(WindChill(x[i], F[i]));
                }
                m.dUnit = "[F]";
            } else {
                for (size_t i = 0; i < n; ++i)
                    if (!cb.Missing(i)) F[i] = float(GustFactor(x[i], F[i]));
                m.dUnit = "[-]";
            }
            break;
        }
        case 1: case 2: case 3: case 15: {
            if (!cb.Read(1, S)) return false;
            const float* s = S.Data();
            // Condensation level also needs humidity above 50, and heat index needs Fahrenheit
            // input; other cells are dropped rather than computed.
            const bool fahrenheit = unitIn == "[F]";
            for (size_t i = 0; i < n; ++i) {
                if (cb.Missing(i)) continue;
                const long double a = F[i], b = s[i];
                switch (t) {
                    case 1: F[i] = float(b - a); break;
                    case 2:
                        if (fahrenheit && b > 50) F[i] = float(CondensationLevel(a, b));
                        else cb.Drop(i);
                        break;
                    case 3: F[i] = float(b * a / 160000); break;
                    default:
                        if (fahrenheit) F[i] = float(HeatIndex(a, b));
                        else cb.Drop(i);
                }
            }
            // Types 1 and 2 both get "m".
            m.dUnit = t == 3 ? "[-]" : (t == 15 ? "F" : "m");
            break;
        }
        case 5: case 6: case 7: case 8: {
            if (!cb.Read(1, S)) return false;
            // lnP depends only on the level, so it is computed once rather than per cell.
            const long double p = ThetaELevel(t), lnP = std::log(1000 / p);
            for (size_t i = 0; i < n; ++i)
                if (!cb.Missing(i)) F[i] = float(ThetaEAt(F[i], S.Data()[i], p, lnP));
            m.dUnit = "K";
            break;
        }
        case 9: case 11: case 12: {
            // The type bytes start at 0 for every cell and are filled regardless of the mask. The
            // reflectivity value comes from the grid that ends up in fr.F.
            fr.precipType.assign(n, 0);
            uint8_t* P = fr.precipType.data();
            if (t == 9) {
                if (!cb.Read(1, S)) return false;
                for (size_t i = 0; i < n; ++i) P[i] = PrecipTypeByte(S.Data()[i]);
            } else if (t == 11) {
                if (!cb.Read(1, S)) return false;
                for (size_t i = 0; i < n; ++i)
                    P[i] = PrecipTypeByte(((long double)S.Data()[i] - F[i] - 5000) / 10);
                // Reading into fr.F replaces the frame's grid, so the raw pointer F has to be
                // refreshed. Without the refresh it would point at the old storage.
                if (!cb.Read(2, fr.F)) return false;
                F = fr.F.Data();
            } else {
                // Cells with component 0 above zero become 1. Components 1 to 3 then overwrite
                // them with 86, 171 and 255 in turn, so the last positive component wins.
                for (size_t i = 0; i < n; ++i) P[i] = F[i] > 0 ? 1 : 0;
                static constexpr uint8_t kCode[3] = {86, 171, 255};
                for (int k = 1; k <= 3; ++k) {
                    if (!cb.Read(k, S)) return false;
                    for (size_t i = 0; i < n; ++i)
                        if (S.Data()[i] > 0 && !IsMissing(m, S.Data()[i])) P[i] = kCode[k - 1];
                }
                if (!cb.Read(4, fr.F)) return false;
                F = fr.F.Data();
            }
            m.dUnit = "[db]";
            break;
        }
        // θe at 500 mb is written over S before the 850 mb inputs are read. The result is θe(500)
        // minus θe(850) per cell.
        case 13: {
            if (!cb.Read(1, S)) return false;
            for (size_t i = 0; i < n; ++i)
                if (!cb.Missing(i)) S.Data()[i] = float(ThetaE(F[i], S.Data()[i], 500));
            if (!cb.Read(2, T)) return false;
            TGRIBDataField rh;
            if (!cb.Read(3, rh)) return false;
            for (size_t i = 0; i < n; ++i)
                if (!cb.Missing(i))
                    F[i] = float((long double)S.Data()[i] - ThetaE(T.Data()[i], rh.Data()[i], 850));
            m.dUnit = "K";
            break;
        }
        case 14: {
            // The result is S + F - 2T in Celsius. For example 50 F, 50 F and 32 F give 10 + 10 -
            // 0 = 20.
            if (!cb.Read(1, S)) return false;
            if (!cb.Read(2, T)) return false;
            for (size_t i = 0; i < n; ++i)
                if (!cb.Missing(i))
                    F[i] = float(Celsius(S.Data()[i]) + Celsius(F[i]) - 2 * Celsius(T.Data()[i]));
            m.dUnit = "C";
            break;
        }
        case 16: {
            // The input grid moves into S so the gradient can be written back into fr.F. Cells the
            // gradient could not compute are dropped into the mask.
            std::vector<uint8_t> gm;
            S = std::move(fr.F);
            Gradient(S, cb.Mask(), m.dx, m.dy, m.dxyExact ? 1000 : 1, fr.F, gm);
            for (size_t i = 0; i < n; ++i)
                if (gm[i]) cb.Drop(i);
            const std::string u = StripBrackets(unitIn);
            m.dUnit = "Δ" + u + (m.dxyExact ? "/km" : "/deg");
            break;
        }
        default: {  // 17–20: the θe gradient, then its change since the previous frame
            // θe goes into F and its gradient into D. A tendency is only computed when the
            // previous gradient has the same shape and the time gap is positive. With dxyExact and
            // 3600 s, the scale is 1e10 / 3600 ≈ 2.78e6.
            if (!cb.Read(1, S)) return false;
            const long double p = ThetaELevel(t), lnP = std::log(1000 / p);
            for (size_t i = 0; i < n; ++i)
                if (!cb.Missing(i)) F[i] = float(ThetaEAt(F[i], S.Data()[i], p, lnP));
            std::vector<uint8_t> gm;
            Gradient(fr.F, cb.Mask(), m.dx, m.dy, 1, fr.D, gm);
            const auto& prev = fr.previousGradient;
            const bool tendency = prev && prev->Rows() == fr.D.Rows() && prev->Cols() == fr.D.Cols() &&
                                  fr.secondsSincePrevious > 0;
            // The gradient keeps its own missing cells; its missing value is the result's.
            for (size_t i = 0; i < n; ++i)
                if (gm[i]) cb.Drop(i);
            if (tendency) {
                const long double scale = (m.dxyExact ? 1e10L : 1e5L) / fr.secondsSincePrevious;
                const float* d0 = prev->Data();
                const float* d1 = fr.D.Data();
                if (!m.hZeroVal) {
                    m.hZeroVal = true;
                    m.zeroVal = kDerivedMissing;
                }
                const float zv = float(m.zeroVal);
                for (size_t i = 0; i < n; ++i) {
                    // A previous gradient cell equal to the missing value has no usable
                    // difference, so that cell is dropped.
                    if (cb.Missing(i) || d0[i] == zv) {
                        cb.Drop(i);
                        continue;
                    }
                    F[i] = float(((long double)d1[i] - d0[i]) * scale);
                }
                fr.tendency = true;
            } else {
                // Without a usable previous gradient the whole result is missing, while D still
                // carries the current gradient.
                for (size_t i = 0; i < n; ++i) cb.Drop(i);
            }
            cb.Finish(fr.F);
            // The gradient grid marks its own missing cells with the same value.
            const float zv = float(m.zeroVal);
            for (size_t i = 0; i < n; ++i)
                if (gm[i]) fr.D.Data()[i] = zv;
            m.dUnit = m.dxyExact ? "10¹º(Kº/m)/s" : "10^5(Kº/deg)/s";
            return true;
        }
    }
    // The early returns for the vector wind and the gradient tendency call Finish themselves;
    // every other case ends here.
    cb.Finish(fr.F);
    return true;
}

}  // namespace nimbrel

/*
 * Stores saved map views as fixed-size binary records, kept in one process-wide list that is
 * loaded from, and written back to, a file in the data folder after each change. Each record holds
 * a length-prefixed name and four floats: the position X and Y and the camera's Z and ZPos.
 * FlyToViewpoint turns an index (0 for the default view, k for the k-th saved view) into a target
 * camera through ViewpointTarget. It then starts the renderer's timed fly-to from the current
 * camera.
 */
#include "render/viewpoints.h"

#include <cmath>
#include <cstring>
#include <filesystem>

#include "common/files.h"
#include "common/paths.h"
#include "render/map_navigation.h"
#include "render/render.h"
#include "settings/settings.h"

namespace nimbrel {

namespace {
// Byte offsets in a record: the name length at byte 0, the name bytes right after it, then four
// 4-byte floats.
constexpr size_t kNameOffset = 0, kXOffset = 68, kYOffset = 72, kZ2DOffset = 76, kZ3DOffset = 80;
constexpr double kHalfTurnYRot = 628.31853071795864774;  // 200π

// memcpy copies the float bytes in host byte order and works at any alignment inside a byte
// buffer.
float ReadFloat(const uint8_t* p) {
    float f;
    std::memcpy(&f, p, 4);
    return f;
}
void WriteFloat(uint8_t* p, float f) { std::memcpy(p, &f, 4); }
}  // namespace

void EncodeViewPoint(const TCustomViewPoint& v, uint8_t* rec) {
    // Zeroing first leaves the bytes after a short name, and any unused space, at zero rather than
    // stale memory.
    std::memset(rec, 0, kViewPointRecordSize);
    // Names longer than kViewPointNameMax are cut, and the length byte records only what was
    // written.
    const size_t n = std::min(v.name.size(), kViewPointNameMax);
    rec[kNameOffset] = static_cast<uint8_t>(n);
    std::memcpy(rec + kNameOffset + 1, v.name.data(), n);
    WriteFloat(rec + kXOffset, v.X);
    WriteFloat(rec + kYOffset, v.Y);
    WriteFloat(rec + kZ2DOffset, v.Z2D);
    WriteFloat(rec + kZ3DOffset, v.Z3D);
}

bool DecodeViewPoint(const uint8_t* rec, TCustomViewPoint* out) {
    TCustomViewPoint v;
    // A length byte above the maximum is clamped to kViewPointNameMax.
    const size_t n = std::min<size_t>(rec[kNameOffset], kViewPointNameMax);
    v.name.assign(reinterpret_cast<const char*>(rec + kNameOffset + 1), n);
    v.X = ReadFloat(rec + kXOffset);
    v.Y = ReadFloat(rec + kYOffset);
    v.Z2D = ReadFloat(rec + kZ2DOffset);
    v.Z3D = ReadFloat(rec + kZ3DOffset);
    // A record with a NaN or infinite value is rejected and *out is left unchanged; otherwise Z3D
    // is clamped by ClampZPos.
    if (!std::isfinite(v.X) || !std::isfinite(v.Y) || !std::isfinite(v.Z2D) || !std::isfinite(v.Z3D)) return false;
    v.Z3D = static_cast<float>(ClampZPos(v.Z3D));
    *out = std::move(v);
    return true;
}

std::vector<TCustomViewPoint> DecodeViewPoints(const std::vector<uint8_t>& bytes) {
    std::vector<TCustomViewPoint> list;
    // Only whole records are read, so a trailing partial record is ignored; rejected records are
    // dropped, which moves later entries up one index.
    for (size_t at = 0; at + kViewPointRecordSize <= bytes.size(); at += kViewPointRecordSize) {
        TCustomViewPoint v;
        if (DecodeViewPoint(bytes.data() + at, &v)) list.push_back(std::move(v));
    }
    return list;
}

std::vector<uint8_t> EncodeViewPoints(const std::vector<TCustomViewPoint>& list, int skip) {
    std::vector<uint8_t> bytes;
    bytes.reserve(list.size() * kViewPointRecordSize);
    for (size_t i = 0; i < list.size(); ++i) {
        // skip is the list index to leave out; -1 keeps every entry.
        if (static_cast<int>(i) == skip) continue;
        const size_t at = bytes.size();
        bytes.resize(at + kViewPointRecordSize);
        EncodeViewPoint(list[i], bytes.data() + at);
    }
    return bytes;
}

std::vector<TCustomViewPoint>& Viewpoints() {
    // One list is shared by every function here; list[k] is viewpoint k + 1 for ViewpointTarget.
    static std::vector<TCustomViewPoint> list;
    return list;
}

std::string ViewpointsPath() { return DataDir() + "viewpoints.dat"; }
std::string DefaultViewpointsPath() { return DataDir() + "viewpoints_default.dat"; }

void LoadViewpoints(bool clear, const std::string& path) {
    auto& list = Viewpoints();
    if (clear) list.clear();
    std::string file = path.empty() ? ViewpointsPath() : path;
    std::error_code ec;
    // When the user file is missing, or its existence cannot be checked, the default file is read
    // instead. A failed read leaves the list as it was after the optional clear.
    if (!std::filesystem::exists(file, ec)) file = DefaultViewpointsPath();
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(file, bytes)) return;
    for (auto& v : DecodeViewPoints(bytes)) list.push_back(std::move(v));
}

bool SaveViewpoints(const std::string& path, int skip) {
    const std::vector<uint8_t> bytes = EncodeViewPoints(Viewpoints(), skip);
    return WriteFileAtomic(path.empty() ? ViewpointsPath() : path, bytes.data(), bytes.size());
}

bool DeleteViewpoint(int index) {
    auto& list = Viewpoints();
    if (index < 0 || index >= static_cast<int>(list.size())) return false;
    // The file is rewritten without the entry before the list changes, so after a failed write the
    // list still matches the file.
    if (!SaveViewpoints({}, index)) return false;
    list.erase(list.begin() + index);
    return true;
}

bool AddViewpoint(const Renderer& r, const std::string& name) {
    if (name.empty()) return false;
    TCustomViewPoint v;
    v.name = name.substr(0, kViewPointNameMax);
    // On the globe the stored position is the view centre; on the flat map it is the camera's X
    // and Y.
    if (r.Globe3D) {
        const TFloatPoint c = r.ViewCenter();
        v.X = static_cast<float>(c.X);
        v.Y = static_cast<float>(c.Y);
    } else {
        v.X = static_cast<float>(r.MapCamera.X);
        v.Y = static_cast<float>(r.MapCamera.Y);
    }
    v.Z2D = static_cast<float>(r.MapCamera.Z);
    v.Z3D = static_cast<float>(r.MapCamera.ZPos);
    Viewpoints().push_back(v);
    // The entry stays in the list even when saving fails; the result only reports the write.
    return SaveViewpoints({}, -1);
}

// For example, with 3 saved views the suggestion is "View #4".
std::string NextViewpointName() { return "View #" + std::to_string(Viewpoints().size() + 1); }

bool ViewpointTarget(const Renderer& r, int index, const TCameraFloatPoint& defaultView, TCameraFloatPoint* to) {
    const auto& list = Viewpoints();
    // Valid indices run from 0 to size: 0 is the default view, and k is the saved view at list[k −
    // 1].
    if (index < 0 || index > static_cast<int>(list.size())) return false;
    if (index == 0) {
        *to = defaultView;
        if (!r.Globe3D) to->ZPos = defaultView.ZPos - 0.59;
    } else {
        const TCustomViewPoint& v = list[index - 1];
        *to = r.FlyToCamera;
        if (r.Globe3D) {
            to->XRot = LonToXRot(v.X);
            to->YRot = LatToYRot(v.Y);
        } else {
            to->X = v.X;
            to->Y = v.Y;
        }
        to->Z = v.Z2D;
        to->ZPos = v.Z3D;
    }
    // The clamp applies to both branches, including the default view's ZPos.
    to->ZPos = ClampZPos(to->ZPos);
    return true;
}

bool FlyToViewpoint(Renderer& r, int index, int durationMs, const TCameraFloatPoint& defaultView) {
    if (index < 0 || index > static_cast<int>(Viewpoints().size())) return false;
    if (r.Globe3D) {
        // A globe turned many times round comes back to one turn first.
        const TFloatPoint c = r.ViewCenter();
        // A rotation beyond its limit is recomputed from the current view centre. This keeps the
        // view while reducing the angle before ShorterWayXRot compares it with the target.
        if (std::fabs(r.MapCamera.XRot) > kHalfTurnXRot) r.MapCamera.XRot = LonToXRot(c.X);
        if (std::fabs(r.MapCamera.YRot) > kHalfTurnYRot) r.MapCamera.YRot = LatToYRot(c.Y);
    }
    TCameraFloatPoint to;
    if (!ViewpointTarget(r, index, defaultView, &to)) return false;
    to.XRot = ShorterWayXRot(to.XRot, r.MapCamera.XRot);
    r.FlyToCamera = to;
    r.FlyFromCamera = r.MapCamera;
    // The flight starts from the camera as it is now, after any reduction above, and is timed from
    // r.clock() over durationMs.
    r.FlyStartTick = r.clock();
    r.FlyDuration = durationMs;
    r.RequestRedraw();
    return true;
}

bool FlyToViewpoint(Renderer& r, int index, int durationMs) {
    return FlyToViewpoint(r, index, durationMs, Settings.DefaultView);
}

bool ExportViewpoints(const std::string& path) { return SaveViewpoints(path, -1); }

bool ImportViewpoints(const std::string& path, bool overwrite) {
    std::vector<uint8_t> bytes;
    // An unreadable file returns false and leaves the list untouched.
    if (!ReadFileBytes(path, bytes)) return false;
    auto& list = Viewpoints();
    if (overwrite) list.clear();
    for (auto& v : DecodeViewPoints(bytes)) list.push_back(std::move(v));
    // Imported entries are saved to the user file, not back to path.
    return SaveViewpoints({}, -1);
}

void InstallDefaultViewpoints(const std::string& programDir) {
    const std::string target = DefaultViewpointsPath();
    std::error_code ec;
    // The copy happens only when no default file exists in the data folder yet, so an existing one
    // is never replaced.
    if (std::filesystem::exists(target, ec)) return;
    std::vector<uint8_t> bytes;
    if (!ReadFileBytes(programDir + "viewpoints_default.dat", bytes)) return;
    WriteFileAtomic(target, bytes.data(), bytes.size());
}

}  // namespace nimbrel

#pragma once
// Named camera positions ("viewpoints"): the program-wide list, its file of 84-byte records
// ("viewpoints.dat" in the data folder, "viewpoints_default.dat" on a first run) and the
// flight to a viewpoint or to the default view. UI thread only; no widgets.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "common/types.h"

namespace nimbrel {

class Renderer;

constexpr size_t kViewPointRecordSize = 84;
constexpr size_t kViewPointNameMax = 64;

struct TCustomViewPoint {
    std::string name;   // up to 64 characters
    float X = 0;        // longitude, degrees
    float Y = 0;        // latitude, degrees
    float Z2D = 0;      // the camera's Z when stored
    float Z3D = 0;      // the camera's ZPos when stored
};

// Record coding. Decoding cuts an over-long name to 64 characters, clamps Z3D into the zoom
// limits and refuses (false) a record with a number that is not finite.
void EncodeViewPoint(const TCustomViewPoint& v, uint8_t* record);
bool DecodeViewPoint(const uint8_t* record, TCustomViewPoint* out);
// The records of a file's bytes; a partial last record is dropped, refused records skipped.
std::vector<TCustomViewPoint> DecodeViewPoints(const std::vector<uint8_t>& bytes);
std::vector<uint8_t> EncodeViewPoints(const std::vector<TCustomViewPoint>& list, int skip = -1);

// The program-wide list, in file order.
std::vector<TCustomViewPoint>& Viewpoints();
std::string ViewpointsPath();         // DataDir() + "viewpoints.dat"
std::string DefaultViewpointsPath();  // DataDir() + "viewpoints_default.dat"

// Reads a viewpoint file into the list (blank path: the user's file, or the default list when
// that does not exist). A missing or unreadable file adds nothing.
void LoadViewpoints(bool clear, const std::string& path = {});
// Writes the list except entry `skip` (−1: none) through a temporary file and a rename. On
// failure the old file and the list stay as they were and false is returned.
bool SaveViewpoints(const std::string& path = {}, int skip = -1);
// Removes viewpoint `index` (0-based) from the file and then from the list; false (nothing
// changed) when the index is past the list or the file could not be written.
bool DeleteViewpoint(int index);
// Appends a viewpoint of the renderer's current view (name cut to 64 characters) and saves
// the list. False for an empty name (nothing stored) or a failed write (the entry stays in
// the list for this run).
bool AddViewpoint(const Renderer& r, const std::string& name);
// The proposal of "Add...": "View #" + (number of viewpoints + 1).
std::string NextViewpointName();

// The flight target of viewpoint list index `index` (0: the default view `defaultView`,
// k ≥ 1: viewpoint k − 1) for the renderer's mode; false for an index past the list.
bool ViewpointTarget(const Renderer& r, int index, const TCameraFloatPoint& defaultView, TCameraFloatPoint* to);
// Starts the flight there over `durationMs` (normalising the live globe camera first and
// taking the shorter way round). False (nothing changes) for an index past the list.
bool FlyToViewpoint(Renderer& r, int index, int durationMs, const TCameraFloatPoint& defaultView);
// The same with the default view of the settings.
bool FlyToViewpoint(Renderer& r, int index, int durationMs);

// The settings window's "Viewpoints" group: export the list, import adding to it or
// replacing it (both then save the user's file).
bool ExportViewpoints(const std::string& path);
bool ImportViewpoints(const std::string& path, bool overwrite);

// Copies the shipped default list from the program folder into the data folder when missing.
void InstallDefaultViewpoints(const std::string& programDir);

}  // namespace nimbrel

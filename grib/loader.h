#pragma once
// The layer load pipeline: one frame of one data layer from a GRIB file to everything the
// renderer needs (metadata, grid, statistics, texture texels, the projection mesh).
//
// Threads: RequestFrameLoad runs on the UI thread. It first stops and joins a loader that is
// still running (a load is never interrupted, it is waited for) and only then rebuilds the
// frame list, so the list is never changed under a running loader. LoadFrame runs on the
// loader thread and hands its results over by the frame/layer flags (texR, vbR, ivbR, vbR2,
// palR, dSafe); the UI's upload step (grib/upload.h) polls them. At most one loader exists
// (ActiveLoader); the upload step frees it once it has finished.
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/strings.h"
#include "grib/grib.h"
#include "grib/mesh.h"

namespace nimbrel {

// What the pipeline needs from the rest of the program. Set by the application (tests set
// their own); every hook may be empty.
struct TLoaderOptions {
    int maxTextureSize = 4096;   // the device's limit (set at device creation)
    bool dataFormatL16 = true;   // the device takes 16-bit data textures (else 32-bit ARGB)
    bool forceScaling = false;   // color-fill panel "Force scaling"
    bool debugStatus = false;    // "Debug GRIB data loading"
    // The globe view is on (read by RequestFrameLoad on the UI thread and passed on).
    std::function<bool()> globe3D;
    // The selected times of a layer; when empty the layer's current frame times are kept.
    std::function<std::vector<TDateTime>(int layer)> selectedTimes;
    // Contour levels of the contour layer (slot 1).
    std::function<void(int layer)> setupContours;
    // The animation's current frame becomes `frame` (models whose hour files have no inventory).
    std::function<void(int frame)> setCurrentFrame;
    // The layer's status text changed (UI thread, from ApplyLoaderStatus).
    std::function<void(int layer)> statusChanged;
};
TLoaderOptions& LoaderOptions();

// The raw inventory lines of the current custom source (line 0 a header; each line split at
// ", " gives the message's byte offset in field 1).
extern TExplodeArray LocalInventory;
// The indexer's inventory of the file being loaded ("level: name|proj|offset|ref|valid").
extern TExplodeArray IndexerInventory;

// The loader thread: one frame, then it ends.
class TGribLoader {
public:
    std::string gPath;   // the file, or a derived product's component files joined by "|"
    bool local = false;  // a local custom source: LocalInventory gives the message offsets
    bool advPrt = false; // cut the message out of the file before decoding
    bool nFlag = false;  // analyse the metadata anew
    bool globe3D = false;  // the globe view was on at the request
    int32_t gMsg = 0;    // message index in the file, 0-based
    int32_t gField = -1; // field within the message (-1: from the inventory, else 0)
    int32_t tIdx = 0;    // frame index
    int32_t lGribIdx = 0;  // layer slot

    TGribLoader() = default;
    TGribLoader(const TGribLoader&) = delete;
    TGribLoader& operator=(const TGribLoader&) = delete;
    ~TGribLoader();  // terminates and joins
    void Start();
    void Terminate() { terminated_.store(true, std::memory_order_release); }
    bool Terminated() const { return terminated_.load(std::memory_order_acquire); }
    void WaitFor();
    bool Finished() const { return finished_.load(std::memory_order_acquire); }

private:
    void Execute();
    std::thread thread_;
    std::atomic<bool> terminated_{false};
    std::atomic<bool> finished_{false};
};

// The one loader (UI thread owns the pointer).
extern std::unique_ptr<TGribLoader> ActiveLoader;

// Starts the loader for one frame (UI thread). msg -1: the whole file, listed first unless the
// request comes from the custom-source list (files of more than three messages are refused).
// field: the field of its message the product is (1 for V after U); -1 finds it from the
// inventory when the message is cut out, else 0. Returns true when a loader was started.
bool RequestFrameLoad(int layer, int frame, const std::string& path, bool advPrt, bool local, bool fromCustomList,
                      int msg, int field = -1);
// Joins and frees ActiveLoader when it has finished (true), or when wait is set, after waiting;
// then applies the loader's status texts.
bool FreeFinishedLoader(bool wait);
// The loader thread never writes a layer's `status` itself: its texts wait until the UI thread
// applies them here (the upload step does on every tick).
void ApplyLoaderStatus();

// The pipeline (loader thread). field is the field of the message to show (-1: found from the
// inventory). globe3D: the globe view was on at the request (the mesh is needed then too).
void LoadFrame(int layer, const std::string& path, bool nFlag, bool advPrt, bool local, int msg, int frame,
               bool globe3D = false, int field = -1);

// Encodes the frame's grid as texels of its data texture (texData, texSize, texC).
void BuildTextureData(int layer, int frame, double low, double high);

// Texture side for n grid cells: the next power of two, or the limit when n exceeds it.
int TextureSide(int n, int maxSize);

// Builds the projected grid's 64 x 64 mesh (vertices, flat map positions) and its indices.
void BuildProjectedMesh(int layer, int frame);

// The field of its message that inventory line `line` names: 0 for the first field, 1 when
// the line before it starts at the same offset, and so on.
int FieldInMessage(const TExplodeArray& inventory, int line, bool localForm);
// The same for any inventory form: offsetOf gives a line's message offset (nullopt for a blank
// or damaged line, or one past the end); lines before `first` (a header) are not looked at.
int FieldInMessage(int line, int first, const std::function<std::optional<int64_t>(int)>& offsetOf);

// Debug status of a step (only with debugStatus).
void ProgressStatus(int layer, int step);

}  // namespace nimbrel

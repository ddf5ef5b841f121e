#pragma once
// Placefile layers: the user's list of placefile locations (placefiles.dat), the program-wide
// slots of loaded layers, one loader thread per load, refresh, view-mode conversion and the
// radar position sent with remote requests.
//
// Ownership: a slot's installed layer belongs to the UI thread alone (it is drawn, converted
// and freed there). A TPlacefileLoader builds a whole new layer on its own thread (fetch, copy,
// resources, parse) and posts it through Ui().Post; the UI thread installs it in the slot (a
// refresh keeps Visible), converts it when the view mode changed during the parse, and retires
// the old layer, whose device objects are released at the next drawing step (GL context
// current). Freeing a slot or shutting down abandons its loader (freeFlag, transfer aborted)
// and joins it first.
#include <atomic>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "net/transfer.h"
#include "placefiles/placefile.h"

namespace nimbrel {

class Renderer;

struct TPlacefileRadar {
    std::string Abbreviation;  // at most 4 characters
    float X = 0;               // longitude
    float Y = 0;               // latitude
};

// The radar sites read from "indices/placefileradars.dat" below the program folder.
std::vector<TPlacefileRadar>& PlacefileRadars();
// Reads the radar file once (when the list is still empty and the file exists).
void LoadPlacefileRadars();
// Parses the radar file's text: "abbreviation, latitude, longitude" per line.
std::vector<TPlacefileRadar> ParsePlacefileRadars(const std::vector<std::string>& lines);
// "000.000": at least three integer digits, three decimals ("035.500", "-097.250").
std::string FormatPlacefileCoordinate(double v);
// The address actually requested for a remote placefile: the radar position of
// Settings.CurrentPlacefileRadar appended ("?" or "&", "lat=", "&lon=", "&version=1.2").
std::string PlacefileQueryURL(const std::string& url);
// Settings.PlacefileUserAgent trimmed, or "GRLevel3" when blank.
std::string PlacefileUserAgent();

class TPlacefileLoader {
public:
    // path: the location; position: the slot to refresh, or the new slot of a new load.
    TPlacefileLoader(std::string path, int position, bool refresh, bool globe);
    ~TPlacefileLoader();  // abandons and joins
    TPlacefileLoader(const TPlacefileLoader&) = delete;
    TPlacefileLoader& operator=(const TPlacefileLoader&) = delete;

    // Starts the thread; done runs on the loader thread when the layer is complete.
    void Start(std::function<void()> done);
    // Any thread: stop as soon as possible (the parser checks freeFlag before each line).
    void Abandon();
    void Join();
    bool Abandoned() const { return layer_ && layer_->freeFlag.load(std::memory_order_acquire); }
    // After Join: the finished layer.
    std::unique_ptr<TMapPlacefileLayer> TakeLayer() { return std::move(layer_); }

    const std::string path;
    const int position;
    const bool refresh;

private:
    void Execute();
    std::unique_ptr<TMapPlacefileLayer> layer_;
    bool globe_;
    std::string userAgent_;
    // The address asked for, with the radar query: made on the UI thread that starts the load
    // (it reads the settings and the radar list), never on the loader.
    std::string queryUrl_;
    TransferControl control_;
    std::thread thread_;
};

// One slot of the layer list.
struct TPlacefileSlot {
    std::unique_ptr<TMapPlacefileLayer> layer;  // installed layer (UI thread), or none
    std::shared_ptr<TPlacefileLoader> loader;   // the load running for this slot, or none
    bool Loading() const { return loader != nullptr; }
};

// The slots (UI thread only). A freed slot stays, empty; a new location takes a new slot.
std::vector<TPlacefileSlot>& PlacefileLayers();
// The locations in the order they were added (mirrors DataDir + "placefiles.dat").
std::vector<std::string>& PlacefileLocations();
// Set when a parse ends (a load was installed); read and cleared by the manager.
std::atomic<bool>& PlacefileParsed();

// Loads a location as a new layer (slot −1) or refreshes the layer in a slot. Returns the
// slot, or −1 when nothing was started: the location is loaded already (trimmed, any case),
// or the slot is loading already.
int StartPlacefileLoad(const std::string& location, int slot);
// Writes placefiles.dat (temporary file and rename) with every location except `except`.
bool SavePlacefileList(const std::string& except = {});
// Clears PlacefileLocations and reads placefiles.dat when it exists.
void LoadPlacefileList();
// Converts the layer's geometry to the renderer's view mode.
void ReprojectPlacefileLayer(TMapPlacefileLayer& layer, Renderer& r);
// Abandons and joins the slot's loader, retires its layer and empties the slot.
void FreePlacefileLayer(int slot);
// Program end and "Clear placefile list": every loader abandoned and joined, every layer freed
// (device objects released on `device` when given, else forgotten), the slots removed.
void ShutdownPlacefiles(gfx::Device* device);
// Releases the device objects of retired layers and deletes them (UI thread, context current).
void DisposeRetiredPlacefileLayers(gfx::Device* device);

// The refresh period in seconds (Refresh × 60 + RefreshSeconds, negative parts count 0).
int64_t PlacefileRefreshPeriod(const TMapPlacefileLayer& layer);
// A tick of the placefile timer: starts the loads whose period has passed (now as an OLE date).
// Returns true while a layer has a refresh value that is not negative (the timer stays on).
bool PlacefileRefreshTick(TDateTime now);
// The start-up tick: the cache folder is emptied first, then (autoLoad) every listed location
// is loaded.
void PlacefileFirstTick(bool autoLoad);

// The renderer layers convert to and draw with (MainRenderer() unless set; tests).
void SetPlacefileRenderer(Renderer* r);
Renderer& PlacefileRenderer();
// Called on the UI thread after a load was installed (the app re-arms its refresh timer, the
// manager updates its list).
void SetPlacefileInstalledHandler(std::function<void(int slot)> handler);
// Plugs the placefile layers into the renderer's hooks (drawing, registration in the layer
// order, view-mode switch, device release).
void InstallPlacefileHooks(Renderer& r);

// The host name of the placefile provider whose layers the manager cannot refresh (servers.dat
// "NoRefreshProviderHost", empty by default).
std::string NoRefreshProviderHost();

}  // namespace nimbrel

// The four data layer slots and the services other subsystems install for them.
#include "grib/grib.h"

namespace nimbrel {

std::array<TGribFill, kLayerCount> GribFills;
std::array<TGribMeta, kLayerCount> GribMetas;
std::array<std::vector<TGRIBDataField>, kLayerCount> GribGrids;
std::atomic<int> CurrentLayer{0};
std::atomic<int> MasterLayer{0};

std::vector<TGRIBDataField> VectorDirections;
// Held through shared pointers so that a queued load can keep a frame's gradient while the slot's
// list is cleared.
std::array<std::vector<std::shared_ptr<const TGRIBDataField>>, kLayerCount> ThetaEGradients;
std::array<std::vector<std::vector<uint8_t>>, kLayerCount> PrecipTypeGrids;
TGridCell VectorProbeCell;

// A function-local static: it is built on the first call and is the same object for every caller
// after that. The language makes that first initialization thread-safe.
TGribServices& GribServices() {
    static TGribServices services;
    return services;
}

namespace {
// One counter per layer, all starting at 0; only LayerChanged raises them.
std::array<uint64_t, kLayerCount> g_layerVersions{};
}

void LayerChanged(int layer) {
    // Indices outside 0 … kLayerCount-1 are ignored, so a caller may pass any layer number.
    if (layer < 0 || layer >= kLayerCount) return;
    ++g_layerVersions[size_t(layer)];
}

// A layer out of range reads as 0, the same as a layer that never changed.
uint64_t LayerVersion(int layer) { return layer >= 0 && layer < kLayerCount ? g_layerVersions[size_t(layer)] : 0; }

}  // namespace nimbrel

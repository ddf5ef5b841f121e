#pragma once
// The layer order as a list a person rearranges: captions, the list (top first) and the
// order rebuilt from a rearranged list. No widgets.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "render/render.h"

namespace nimbrel {

// The title of the placefile layer in a slot; nothing when the slot holds no layer.
using TPlacefileTitleFn = std::function<std::optional<std::string>(int slot)>;

// "Color Fill Layer", "Contour Layer", "Vector Field Layer", "Fill Overlay Layer",
// "Geographic lines", "City labels", "*" + title for a placefile.
std::string LayerOrderCaption(const TLayerOrder& entry, const std::string& placefileTitle = {});

struct TLayerOrderItem {
    std::string caption;
    TLayerOrder entry;
};
// The list shown: the last entry (painted last, on top) first. Placefile entries whose slot
// holds no layer are left out.
std::vector<TLayerOrderItem> LayerOrderItems(const TLayerOrderStack& order, const TPlacefileTitleFn& title);
// The order from a list (top first): bottom entry first, one entry per placefile slot.
TLayerOrderStack LayerOrderFromList(const std::vector<TLayerOrder>& topFirst);
// Registers a placefile layer at the top unless its slot has an entry already. True when added.
bool AddPlacefileToLayerOrder(TLayerOrderStack& order, int slot);

}  // namespace nimbrel

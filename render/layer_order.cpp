/*
 * Converts between the layer stack, which is stored bottom first in paint order, and the top-first
 * list a person rearranges. Entries are captioned by type and index, and placefile entries take
 * their titles from a callback. Rebuilding a stack from the list drops repeated entries, and new
 * placefiles are pushed on top.
 */
#include "render/layer_order.h"

#include <algorithm>

namespace nimbrel {

// Model layers (type 0) are captioned by index 0 to 3; unknown types or indexes give an empty
// caption.
std::string LayerOrderCaption(const TLayerOrder& e, const std::string& placefileTitle) {
    switch (e.dType) {
    case 0:
        switch (e.dIdx) {
        case 0: return "Color Fill Layer";
        case 1: return "Contour Layer";
        case 2: return "Vector Field Layer";
        case 3: return "Fill Overlay Layer";
        default: return {};
        }
    case 1: return "Geographic lines";
    case 2: return "*" + placefileTitle;
    case 3: return "City labels";
    default: return {};
    }
}

std::vector<TLayerOrderItem> LayerOrderItems(const TLayerOrderStack& order, const TPlacefileTitleFn& title) {
    std::vector<TLayerOrderItem> items;
    // Walks the stack backwards so the top-painted entry comes first. A placefile is skipped when
    // no callback is set or it returns nothing.
    for (auto it = order.rbegin(); it != order.rend(); ++it) {
        std::string pfTitle;
        if (it->dType == 2) {
            std::optional<std::string> t = title ? title(it->dIdx) : std::nullopt;
            if (!t) continue;
            pfTitle = *t;
        }
        items.push_back({LayerOrderCaption(*it, pfTitle), *it});
    }
    return items;
}

TLayerOrderStack LayerOrderFromList(const std::vector<TLayerOrder>& topFirst) {
    TLayerOrderStack order;
    for (auto it = topFirst.rbegin(); it != topFirst.rend(); ++it) {
        // Walking from the bottom keeps the lowest copy of a repeated entry and drops the copies
        // listed above it.
        if (std::find(order.begin(), order.end(), *it) != order.end()) continue;
        order.push_back(*it);
    }
    return order;
}

bool AddPlacefileToLayerOrder(TLayerOrderStack& order, int slot) {
    const TLayerOrder e{2, static_cast<uint8_t>(slot)};
    if (std::find(order.begin(), order.end(), e) != order.end()) return false;
    order.push_back(e);
    return true;
}

}  // namespace nimbrel

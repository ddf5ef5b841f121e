// The layer order as the list the panel shows: captions, top-first order, placefile entries
// (one per slot, freed ones left out) and the order rebuilt from a rearranged list.
#include <gtest/gtest.h>

#include "render/layer_order.h"

using namespace nimbrel;

TEST(LayerOrderList, CaptionsTopFirstAndRoundTrip) {
    std::vector<std::string> captions;
    for (auto& i : LayerOrderItems(DefaultLayerOrder(), {})) captions.push_back(i.caption);
    EXPECT_EQ(captions, (std::vector<std::string>{"City labels", "Vector Field Layer", "Geographic lines",
                                                  "Fill Overlay Layer", "Contour Layer", "Color Fill Layer"}));
    std::vector<TLayerOrder> topFirst;
    for (auto& i : LayerOrderItems(DefaultLayerOrder(), {})) topFirst.push_back(i.entry);
    EXPECT_EQ(LayerOrderFromList(topFirst), DefaultLayerOrder());
}

TEST(LayerOrderList, PlacefileEntries) {
    TLayerOrderStack order = DefaultLayerOrder();
    EXPECT_TRUE(AddPlacefileToLayerOrder(order, 1));
    EXPECT_TRUE(AddPlacefileToLayerOrder(order, 4));
    // A slot that has an entry already gets no second one.
    EXPECT_FALSE(AddPlacefileToLayerOrder(order, 1));
    EXPECT_EQ(order.size(), 8u);
    // Slot 4 was freed: it leaves the list and, rebuilt from the list, the order.
    auto title = [](int slot) -> std::optional<std::string> {
        if (slot == 1) return std::string("Spotter reports");
        return std::nullopt;
    };
    auto items = LayerOrderItems(order, title);
    ASSERT_EQ(items.size(), 7u);
    EXPECT_EQ(items[0].caption, "*Spotter reports");
    EXPECT_EQ(items[0].entry, (TLayerOrder{2, 1}));
    std::vector<TLayerOrder> topFirst;
    for (auto& i : items) topFirst.push_back(i.entry);
    const TLayerOrderStack rebuilt = LayerOrderFromList(topFirst);
    EXPECT_EQ(rebuilt.size(), 7u);
    EXPECT_EQ(rebuilt.back(), (TLayerOrder{2, 1}));
    // Duplicates in a list collapse to one entry.
    topFirst.push_back({2, 1});
    EXPECT_EQ(LayerOrderFromList(topFirst).size(), 7u);
    EXPECT_EQ(LayerOrderCaption({0, 3}), "Fill Overlay Layer");
    EXPECT_EQ(LayerOrderCaption({0, 2}), "Vector Field Layer");
}

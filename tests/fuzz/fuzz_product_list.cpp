// The product list built from inventory lines of every shape (NCEP ".idx", time-tagged remote
// lines, decoder listings), with the inventory's ".parsed" product cache when one is present, and
// the product page's model on top of it (filters, favorites, search, sorting, "LOAD").
//
// Input: the inventory text; bytes after a line "#parsed" are the image of a ".parsed" cache file.
// The options vary with the input's size, so that plain inventories are seeds as they are.
#include <filesystem>

#include "fuzz_support.h"
#include "workflow/product_list.h"
#include "workflow/product_list_model.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

namespace {

const NameTables& Names() {
    static NameTables t;
    static const bool ready = [] {
        t.SetTables({"TMP", "APCP", "UGRD", "VGRD", "HGT"},
                    {"TEMPERATURE", "TOTAL PRECIPITATION", "U-COMPONENT OF WIND", "V-COMPONENT OF WIND",
                     "GEOPOTENTIAL HEIGHT"},
                    {"REFC"}, {"Composite reflectivity"}, {"dB"});
        t.SetLevelCaptions({{"HTGL", "m above ground", true, "m"}, {"ISBL", "mb", true, "Pa"}, {"SFC", "surface", false, ""}});
        return true;
    }();
    (void)ready;
    return t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const size_t flags = size * 2654435761u >> 7;
    const std::string_view input = AsText(data, size);
    const size_t marker = input.find("\n#parsed\n");
    const std::string_view text = input.substr(0, marker);
    const std::string_view cache = marker == std::string_view::npos ? std::string_view() : input.substr(marker + 9);

    ProductListOptions o;
    o.remoteIdx = flags & 1;
    o.localMode = flags & 2;
    o.localInventoryModel = flags & 4;
    o.multiTimeLocal = flags & 8;
    o.selectedValidTime = 41000.25;
    o.showFrontogenesis = flags & 16;
    o.showTemperatureGradient = flags & 32;

    const std::string idxPath = ScratchDir() + "inventory.idx";
    std::filesystem::remove(idxPath + ".parsed");
    const bool cached = marker != std::string_view::npos;
    if (cached) WriteScratch("inventory.idx.parsed", reinterpret_cast<const uint8_t*>(cache.data()), cache.size());
    const TExplodeArray lines = SplitLines(text);

    const ProductListResult r = CreateProductList(cached ? idxPath : std::string(), lines, o, Names());
    for (const TParsedProductRec& p : r.products) {
        FUZZ_CHECK(p.level.size() <= 64 && p.name.size() <= 64 && p.extra.size() <= 32);
        if (!cached) FUZZ_CHECK(p.idx >= 0 && size_t(p.idx) < lines.size());
    }
    const int mode = (flags >> 6) % 3;
    for (size_t i = 0; i <= lines.size() && i < 64; ++i) {
        bool outOfRange = false;
        PLineToStr(lines, int(i), mode, flags & 1, flags & 2, Names(), &outOfRange);
        FUZZ_CHECK(outOfRange == (i >= lines.size()));
    }

    // The page: every row is selectable and loads the inventory line it names.
    ProductListModel model(Names(), ScratchDir());
    model.LoadFavorites();
    model.Build(cached ? idxPath : std::string(), lines, o);
    const size_t rows = model.Rows().size();
    for (size_t i = 0; i < rows && i < 8; ++i) {
        model.SelectRow(int(i));
        model.ToggleFavorite();
        model.LoadEnabled();
        model.SelectedLine();
    }
    model.SetFilter(ProductFilter::Favorites);
    model.ClickColumn(flags % 3, true);
    model.SetFilter(ProductFilter::Derived);
    model.SetFilter(ProductFilter::Basic);
    model.ClickColumn(1, false);
    if (!lines.empty()) model.Search(lines.front().substr(0, 8));
    std::filesystem::remove(model.FavoritesPath());
    return 0;
}

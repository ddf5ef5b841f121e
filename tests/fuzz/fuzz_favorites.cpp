// "favorites.dat" (and the basic list, same form): product lines split on "|", matched against
// the rows of a product list and written back when a favorite is toggled.
#include <filesystem>

#include "fuzz_support.h"
#include "workflow/product_list_model.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

namespace {

const TExplodeArray& Inventory() {
    static const TExplodeArray lines = {
        "1:0:d=2014040112:TMP:2 m above ground:6 hour fcst:",
        "2:4000:d=2014040112:UGRD:10 m above ground:6 hour fcst:",
        "3:8000:d=2014040112:VGRD:10 m above ground:6 hour fcst:",
        "4:12000:d=2014040112:APCP:surface:0-6 hour acc fcst:",
        "5:16000:d=2014040112:HGT:500 mb:6 hour fcst:",
    };
    return lines;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static const NameTables names;
    const std::string path = WriteScratch("favorites.dat", data, size);
    const std::vector<TBasicProdRec> read = ReadProductLines(path);

    ProductListModel model(names, ScratchDir());
    model.LoadFavorites();
    FUZZ_CHECK(model.Favorites().size() == read.size());
    model.Build("", Inventory(), ProductListOptions{});
    model.SetFilter(ProductFilter::Favorites);
    for (size_t i = 0; i < model.FilteredRows().size(); ++i) {
        model.SelectFilteredRow(int(i));
        FUZZ_CHECK(model.SelectedRow() >= 0 && size_t(model.SelectedRow()) < model.Rows().size());
    }
    // Toggling a favorite twice writes the file twice; what is read back keeps every favorite.
    model.SetFilter(ProductFilter::Full);
    model.SelectRow(0);
    if (model.ToggleFavorite() && model.ToggleFavorite()) {
        ProductListModel again(names, ScratchDir());
        again.LoadFavorites();
        size_t kept = 0;  // lines without a level and a name are not written back
        for (const TBasicProdRec& f : model.Favorites()) kept += f.prod.size() >= 2;
        FUZZ_CHECK(again.Favorites().size() == kept);
    }
    std::filesystem::remove(path);
    return 0;
}

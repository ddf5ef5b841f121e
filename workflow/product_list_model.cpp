#include "workflow/product_list_model.h"

#include <algorithm>
#include <numeric>

#include "common/files.h"
#include "common/shipped_copy.h"

namespace nimbrel {

namespace {

constexpr uint32_t kAqua = 0xFF00FFFF;
constexpr uint32_t kBlack = 0xFF000000;
constexpr uint32_t kGray = 0xFF808080;
constexpr uint32_t kBlue = 0xFF0000FF;
constexpr uint32_t kSkyBlue = 0xFFA6CAF0;

bool EndsWith(std::string_view text, std::string_view tail) {
    return text.size() >= tail.size() && text.substr(text.size() - tail.size()) == tail;
}

// Upper case without blanks: the form search compares.
std::string SearchForm(std::string_view text) {
    std::string out;
    for (char c : UpperCase(text))
        if (c != ' ' && c != '\t') out += c;
    return out;
}

// Index of the first row with the same caption and first sub-item as row, or -1.
int FindSame(const std::vector<TProductRow>& rows, const TProductRow& row) {
    for (size_t k = 0; k < rows.size(); ++k)
        if (rows[k].SameProduct(row)) return static_cast<int>(k);
    return -1;
}

bool EntryMatches(const TBasicProdRec& e, const TProductRow& row) {
    return e.prod.size() >= 2 && !row.subItems.empty() && e.prod[0] == row.caption && e.prod[1] == row.subItems[0];
}

}  // namespace

std::string TProductRow::Text() const {
    std::string t = caption;
    for (const std::string& s : subItems) t += s;
    return t;
}

bool TProductRow::SameProduct(const TProductRow& other) const {
    if (caption != other.caption) return false;
    if (subItems.empty() || other.subItems.empty()) return subItems.empty() && other.subItems.empty();
    return subItems[0] == other.subItems[0];
}

std::vector<TBasicProdRec> ReadProductLines(const std::string& path) {
    std::vector<TBasicProdRec> out;
    for (const std::string& line : ReadLines(path)) out.push_back(TBasicProdRec{Explode("|", line), false});
    return out;
}

bool EnsureBasicList(const std::string& programDir, const std::string& dataDir) {
    return CopyFileIfMissing(IncludeTrailingSlash(programDir) + "indices/basic.dat", IncludeTrailingSlash(dataDir) + "basic.dat");
}

ProductListModel::ProductListModel(const NameTables& names, std::string dataDir)
    : names_(names), dataDir_(dataDir.empty() ? std::string() : IncludeTrailingSlash(dataDir)) {}

void ProductListModel::LoadFavorites() { favorites_ = ReadProductLines(FavoritesPath()); }

bool ProductListModel::SaveFavorites() const {
    std::vector<std::string> lines;
    for (const TBasicProdRec& f : favorites_) {
        if (f.prod.size() < 2) continue;
        std::string line;
        for (size_t i = 0; i < f.prod.size(); ++i) line += (i ? "|" : "") + f.prod[i];
        lines.push_back(std::move(line));
    }
    return WriteLinesAtomic(FavoritesPath(), lines);
}

int ProductListModel::FindFavorite(const TProductRow& row) const {
    for (size_t i = 0; i < favorites_.size(); ++i)
        if (EntryMatches(favorites_[i], row)) return static_cast<int>(i);
    return -1;
}

void ProductListModel::ShowPlaceholder(const std::string& text) {
    rows_.clear();
    rows2_.clear();
    derived_.clear();
    lines_.clear();
    TProductRow r;
    r.caption = text;
    rows_.push_back(std::move(r));
    sel_ = sel2_ = -1;
    UpdateFavoriteButton();
}

void ProductListModel::Build(const std::string& idxPath, const TExplodeArray& lines, const ProductListOptions& options) {
    const std::string before = sel_ >= 0 ? rows_[sel_].Text() : std::string();
    rows_.clear();
    lines_ = lines;
    ProductListResult res = CreateProductList(idxPath, lines, options, names_);
    for (const TParsedProductRec& p : res.products) {
        TProductRow r;
        r.caption = p.level;
        r.subItems = {p.name, p.extra};
        r.overlayIndex = p.idx;
        rows_.push_back(std::move(r));
    }
    derived_ = std::move(res.derived);
    for (size_t i = 0; i < derived_.size(); ++i) {
        TProductRow r;
        r.caption = derived_[i].level;
        r.subItems = {derived_[i].name};
        r.imageIndex = static_cast<int>(i) + 1;
        rows_.push_back(std::move(r));
    }
    MarkFavorites();
    sel_ = before.empty() ? -1 : FindRowByText(before);
    if (FilteredVisible()) ApplyFilter();
    UpdateFavoriteButton();
}

void ProductListModel::MarkFavorites() {
    for (TBasicProdRec& f : favorites_) f.scan = false;
    for (TProductRow& row : rows_) {
        for (TBasicProdRec& f : favorites_) {
            if (f.scan || !EntryMatches(f, row)) continue;
            f.scan = true;
            row.stateIndex = 1;
            break;
        }
    }
}

int ProductListModel::FindRowByText(const std::string& text) const {
    for (size_t i = 0; i < rows_.size(); ++i)
        if (rows_[i].Text() == text) return static_cast<int>(i);
    return -1;
}

void ProductListModel::SelectRow(int i) {
    sel_ = (i >= 0 && static_cast<size_t>(i) < rows_.size()) ? i : -1;
    if (LoadEnabled()) selectedText_ = rows_[sel_].Text();
    UpdateFavoriteButton();
}

void ProductListModel::SelectFilteredRow(int i) {
    sel2_ = (i >= 0 && static_cast<size_t>(i) < rows2_.size()) ? i : -1;
    SelectRow(sel2_ >= 0 ? FindSame(rows_, rows2_[sel2_]) : -1);
}

void ProductListModel::SetFilter(ProductFilter f) {
    filter_ = f;
    ApplyFilter();
}

void ProductListModel::ApplyFilter() {
    rows2_.clear();
    sel2_ = -1;
    if (filter_ == ProductFilter::Full) {
        UpdateFavoriteButton();
        return;
    }
    auto copyMatching = [this](std::vector<TBasicProdRec>& entries) {
        for (TBasicProdRec& e : entries) e.scan = false;
        for (const TProductRow& row : rows_) {
            if (row.subItems.empty()) continue;
            for (TBasicProdRec& e : entries) {
                if (e.scan || !EntryMatches(e, row)) continue;
                e.scan = true;
                rows2_.push_back(row);
                break;
            }
        }
    };
    if (filter_ == ProductFilter::Basic) {
        std::vector<TBasicProdRec> basic = ReadProductLines(BasicPath());
        copyMatching(basic);
    } else if (filter_ == ProductFilter::Favorites) {
        std::vector<TBasicProdRec> favs = favorites_;
        copyMatching(favs);
    } else {
        for (const TProductRow& row : rows_)
            if (row.imageIndex > 0) rows2_.push_back(row);
    }
    int none = -1;
    SortRows(rows2_, none);
    if (!rows2_.empty()) {
        int pick = sel_ >= 0 ? FindSame(rows2_, rows_[sel_]) : -1;
        SelectFilteredRow(pick >= 0 ? pick : 0);
    }
    UpdateFavoriteButton();
}

void ProductListModel::UpdateFavoriteButton() {
    bool fav = sel_ >= 0 && !rows_[sel_].subItems.empty() && FindFavorite(rows_[sel_]) >= 0;
    favCaption_ = fav ? kUnfavoriteCaption : kFavoriteCaption;
}

bool ProductListModel::ToggleFavorite() {
    if (sel_ < 0 || (FilteredVisible() && sel2_ < 0)) return false;
    TProductRow& row = rows_[sel_];
    if (row.subItems.empty()) return false;
    const bool adding = favCaption_ == kFavoriteCaption;
    if (adding) {
        if (FindFavorite(row) < 0) favorites_.push_back(TBasicProdRec{{row.caption, row.subItems[0]}, false});
    } else if (int f = FindFavorite(row); f >= 0) {
        favorites_.erase(favorites_.begin() + f);
    }
    SaveFavorites();
    row.stateIndex = adding ? 1 : 0;
    if (FilteredVisible() && sel2_ >= 0) rows2_[sel2_].stateIndex = row.stateIndex;
    favCaption_ = adding ? kUnfavoriteCaption : kFavoriteCaption;
    if (filter_ == ProductFilter::Favorites) ApplyFilter();
    return true;
}

bool ProductListModel::Search(const std::string& text) {
    const std::string needle = SearchForm(text);
    if (needle.empty()) return false;
    const std::vector<TProductRow>& list = FilteredVisible() ? rows2_ : rows_;
    for (size_t i = 0; i < list.size(); ++i) {
        if (SearchForm(list[i].Text()).find(needle) == std::string::npos) continue;
        if (FilteredVisible())
            SelectFilteredRow(static_cast<int>(i));
        else
            SelectRow(static_cast<int>(i));
        if (LoadEnabled()) selectedText_ = rows_[sel_].Text();
        return true;
    }
    return false;
}

void ProductListModel::SortRows(std::vector<TProductRow>& rows, int& selected) const {
    const int col = sortColumn_;
    const bool desc = sortDescending_;
    auto key = [col](const TProductRow& a, const TProductRow& b, bool first) -> std::string {
        const TProductRow& r = first ? a : b;
        if (col > 0 && static_cast<size_t>(col - 1) < a.subItems.size() &&
            static_cast<size_t>(col - 1) < b.subItems.size())
            return UpperCase(r.subItems[col - 1]);
        return UpperCase(r.caption);
    };
    std::vector<size_t> order(rows.size());
    std::iota(order.begin(), order.end(), 0);
    std::stable_sort(order.begin(), order.end(), [&](size_t ia, size_t ib) {
        const TProductRow& a = rows[ia];
        const TProductRow& b = rows[ib];
        int c = key(a, b, true).compare(key(a, b, false));
        return desc ? c > 0 : c < 0;
    });
    std::vector<TProductRow> sorted;
    sorted.reserve(rows.size());
    int newSel = -1;
    for (size_t k = 0; k < order.size(); ++k) {
        if (static_cast<int>(order[k]) == selected) newSel = static_cast<int>(k);
        sorted.push_back(std::move(rows[order[k]]));
    }
    rows = std::move(sorted);
    selected = newSel;
}

void ProductListModel::ClickColumn(int column, bool filteredList) {
    sortColumn_ = column;
    // The first click sorts ascending; every later click turns the direction around.
    if (sortClicked_) sortDescending_ = !sortDescending_;
    sortClicked_ = true;
    if (filteredList)
        SortRows(rows2_, sel2_);
    else
        SortRows(rows_, sel_);
}

bool ProductListModel::LoadEnabled() const {
    return sel_ >= 0 && !EndsWith(rows_[sel_].Text(), "...");
}

bool ProductListModel::ActivateRow(int i) {
    if (FilteredVisible())
        SelectFilteredRow(i);
    else
        SelectRow(i);
    return LoadEnabled();
}

int ProductListModel::SelectedLine() const { return sel_ >= 0 ? rows_[sel_].overlayIndex : -1; }

int ProductListModel::SelectedDerivedIndex() const {
    return sel_ >= 0 && rows_[sel_].imageIndex > 0 ? rows_[sel_].imageIndex - 1 : -1;
}

TRowColors ProductListModel::RowColors(const TProductRow& row) {
    if (row.stateIndex == 1) return {kBlue, kSkyBlue};
    if (row.imageIndex > 0) return {kAqua, kGray};
    return {kAqua, kBlack};
}

}  // namespace nimbrel

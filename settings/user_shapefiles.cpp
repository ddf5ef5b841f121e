/*
 * Keeps the user's shapefile list in memory and rewrites shapefiles.dat after every add or remove.
 * Adding checks the file with shapelib and queues it for loading; removing empties its loaded
 * layer first.
 */
#include "settings/user_shapefiles.h"

#include <shapefil.h>
#include <unistd.h>

#include "common/files.h"
#include "common/paths.h"
#include "geo/shapefiles.h"

namespace nimbrel {

std::vector<std::string> UserShapefiles;

std::string UserShapefilesPath() { return DataDir() + "shapefiles.dat"; }

void LoadUserShapefiles() { UserShapefiles = ReadLines(UserShapefilesPath()); }

bool SaveUserShapefiles() {
    ::unlink(UserShapefilesPath().c_str());
    return WriteLinesAtomic(UserShapefilesPath(), UserShapefiles);
}

std::string UserShapefileListText(const std::string& path) {
    // A 40-character path shows only its last 30 characters.
    return path.size() > 30 ? path.substr(path.size() - 30) : path;
}

TAddShapefileResult AddUserShapefile(const std::string& path) {
    if (path.empty() || !FileExists(path)) return TAddShapefileResult::Missing;
    // The file is opened only to test that shapelib can read it, then closed at once.
    SHPHandle shp = SHPOpen(path.c_str(), "rb");
    if (!shp) return TAddShapefileResult::NotAShapefile;
    SHPClose(shp);
    // There is no check for duplicates, so a path already listed is appended again.
    UserShapefiles.push_back(path);
    SaveUserShapefiles();
    QueueShapefileLoad(path, true);
    return TAddShapefileResult::Added;
}

bool RemoveUserShapefile(size_t index) {
    if (index >= UserShapefiles.size()) return false;
    const std::string path = UserShapefiles[index];
    if (ShapefileLayerPtr layer = ShapefileLayers().Find(path)) {
        auto copy = std::make_shared<TMapShapefile>(*layer);
        copy->shapes.clear();
        ShapefileLayers().Install(std::move(copy));
    }
    UserShapefiles.erase(UserShapefiles.begin() + long(index));
    return SaveUserShapefiles();
}

}  // namespace nimbrel

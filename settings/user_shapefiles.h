#pragma once
// The user's own shapefiles: the list in DataDir + "shapefiles.dat" (one path per line, loaded
// at every start) and the add / remove rules of the "User Shapefiles" window.
#include <string>
#include <vector>

namespace nimbrel {

extern std::vector<std::string> UserShapefiles;

std::string UserShapefilesPath();  // DataDir() + "shapefiles.dat"
void LoadUserShapefiles();
bool SaveUserShapefiles();

// The list's text for a path: its last 30 characters.
std::string UserShapefileListText(const std::string& path);

enum class TAddShapefileResult { Added, Missing, NotAShapefile };
inline constexpr const char* kMissingShapefileText = "Please load a valid ESRI shapefile.";
inline constexpr const char* kNotAShapefileText = "Not a valid ESRI shapefile";
// "Add": checks the file with shapelib, appends it, saves the list and queues it for loading.
TAddShapefileResult AddUserShapefile(const std::string& path);
// "Remove": the loaded layer of that path loses its shapes (on a copy swapped in whole), the
// path leaves the list and the file is written anew. The caller rebuilds the line tiles.
bool RemoveUserShapefile(size_t index);

}  // namespace nimbrel

#pragma once
// Shipped files that the user keeps a copy of in the data folder (the basic product list, the
// city label table): copied from the program folder on first use, never overwritten.
#include <string>

namespace nimbrel {

// Copies `from` to `to` (folders made) unless `to` exists; true when it exists afterwards.
bool CopyFileIfMissing(const std::string& from, const std::string& to);

}  // namespace nimbrel

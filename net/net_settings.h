#pragma once
// The download engine's configuration as the settings give it: the server names of
// servers.dat, the transfer settings and the folders. Shared by the viewer and the batch
// command, so both talk to the same servers the same way.
#include <string>

#include "net/download.h"
#include "settings/settings.h"

namespace nimbrel {

// The download engine's configuration from the settings record, the server names and the folders.
NetConfig NetConfigFromSettings(const TSettingsRec& s, const TRemoteHosts& hosts, const std::string& dataDir,
                                const std::string& downloadDir);

}  // namespace nimbrel

/*
 * Builds the engine's NetConfig from the settings record, the host names and the two folders,
 * taking numeric host settings only when they parse and lie in range, and reloading the mirror
 * list from the data folder when one is given.
 */
#include "net/net_settings.h"

#include <chrono>

#include "common/files.h"
#include "common/numbers.h"
#include "net/sources.h"

namespace nimbrel {

NetConfig NetConfigFromSettings(const TSettingsRec& s, const TRemoteHosts& hosts, const std::string& dataDir,
                                const std::string& downloadDir) {
    NetConfig c;
    c.ftpServer = hosts.FTPServer;
    c.nomadsServer = hosts.NOMADSServer;
    c.nomadsScheme = hosts.NOMADSScheme;
    c.hrrrMirrorHost = hosts.HRRRMirrorHost;
    c.httpTimeoutMs = s.HTTPTimeout;
    c.networkLogEnabled = s.NetworkLogEnabled;
    c.forceHTTP = s.ForceHTTP;
    c.indicesViaHTTP = s.IndicesViaHTTP;
    c.dataDir = dataDir;
    c.downloadDir = downloadDir;
    c.listingMaxAge = std::chrono::minutes(2);
    // A value that does not parse or falls outside its range leaves the NetConfig default; the
    // merge gap accepts -1, which MergeRanges treats as merging nothing.
    if (auto v = ParseInt(hosts.NOMADSRequestsPerMinute); v && *v >= 0 && *v <= 100000) c.nomadsRequestsPerWindow = int(*v);
    if (auto v = ParseInt(hosts.RequestsPerHost); v && *v >= 1 && *v <= 16) c.maxRequestsPerHost = int(*v);
    if (auto v = ParseInt(hosts.RangeMergeGapBytes); v && *v >= -1) c.rangeMergeGap = *v;
    // The cloud mirrors of the data tree ("sources.dat" in the data folder, defaults written
    // when missing).
    if (!dataDir.empty()) SetSourceMirrors(LoadSourceMirrors(IncludeTrailingSlash(dataDir) + "sources.dat"));
    // With an empty dataDir the mirror list is not reloaded, so the bases come from mirrors set
    // earlier.
    c.mirrorBases = MirrorBases(SourceMirrors());
    return c;
}

}  // namespace nimbrel

// "servers.dat": "Name=value" lines naming the model data hosts. Only plain host names are taken.
#include "fuzz_support.h"
#include "settings/settings.h"

using namespace nimbrel;
using namespace nimbrel::fuzz;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string path = WriteScratch("servers.dat", data, size);
    const TRemoteHosts h = LoadRemoteHostsFile(path);
    FUZZ_CHECK(IsPlainHostName(h.NOMADSServer));
    FUZZ_CHECK(IsPlainHostName(h.FTPServer));
    FUZZ_CHECK(IsPlainHostName(h.HRRRMirrorHost));

    // Saved and read again, the hosts stay as they are.
    FUZZ_CHECK(SaveRemoteHostsFile(h, path));
    const TRemoteHosts again = LoadRemoteHostsFile(path);
    FUZZ_CHECK(again.NOMADSServer == h.NOMADSServer && again.FTPServer == h.FTPServer &&
               again.HRRRMirrorHost == h.HRRRMirrorHost);
    return 0;
}

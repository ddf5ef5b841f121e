/*
 * Start-up helpers are exercised without a window: command-line parsing and help text, creation of
 * the data folders under XDG_DATA_HOME, the routing of an opened data path through injected hooks,
 * a connection test thread against a local socket, the mapping of settings and server names into
 * the download configuration, and the built-in palette against its shipped table. Recorder logs
 * every hook call as text so tests can compare the order of calls. LoopbackListener provides a
 * real listening port, and the connection thread's results are delivered through a
 * ManualDispatcher that the test itself pumps.
 */
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "app/startup.h"
#include "common/dispatcher.h"
#include "common/files.h"
#include "common/numbers.h"
#include "common/strings.h"
#include "grib/palettes.h"
#include "test_support.h"

using namespace nimbrel;

TEST(CommandLine, FilesOptionsAndErrors) {
    // quitMs is -1 when the option is absent, and error tells whether the parser set a non-empty
    // error string.
    struct Case {
        std::vector<std::string> args;
        std::vector<std::string> files;
        bool help, offline;
        int quitMs;
        bool error;
    };
    // "-h" sets help but parsing goes on, so "f" is still a file; "--quit-after-show" without a
    // value gives 0, while a non-numeric value keeps -1 and sets an error. An unknown option sets
    // the error and keeps the files after it.
    const Case cases[] = {
        {{}, {}, false, false, -1, false},
        {{"a.grb2", "/x/b.grib2"}, {"a.grb2", "/x/b.grib2"}, false, false, -1, false},
        {{"--help"}, {}, true, false, -1, false},
        {{"-h", "f"}, {"f"}, true, false, -1, false},
        {{"--offline", "f", "--quit-after-show=250"}, {"f"}, false, true, 250, false},
        {{"--quit-after-show"}, {}, false, false, 0, false},
        {{"--quit-after-show=x"}, {}, false, false, -1, true},
        {{"--bogus", "f"}, {"f"}, false, false, -1, true},
        {{"--", "--help", "-"}, {"--help", "-"}, false, false, -1, false},  // after "--" everything is a file
    };
    for (const auto& c : cases) {
        CommandLine cl = ParseCommandLine(c.args);
        EXPECT_EQ(cl.files, c.files);
        EXPECT_EQ(cl.help, c.help);
        EXPECT_EQ(cl.offline, c.offline);
        EXPECT_EQ(cl.quitAfterShowMs, c.quitMs);
        EXPECT_EQ(!cl.error.empty(), c.error) << cl.error;
    }
    std::string help = HelpText("nimbrel");
    EXPECT_NE(help.find("Usage: nimbrel"), std::string::npos);
    EXPECT_NE(help.find("--help"), std::string::npos);
}

TEST(StartupPaths, EmptyHomeGetsTheFoldersAndASecondStartChangesNothing) {
    const std::string home = test::ScratchDir("app_paths_home");
    // The previous XDG_DATA_HOME is kept so the last line can restore or unset it.
    const char* old = std::getenv("XDG_DATA_HOME");
    std::string saved = old ? old : "";
    ::setenv("XDG_DATA_HOME", home.c_str(), 1);
    ASSERT_TRUE(PrepareStartupPaths("/opt/nimbrel/"));
    // The data folder is XDG_DATA_HOME followed by "Nimbrel/data/", and the program folder is the
    // argument exactly as given.
    EXPECT_EQ(DataDir(), home + "Nimbrel/data/");
    EXPECT_TRUE(DirectoryExists(home + "Nimbrel/data/download"));
    EXPECT_TRUE(DirectoryExists(home + "Nimbrel/data/background_cache"));
    EXPECT_EQ(ProgramDir(), "/opt/nimbrel/");
    // A file placed in the download folder must survive the second call, so preparing the paths
    // again leaves existing folders and their contents alone.
    WriteFileAtomic(home + "Nimbrel/data/download/x.idx", std::string("kept"));
    ASSERT_TRUE(PrepareStartupPaths("/opt/nimbrel/"));
    std::string text;
    EXPECT_TRUE(ReadFileText(home + "Nimbrel/data/download/x.idx", text));
    EXPECT_EQ(text, "kept");
    if (old) ::setenv("XDG_DATA_HOME", saved.c_str(), 1); else ::unsetenv("XDG_DATA_HOME");
}

namespace {
// Each hook appends its name and argument to calls. isCustomSource is true only for paths in
// sources, and validate always returns the fixed valid.
struct Recorder {
    std::vector<std::string> calls;
    DataPathHooks Hooks(bool valid, std::vector<std::string> sources = {}) {
        DataPathHooks h;
        // sources is captured by value, so the hook keeps its own copy of the list after Hooks
        // returns.
        h.isCustomSource = [this, sources](const std::string& p) {
            calls.push_back("isSource " + p);
            for (const auto& s : sources)
                if (s == p) return true;
            return false;
        };
        h.validate = [this, valid](const std::string& p) {
            calls.push_back("validate " + p);
            return valid;
        };
        h.offerAsCustomSource = [this](const std::string& p) { calls.push_back("offer " + p); };
        h.selectCustomSource = [this](const std::string& n) { calls.push_back("select " + n); };
        h.showMessage = [this](const std::string& t) { calls.push_back("message " + t); };
        return h;
    }
};
}  // namespace

TEST(OpenDataPath, MissingPathsAreIgnoredSilently) {
    Recorder r;
    // A missing path calls no hook at all, not even isCustomSource, and a folder is handled the
    // same way.
    EXPECT_EQ(OpenDataPathWith("/no/such/file.grb2", r.Hooks(true)), OpenDataPathResult::Missing);
    EXPECT_TRUE(r.calls.empty()) << "nothing is asked, nothing is shown";
    const std::string dir = test::ScratchDir("open_missing");
    EXPECT_EQ(OpenDataPathWith(dir, r.Hooks(true)), OpenDataPathResult::Missing) << "a folder is no file";
    EXPECT_TRUE(r.calls.empty());
}

TEST(OpenDataPath, NewFilesAreValidatedThenOffered) {
    const std::string dir = test::ScratchDir("open_new");
    const std::string f = dir + "gfs.t00z.pgrb2.0p25.f000";
    WriteFileAtomic(f, std::string("GRIB"));
    Recorder ok;
    EXPECT_EQ(OpenDataPathWith(f, ok.Hooks(true)), OpenDataPathResult::Offered);
    // A new file goes isSource, validate, offer in that order; an invalid one stops after validate
    // without any message.
    EXPECT_EQ(ok.calls, (std::vector<std::string>{"isSource " + f, "validate " + f, "offer " + f}));
    Recorder bad;
    EXPECT_EQ(OpenDataPathWith(f, bad.Hooks(false)), OpenDataPathResult::Invalid);
    EXPECT_EQ(bad.calls, (std::vector<std::string>{"isSource " + f, "validate " + f}));
    // Without a decoder check every existing file is offered.
    EXPECT_EQ(OpenDataPathWith(f, DataPathHooks{}), OpenDataPathResult::Offered);
}

TEST(OpenDataPath, KnownSourcesAreSelectedNotAddedAgain) {
    const std::string dir = test::ScratchDir("open_known");
    const std::string f = dir + "nam.grb2";
    WriteFileAtomic(f, std::string("GRIB"));
    Recorder r;
    EXPECT_EQ(OpenDataPathWith(f, r.Hooks(true, {f})), OpenDataPathResult::SelectedExisting);
    // A known source is selected by its file name alone ("nam.grb2") and is never validated.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"isSource " + f, "select nam.grb2"}));
}

TEST(OpenDataPath, PathsOf256CharactersAreRefused) {
    std::string dir = test::ScratchDir("open_long");
    std::string sub = dir;
    while (sub.size() < 200) sub += "d123456789/";
    ASSERT_TRUE(ForceDirectories(sub));
    std::string f255 = sub + std::string(255 - sub.size(), 'a');
    std::string f256 = sub + std::string(256 - sub.size(), 'b');
    ASSERT_EQ(f255.size(), 255u);
    WriteFileAtomic(f255, std::string("x"));
    WriteFileAtomic(f256, std::string("x"));
    Recorder r;
    EXPECT_EQ(OpenDataPathWith(f255, r.Hooks(true)), OpenDataPathResult::Offered);
    r.calls.clear();
    EXPECT_EQ(OpenDataPathWith(f256, r.Hooks(true)), OpenDataPathResult::TooLong);
    // At 256 characters isCustomSource still runs first, then the length message is shown, and
    // validate is never called.
    EXPECT_EQ(r.calls, (std::vector<std::string>{"isSource " + f256,
                                                 "message Source path exceeds maximum length of 255 characters"}));
}

namespace {
// A listening socket on 127.0.0.1 with an ephemeral port.
struct LoopbackListener {
    int fd = -1;
    int port = 0;
    // sin_port stays zero from the value initialisation, so bind takes an ephemeral port, which
    // getsockname then reads back into port.
    LoopbackListener() {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    // The closed-port case below relies on the destructor closing the socket.
    ~LoopbackListener() { ::close(fd); }
};
}  // namespace

TEST(InternetTest, ConnectsToALoopbackServerAndReportsOnTheUiThread) {
    // Callbacks from the test thread run only inside ui.RunUntil, so result is written on the
    // test's own thread.
    ManualDispatcher ui;
    SetUiDispatcher(&ui);
    LoopbackListener server;
    int result = -1;
    {
        // The thread object lives only in this block, so its destructor has run before result is
        // checked. The callback stores its bool as 1 or 0, while -1 means no report yet.
        THTTPTestThread t("127.0.0.1:" + std::to_string(server.port), 3000, [&](bool ok) { result = ok; });
        EXPECT_TRUE(ui.RunUntil([&] { return result != -1; }, std::chrono::seconds(10)));
    }
    EXPECT_EQ(result, 1);

    // A closed port: the failure is reported too.
    int closedPort;
    {
        // The listener is destroyed at the end of this block, so its port number is known but
        // nothing listens on it any more, and the report is 0.
        LoopbackListener gone;
        closedPort = gone.port;
    }
    result = -1;
    {
        THTTPTestThread t("127.0.0.1:" + std::to_string(closedPort), 3000, [&](bool ok) { result = ok; });
        EXPECT_TRUE(ui.RunUntil([&] { return result != -1; }, std::chrono::seconds(10)));
    }
    EXPECT_EQ(result, 0);
    std::atomic<bool> stop{false};
    // TryConnect refuses a non-numeric port and an empty address, here with a 100 ms limit and a
    // stop flag that is never set.
    EXPECT_FALSE(THTTPTestThread::TryConnect("127.0.0.1:notaport", 100, stop));
    EXPECT_FALSE(THTTPTestThread::TryConnect("", 100, stop));
    // The dispatcher is unset before ui goes out of scope.
    SetUiDispatcher(nullptr);
}

TEST(NetworkSettings, TheDownloadEngineGetsTheSettingsAndServerNames) {
    TSettingsRec s;
    s.HTTPTimeout = 4321;
    s.NetworkLogEnabled = true;
    s.ForceHTTP = false;
    s.IndicesViaHTTP = false;
    TRemoteHosts h;
    h.NOMADSServer = "127.0.0.1:8081";
    h.FTPServer = "127.0.0.1:2121";
    h.HRRRMirrorHost = "localhost:8082";
    // The last two arguments become dataDir and downloadDir verbatim.
    NetConfig c = NetConfigFromSettings(s, h, "/d/", "/d/download/");
    EXPECT_EQ(c.nomadsServer, "127.0.0.1:8081");
    EXPECT_EQ(c.ftpServer, "127.0.0.1:2121");
    EXPECT_EQ(c.hrrrMirrorHost, "localhost:8082");
    EXPECT_EQ(c.FTPRoot(), "ftp://127.0.0.1:2121/pub/");
    EXPECT_EQ(c.NOMADSRoot(), "https://127.0.0.1:8081/pub/") << "NOMADS over verified https unless told otherwise";
    EXPECT_EQ(c.HRRRMirrorPath(), "localhost:8082/data/hrrr/");
    EXPECT_EQ(c.httpTimeoutMs, 4321);
    EXPECT_TRUE(c.networkLogEnabled);
    EXPECT_FALSE(c.forceHTTP);
    EXPECT_FALSE(c.indicesViaHTTP);
    EXPECT_EQ(c.dataDir, "/d/");
    EXPECT_EQ(c.downloadDir, "/d/download/");
    // The engine's manners come from "servers.dat"; a value out of range keeps the default.
    EXPECT_EQ(c.nomadsRequestsPerWindow, 120);
    EXPECT_EQ(c.rateWindowMs, 60000);
    EXPECT_EQ(c.maxRequestsPerHost, 4);
    h.NOMADSRequestsPerMinute = "60";
    h.RequestsPerHost = "99";
    h.RangeMergeGapBytes = "-1";
    c = NetConfigFromSettings(s, h, "/d/", "/d/download/");
    // "60" is taken, "99" requests per host is out of range and keeps 4, and a merge gap of "-1"
    // is taken as -1.
    EXPECT_EQ(c.nomadsRequestsPerWindow, 60);
    EXPECT_EQ(c.maxRequestsPerHost, 4);
    EXPECT_EQ(c.rangeMergeGap, -1);
    h.NOMADSScheme = "http";
    EXPECT_EQ(NetConfigFromSettings(s, h, "/d/", "/d/download/").NOMADSRoot(), "http://127.0.0.1:8081/pub/");
    // This checks c, built before the scheme was changed, and expects a listing age of 120000 ms.
    EXPECT_EQ(c.listingMaxAge, std::chrono::milliseconds(120000));
    // The defaults: HTTP for data and listings, as a fresh settings record says.
    NetConfig d = NetConfigFromSettings(TSettingsRec{}, TRemoteHosts{}, "", "");
    EXPECT_TRUE(d.forceHTTP);
    EXPECT_TRUE(d.indicesViaHTTP);
    EXPECT_EQ(d.httpTimeoutMs, 12000);
    EXPECT_EQ(d.nomadsServer, "nomads.ncep.noaa.gov");
}

// The shipped table of the built-in palette (palettes/RadarPalette.builtin beside the viewer)
// and the palette the program builds at start are the same 14 mappings.
TEST(BuiltInPalette, ShippedTableMatchesThePaletteBuiltAtStart) {
    const std::string path = test::BinDir() + "palettes/RadarPalette.builtin";
    ASSERT_TRUE(FileExists(path)) << path;
    std::vector<std::vector<std::string>> rows;
    // Lines are trimmed, blank and '#' lines are skipped, and empty fields from runs of spaces are
    // dropped before a row is kept.
    for (const auto& line : ReadLines(path)) {
        std::string t = Trim(line);
        if (t.empty() || t[0] == '#') continue;
        std::vector<std::string> fields;
        for (const auto& f : Explode(" ", t))
            if (!f.empty()) fields.push_back(f);
        rows.push_back(fields);
    }
    const std::vector<TColorMapping> built = BuiltInRadarMappings();
    ASSERT_EQ(rows.size(), 14u);
    ASSERT_EQ(built.size(), rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
        SCOPED_TRACE("mapping " + std::to_string(i));
        // The six fields are, in order, value, red, green, blue, alpha and the unique flag as 0 or
        // 1.
        ASSERT_EQ(rows[i].size(), 6u) << "value red green blue alpha unique";
        EXPECT_EQ(ParseFloat(rows[i][0]), built[i].value);
        EXPECT_EQ(ParseInt(rows[i][1]), built[i].color.red);
        EXPECT_EQ(ParseInt(rows[i][2]), built[i].color.green);
        EXPECT_EQ(ParseInt(rows[i][3]), built[i].color.blue);
        EXPECT_EQ(ParseInt(rows[i][4]), built[i].color.alpha);
        EXPECT_EQ(ParseInt(rows[i][5]), built[i].unique ? 1 : 0);
        EXPECT_EQ(ToArgb(built[i].color2), ToArgb(built[i].color)) << "both colors of a mapping are equal";
    }
    // Only the unique flag of the final mapping is checked here, and it must be false.
    EXPECT_FALSE(built.back().unique) << "the third field of the last mapping is 0";
}

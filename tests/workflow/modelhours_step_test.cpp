// The forecast-hour step's decisions: what is requested for each kind of model, run and run
// hour, the whole-run downloads, and the time page's "NEXT>".
#include <gtest/gtest.h>

#include "common/files.h"
#include "common/strings.h"
#include "test_support.h"
#include "workflow/modelhours_step.h"

using namespace nimbrel;

namespace {

const TServerRoots kRoots = {"ftp://ftp.example.test/pub/", "http://mirror.example.test/", "/tmp/never-there/"};
const std::string kGfsT =
    "data/nccf/com/gfs/prod/gfs.MODELRUNTIME/MODELHOUR/atmos/gfs.tMODELHOURz.pgrb2.0p25.fFRAMEFORECASTHOUR";

TTimeStepInput Catalogue(const std::string& category, const std::string& model, const std::string& tmpl,
                         const std::string& prefix, std::vector<std::string> runs, int run,
                         std::vector<std::string> hours = {}, int hour = -1) {
    TTimeStepInput in;
    in.categorySelected = true;
    in.category = category;
    in.model = model;
    in.tmpl = tmpl;
    in.hrrrMirror = category == "HRRR (Experimental)";
    in.runPrefix = prefix;
    in.runDirectoryUrl = kRoots.ftpRoot + "data/nccf/com/gfs/prod/";
    in.runs = std::move(runs);
    in.runIndex = run;
    in.runHours = std::move(hours);
    in.runHourIndex = hour;
    return in;
}

}  // namespace

TEST(ForecastHourStep, CatalogueModels) {
    const std::vector<std::string> runs = {"gfs.20240101", "gfs.20240102"};
    const std::vector<std::string> hrs = {"00", "06", "12"};
    struct Case {
        const char* what;
        TTimeStepInput in;
        TTimeStepAction action;
        std::string url, runString;
        bool noRefresh;
    };
    TTimeStepInput redownload = Catalogue("GFS", "GFS 0.25 Deg", kGfsT, "gfs.", runs, 1, hrs, 1);
    redownload.alwaysRedownload = true;
    const Case cases[] = {
        {"run hours first", Catalogue("GFS", "GFS 0.25 Deg", kGfsT, "gfs.", runs, 0),
         TTimeStepAction::RequestRunHourListing, kRoots.ftpRoot + "data/nccf/com/gfs/prod/gfs.20240101/", "", true},
        {"run hours of the last run", Catalogue("GFS", "GFS 0.25 Deg", kGfsT, "gfs.", runs, 1),
         TTimeStepAction::RequestRunHourListing, kRoots.ftpRoot + "data/nccf/com/gfs/prod/gfs.20240102/", "", false},
        {"hour folder", Catalogue("GFS", "GFS 0.25 Deg", kGfsT, "gfs.", runs, 0, hrs, 1),
         TTimeStepAction::RequestForecastListing, kRoots.ftpRoot + "data/nccf/com/gfs/prod/gfs.20240101/06/atmos/",
         "2024010106", true},
        {"last hour of an older run", Catalogue("GFS", "GFS 0.25 Deg", kGfsT, "gfs.", runs, 0, hrs, 2),
         TTimeStepAction::RequestForecastListing, kRoots.ftpRoot + "data/nccf/com/gfs/prod/gfs.20240101/12/atmos/",
         "2024010112", true},
        {"last hour of the last run", Catalogue("GFS", "GFS 0.25 Deg", kGfsT, "gfs.", runs, 1, hrs, 2),
         TTimeStepAction::RequestForecastListing, kRoots.ftpRoot + "data/nccf/com/gfs/prod/gfs.20240102/12/atmos/",
         "2024010212", false},
        {"always redownload", redownload, TTimeStepAction::RequestForecastListing,
         kRoots.ftpRoot + "data/nccf/com/gfs/prod/gfs.20240102/06/atmos/", "2024010206", false},
        {"hour in the file names",
         Catalogue("HRRR", "HRRR CONUS Surface",
                   "data/nccf/com/hrrr/prod/hrrr.MODELRUNTIME/conus/hrrr.tMODELHOURz.wrfsfcfFRAMEFORECASTHOUR.grib2",
                   "hrrr.", {"hrrr.20240101"}, 0, hrs, 0),
         TTimeStepAction::RequestForecastListing, kRoots.ftpRoot + "data/nccf/com/hrrr/prod/hrrr.20240101/conus/",
         "2024010100", true},
        {"date and hour in one folder",
         Catalogue("X", "M", "data/x/mdl.MODELRUNTIMEMODELHOUR/mdl.fFRAMEFORECASTHOUR", "mdl.", {"mdl.2024010112"}, 0),
         TTimeStepAction::RequestForecastListing, kRoots.ftpRoot + "data/x/mdl.2024010112/", "2024010112", false},
        {"navgem run hours", Catalogue("X", "navgem", "data/navgem/MODELRUNTIMEMODELHOUR/navgem_fFRAMEFORECASTHOUR", "",
                                       {"20240101"}, 0),
         TTimeStepAction::RequestRunHourListing, kRoots.ftpRoot + "data/navgem/", "", false},
        {"navgem files", Catalogue("X", "navgem", "data/navgem/MODELRUNTIMEMODELHOUR/navgem_fFRAMEFORECASTHOUR", "",
                                   {"20240101"}, 0, {"00", "12"}, 1),
         TTimeStepAction::RequestForecastListing, kRoots.ftpRoot + "data/navgem/2024010112/", "2024010112", false},
        {"mirror", Catalogue("HRRR (Experimental)", "HRRR Mirror Surface",
                             "data/hrrr/MODELRUNTIMEMODELHOUR/hrrr.tMODELHOURz.wrfsfcfFRAMEFORECASTHOUR.grib2", "",
                             {"202401011200 "}, 0),
         TTimeStepAction::RequestForecastListing, kRoots.mirrorRoot + "data/hrrr/202401011200/", "202401011200", false},
        {"old GFS folders", Catalogue("GFS", "GFS", "", "", {"gfs.2014031812"}, 0), TTimeStepAction::RequestForecastListing,
         kRoots.ftpRoot + "data/nccf/com/gfs/prod/gfs.2014031812/", "gfs.2014031812", false},
        {"old GFS half degree", Catalogue("GFS", "GFS 0.5 Deg", "", "", {"gfs.2014031812"}, 0),
         TTimeStepAction::RequestForecastListing, kRoots.ftpRoot + "data/nccf/com/gfs/prod/gfs.2014031812/master/",
         "gfs.2014031812", false},
        {"no template elsewhere", Catalogue("NAM", "x", "", "", {"nam.20240101"}, 0), TTimeStepAction::None, "", "",
         false},
        {"no run", Catalogue("GFS", "GFS 0.25 Deg", kGfsT, "gfs.", runs, -1), TTimeStepAction::None, "", "", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TTimeStepPlan p = PlanForecastHourStep(c.in, kRoots);
        EXPECT_EQ(p.action, c.action);
        EXPECT_EQ(p.url, c.url);
        EXPECT_EQ(p.runString, c.runString);
        EXPECT_EQ(p.noRefresh, c.noRefresh);
        if (c.action != TTimeStepAction::None) {
            EXPECT_EQ(p.label, kHoursLabelRetrievingIndex);
        }
    }
}

TEST(ForecastHourStep, StormSurgeAndForceRefresh) {
    TTimeStepInput in = Catalogue(
        "GFS", "ETSS Continental 2.5 km",
        "data/nccf/com/etss/prod/etss.MODELRUNTIME/etss.tMODELHOURz.stormsurge.con2p5km.grib2", "etss.",
        {"etss.20240101"}, 0, {"00", "12"}, 1);
    in.forceRefresh = true;
    const TTimeStepPlan p = PlanForecastHourStep(in, kRoots);
    EXPECT_TRUE(p.stormSurge);
    EXPECT_TRUE(p.force);
    EXPECT_EQ(p.url, kRoots.ftpRoot + "data/nccf/com/etss/prod/etss.20240101/");
}

TEST(ForecastHourStep, CustomSources) {
    const std::string dir = test::ScratchDir("hours_step_custom");
    const TServerRoots roots = {kRoots.ftpRoot, kRoots.mirrorRoot, dir};
    TTimeStepInput in;
    in.customMode = 1;
    in.customPath = dir + "local.grib2";
    EXPECT_EQ(PlanForecastHourStep(in, roots).action, TTimeStepAction::LocalFileHours);

    in.customMode = 2;
    ASSERT_TRUE(WriteFileAtomic(in.customPath, std::string_view("GRIB")));
    TTimeStepPlan p = PlanForecastHourStep(in, roots);
    EXPECT_EQ(p.action, TTimeStepAction::InvalidRemoteUrl);
    EXPECT_EQ(p.label, kHoursLabelInvalidUrl);
    for (const char* bad : {"file:///etc/passwd", "/etc/passwd", "gopher://h/x.idx", "", "dict://h/"}) {
        in.customPath = bad;
        EXPECT_EQ(PlanForecastHourStep(in, roots).action, TTimeStepAction::InvalidRemoteUrl) << bad;
    }

    in.customPath = "https://data.example.test/run/x.grib2.idx";
    p = PlanForecastHourStep(in, roots);
    EXPECT_EQ(p.action, TTimeStepAction::RequestRemoteIdx);
    EXPECT_EQ(p.cacheFile, dir + Fnv1aText(in.customPath) + ".idx.dat");
    EXPECT_EQ(p.url, in.customPath);
    EXPECT_FALSE(p.viaFtp);
    // An empty cache file is fetched again; a filled one is used at once unless refresh is forced.
    ASSERT_TRUE(WriteFileAtomic(p.cacheFile, std::string_view("")));
    EXPECT_EQ(PlanForecastHourStep(in, roots).action, TTimeStepAction::RequestRemoteIdx);
    ASSERT_TRUE(WriteFileAtomic(p.cacheFile, std::string_view("1:0:d=2024010100:TMP:surface:anl:\n")));
    EXPECT_EQ(PlanForecastHourStep(in, roots).action, TTimeStepAction::RemoteIdxFromCache);
    in.forceRefresh = true;
    EXPECT_EQ(PlanForecastHourStep(in, roots).action, TTimeStepAction::RequestRemoteIdx);

    in.customPath = "FTP://ftp.example.test/pub/x.idx";
    EXPECT_TRUE(PlanForecastHourStep(in, roots).viaFtp);
}

TEST(DownloadRun, WholeRunFiles) {
    const std::string rtma = "data/nccf/com/rtma/prod/rtma2p5.MODELRUNTIME/rtma2p5.tMODELHOURz.2dvaranl_ndfd.grb2_wexp";
    TDownloadRunPlan p = PlanDownloadRun(Catalogue("Analyses", "RTMA", rtma, "rtma2p5.", {}, -1), kRoots);
    EXPECT_FALSE(p.ok);
    EXPECT_EQ(p.message, kSelectRunMessage);
    p = PlanDownloadRun(Catalogue("Analyses", "RTMA", rtma, "rtma2p5.", {"rtma2p5.20240101"}, 0), kRoots);
    EXPECT_FALSE(p.ok);  // the run hour comes first
    EXPECT_TRUE(p.message.empty());
    p = PlanDownloadRun(Catalogue("Analyses", "RTMA", rtma, "rtma2p5.", {"rtma2p5.20240101"}, 0, {"11", "12"}, 1), kRoots);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.url, kRoots.ftpRoot + "data/nccf/com/rtma/prod/rtma2p5.20240101/rtma2p5.t12z.2dvaranl_ndfd.grb2_wexp");

    const std::string aqm = "data/nccf/com/aqm/prod/aqm.MODELRUNTIME/MODELHOUR/aqm.tMODELHOURz.ave_1hr_o3.227.grib2";
    p = PlanDownloadRun(Catalogue("Air Quality", "AQM", aqm, "aqm.", {"aqm.20240101"}, 0, {"06", "12"}, 0), kRoots);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.url, kRoots.ftpRoot + "data/nccf/com/aqm/prod/aqm.20240101/06/aqm.t06z.ave_1hr_o3.227.grib2");

    const std::string etss = "data/nccf/com/etss/prod/etss.MODELRUNTIME/etss.tMODELHOURz.stormsurge.ala3km.grib2";
    p = PlanDownloadRun(Catalogue("GFS", "ETSS Alaska 3 km", etss, "etss.", {"etss.20240101"}, 0, {"00", "18"}, 1), kRoots);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.url, kRoots.ftpRoot + "data/nccf/com/etss/prod/etss.20240101/etss.t18z.stormsurge.ala3km.grib2");

    // Older storm-surge rows without a template: the grid file named by characters 13-14 of the run entry.
    p = PlanDownloadRun(Catalogue("GFS", "Continental", "", "", {"surge.x.abcd18z"}, 0), kRoots);
    ASSERT_TRUE(p.ok);
    EXPECT_EQ(p.url, kRoots.ftpRoot + "data/nccf/com/gfs/prod/surge.x.abcd18z/grib2.mdlsurgegrid.18con");

    // Other models have nothing to download whole.
    EXPECT_FALSE(PlanDownloadRun(Catalogue("GFS", "GFS 0.25 Deg", kGfsT, "gfs.", {"gfs.20240101"}, 0), kRoots).ok);
}

// A loaded storm-surge layer names its run file again from its forecast-file directory URL (what
// the time step requested) and the run's date and hour: it must be the file the download fetched.
TEST(DownloadRun, SurgeLayerNamesTheDownloadedRunFile) {
    const std::string con = "data/nccf/com/etss/prod/etss.MODELRUNTIME/etss.tMODELHOURz.stormsurge.con2p5km.grib2";
    const std::string ala = "data/nccf/com/etss/prod/etss.MODELRUNTIME/etss.tMODELHOURz.stormsurge.ala3km.grib2";
    const std::string etss = kRoots.ftpRoot + "data/nccf/com/etss/prod/";
    const std::string gfs = kRoots.ftpRoot + "data/nccf/com/gfs/prod/";
    struct Case {
        const char* what;
        TTimeStepInput in;
        std::string runString, runHour;  // the run's date and hour (the messages' reference time)
        std::string expected;
    } cases[] = {
        {"continental, 12z",
         Catalogue("GFS", "ETSS Continental 2.5 km", con, "etss.", {"etss.20240101"}, 0, {"00", "12"}, 1), "20240101",
         "12", etss + "etss.20240101/etss.t12z.stormsurge.con2p5km.grib2"},
        {"alaska, 00z of the second run",
         Catalogue("GFS", "ETSS Alaska 3 km", ala, "etss.", {"etss.20240101", "etss.20240102"}, 1, {"00", "06"}, 0),
         "20240102", "00", etss + "etss.20240102/etss.t00z.stormsurge.ala3km.grib2"},
        // Rows without a template: the run's folder, and the run hour from its entry's characters 13-14.
        {"older continental row", Catalogue("GFS", "Continental", "", "", {"surge.x.abcd18z"}, 0), "", "",
         gfs + "surge.x.abcd18z/grib2.mdlsurgegrid.18con"},
        {"older alaska row", Catalogue("GFS", "Alaska", "", "", {"surge.x.abcd06z"}, 0), "", "",
         gfs + "surge.x.abcd06z/grib2.mdlsurgegrid.06ala"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TDownloadRunPlan download = PlanDownloadRun(c.in, kRoots);
        ASSERT_TRUE(download.ok);
        EXPECT_EQ(download.url, c.expected);
        const TTimeStepPlan step = PlanForecastHourStep(c.in, kRoots);
        ASSERT_EQ(step.action, TTimeStepAction::RequestForecastListing);
        EXPECT_EQ(SurgeRunFileUrlOfLayer(step.url, c.in.tmpl, c.in.model, c.runString, c.runHour), download.url);
    }
    // Nothing to name without a directory, or without a run entry long enough to hold the hour.
    EXPECT_EQ(SurgeRunFileUrlOfLayer("", con, "ETSS Continental 2.5 km", "20240101", "12"), "");
    EXPECT_EQ(SurgeRunFileUrlOfLayer(gfs + "gfs.2024/", "", "Continental", "", ""), "");
}

TEST(TimePageNext, EnabledRules) {
    const std::vector<std::string> runs = {"gfs.20240101"};
    struct Case {
        const char* what;
        TTimeStepInput in;
        bool modelNext, hourSelected, expected;
    };
    TTimeStepInput custom;
    custom.customMode = 2;
    const Case cases[] = {
        {"custom with an hour", custom, false, true, true},
        {"custom without", custom, true, false, false},
        {"GFS needs its run hour", Catalogue("GFS", "G", kGfsT, "gfs.", runs, 0), true, true, false},
        {"GFS with run hour", Catalogue("GFS", "G", kGfsT, "gfs.", runs, 0, {"00"}, 0), true, true, true},
        {"mirror needs none", Catalogue("HRRR (Experimental)", "M", "data/hrrr/MODELRUNTIMEMODELHOUR/fFRAMEFORECASTHOUR", "",
                                        runs, 0),
         true, true, true},
        {"other categories", Catalogue("RAP", "R", "x/rap.MODELRUNTIME/rap.tMODELHOURz.fFRAMEFORECASTHOUR", "rap.", runs, 0),
         true, true, true},
        {"model page not done", Catalogue("RAP", "R", "t", "", runs, 0), false, true, false},
        {"no hour", Catalogue("RAP", "R", "t", "", runs, 0), true, false, false},
        {"no run", Catalogue("RAP", "R", "t", "", runs, -1), true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(TimePageNextEnabled(c.in, c.modelNext, c.hourSelected), c.expected);
    }
}

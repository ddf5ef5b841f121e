// Model catalogue: tree form, template derivations, the model step plan, and the shipped
// catalogue checked row by row against the listing parsers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <set>

#include "common/files.h"
#include "common/strings.h"
#include "test_support.h"
#include "workflow/catalogue.h"
#include "workflow/modelhours.h"
#include "workflow/runs.h"

using namespace nimbrel;

namespace {

const std::string kRoot = "ftp://ftp.example.test/pub/";
const std::string kMirror = "http://mirror.example.test/data/hrrr/";

}  // namespace

TEST(CatalogueTree, DepthParentsCommentsAndLineNumbers) {
    TModelCatalogue c;
    c.Parse("# a comment\r\n"
            "Cat A\r\n"
            "\tModel 1|path/a.MODELRUNTIME/x.fFRAMEFORECASTHOUR|ignored field\r\n"
            "\r\n"
            "   \t  \r\n"
            "\tGroup\r\n"
            "\t\tModel 2 |  path/b.MODELRUNTIME/y.fFRAMEFORECASTHOUR  \r\n"
            "\t\t\t\tToo Deep|t\r\n"
            "Cat B\r\n"
            " Blank Indented|z\r\n");
    ASSERT_EQ(c.Count(), 7);
    const std::vector<int> cats = c.Categories();
    ASSERT_EQ(cats.size(), 2u);
    EXPECT_EQ(c.Node(cats[0]).text, "Cat A");
    EXPECT_EQ(c.Node(cats[1]).text, "Cat B");

    const int m1 = c.Find("Model 1");
    ASSERT_GE(m1, 0);
    EXPECT_EQ(c.Node(m1).depth, 1);
    EXPECT_EQ(c.Node(m1).lineIndex, 2);  // the line number counts comments and blank lines
    EXPECT_EQ(c.LineOf(2), "Model 1|path/a.MODELRUNTIME/x.fFRAMEFORECASTHOUR|ignored field");
    EXPECT_EQ(c.TemplateOf(m1), "path/a.MODELRUNTIME/x.fFRAMEFORECASTHOUR");

    const int m2 = c.Find("Cat A", "Model 2");
    ASSERT_GE(m2, 0);
    EXPECT_EQ(c.Node(m2).text, "Model 2");  // display text trimmed
    EXPECT_EQ(c.TemplateOf(m2), "path/b.MODELRUNTIME/y.fFRAMEFORECASTHOUR");
    EXPECT_EQ(c.ParentText(m2), "Group");
    EXPECT_EQ(c.CategoryOf(m2), cats[0]);

    // A line more than one level deeper hangs under the last node.
    const int deep = c.Find("Too Deep");
    EXPECT_EQ(c.Node(deep).parent, m2);
    EXPECT_EQ(c.Node(deep).depth, 3);

    // A blank counts as one level like a tab.
    const int bi = c.Find("Blank Indented");
    EXPECT_EQ(c.Node(bi).parent, cats[1]);
    EXPECT_EQ(c.Find("Cat B", "Model 1"), -1);

    EXPECT_EQ(c.Subtree(cats[0]).size(), 4u);
    const int group = c.Find("Group");
    EXPECT_EQ(c.TemplateOf(group), "");  // a group has no template
    EXPECT_EQ(c.ParentText(cats[0]), "");
}

TEST(CatalogueTree, DefaultModelAndModelPageNext) {
    TModelCatalogue c;
    c.Parse("A\n\tGroup\n\t\tM1|t1\n\t\tM2|t2\n\tM3|t3\nB\n\tM4|t4\nC\n");
    const std::vector<int> cats = c.Categories();
    ASSERT_EQ(cats.size(), 3u);
    EXPECT_EQ(c.DefaultModelOf(cats[0]), c.Find("M1"));
    EXPECT_EQ(c.DefaultModelOf(cats[1]), c.Find("M4"));
    EXPECT_EQ(c.DefaultModelOf(cats[2]), -1);
    EXPECT_TRUE(ModelPageNextEnabled(c, cats[0], c.Find("M1")));
    EXPECT_FALSE(ModelPageNextEnabled(c, cats[0], c.Find("Group")));  // a group is not a model
    EXPECT_FALSE(ModelPageNextEnabled(c, cats[0], -1));
    EXPECT_TRUE(ModelPageNextEnabled(c, cats[2], -1));                 // a category without models
    EXPECT_FALSE(ModelPageNextEnabled(c, -1, c.Find("M1")));
}

TEST(CatalogueTree, MissingFileGivesEmptyTree) {
    TModelCatalogue c;
    EXPECT_FALSE(c.Load(test::ScratchDir("catalogue_missing") + "nothing.txt"));
    EXPECT_EQ(c.Count(), 0);
}

// The edge case of the template language: the documented example template.
TEST(CatalogueTemplates, DerivationsOfTheExampleTemplate) {
    const std::string t = "data/x/prod/mdl.MODELRUNTIME/mdl.tMODELHOURz.fFRAMEFORECASTHOUR.grib2";
    EXPECT_EQ(RunDirectoryUrl(kRoot, t), kRoot + "data/x/prod/");
    EXPECT_EQ(RunPrefix(t), "mdl.");
    EXPECT_EQ(RunStringOf("mdl.20140318", RunPrefix(t)), "20140318");
    EXPECT_EQ(RunStringOf("MDL.20140318", RunPrefix(t)), "20140318");
    const TRunHourNamePattern p = RunHourNamePattern(t);
    EXPECT_EQ(p.prefix, "mdl.t");
    EXPECT_EQ(p.infix, "z.f");
    EXPECT_EQ(ParseRunHourListing("mdl.t12z.f00.grib2\r\n", t), std::vector<std::string>{"12"});
    EXPECT_EQ(RunHourDirectoryUrl(kRoot, t, "20140318"), kRoot + "data/x/prod/mdl.20140318/");
    EXPECT_EQ(ForecastDirectoryUrl(kRoot, t, "20140318", "12"), kRoot + "data/x/prod/mdl.20140318/");
    EXPECT_EQ(ForecastDirectoryPart(t), "data/x/prod/mdl.MODELRUNTIME");
    EXPECT_EQ(LastPathComponent(t), "mdl.tMODELHOURz.fFRAMEFORECASTHOUR.grib2");
}

TEST(CatalogueTemplates, DerivationTable) {
    struct Case {
        const char* tmpl;
        const char* runDir;
        const char* prefix;
        const char* runHourDir;  // for run "20240101"
        const char* fcstDir;     // for run "20240101", hour "06"
        bool separateHour, runTimeHour;
    };
    const Case cases[] = {
        {"data/nccf/com/gfs/prod/gfs.MODELRUNTIME/MODELHOUR/atmos/gfs.tMODELHOURz.pgrb2.0p25.fFRAMEFORECASTHOUR",
         "data/nccf/com/gfs/prod/", "gfs.", "data/nccf/com/gfs/prod/gfs.20240101/",
         "data/nccf/com/gfs/prod/gfs.20240101/06/atmos/", true, false},
        {"data/nccf/com/hrrr/prod/hrrr.MODELRUNTIME/conus/hrrr.tMODELHOURz.wrfsfcfFRAMEFORECASTHOUR.grib2",
         "data/nccf/com/hrrr/prod/", "hrrr.", "data/nccf/com/hrrr/prod/hrrr.20240101/conus/",
         "data/nccf/com/hrrr/prod/hrrr.20240101/conus/", true, false},
        // Date and hour in one run folder: the separate run-hour token is absent.
        {"data/x/prod/mdl.MODELRUNTIMEMODELHOUR/mdl.fFRAMEFORECASTHOUR", "data/x/prod/", "mdl.", "",
         "data/x/prod/mdl.20240101/", false, true},
        // Whole-run file without a forecast-hour token: its directory is the forecast directory.
        {"data/nccf/com/etss/prod/etss.MODELRUNTIME/etss.tMODELHOURz.stormsurge.con2p5km.grib2",
         "data/nccf/com/etss/prod/", "etss.", "data/nccf/com/etss/prod/etss.20240101/",
         "data/nccf/com/etss/prod/etss.20240101/", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(RunDirectoryUrl(kRoot, c.tmpl), kRoot + c.runDir);
        EXPECT_EQ(RunPrefix(c.tmpl), c.prefix);
        EXPECT_EQ(HasSeparateRunHour(c.tmpl), c.separateHour);
        EXPECT_EQ(HasRunTimeHour(c.tmpl), c.runTimeHour);
        if (c.separateHour) {
            EXPECT_EQ(RunHourDirectoryUrl(kRoot, c.tmpl, "20240101"), kRoot + c.runHourDir);
        }
        EXPECT_EQ(ForecastDirectoryUrl(kRoot, c.tmpl, "20240101", "06"), kRoot + c.fcstDir);
    }
    // The longer token is replaced first, so a date-and-hour token never leaves "MODELHOUR" behind.
    EXPECT_EQ(ReplaceRunTokens("a/MODELRUNTIMEMODELHOUR/b.MODELRUNTIME.tMODELHOURz", "2024010106", "06"),
              "a/2024010106/b.2024010106.t06z");
}

TEST(CatalogueTemplates, WholeRunKeys) {
    struct Case {
        const char* tmpl;
        const char* key;
        bool whole;
    };
    const Case cases[] = {
        {"data/nccf/com/rtma/prod/rtma2p5.MODELRUNTIME/rtma2p5.tMODELHOURz.2dvaranl_ndfd.grb2_wexp", "rtma2p5", true},
        {"data/nccf/com/rtma/prod/akrtma.MODELRUNTIME/akrtma.tMODELHOURz.2dvaranl_ndfd_3p0.grb2", "akrtma", true},
        {"data/nccf/com/rtma/prod/gurtma.MODELRUNTIME/gurtma.tMODELHOURz.x", "gurtma", true},
        {"data/nccf/com/rtma/prod/hirtma.MODELRUNTIME/hirtma.tMODELHOURz.x", "hirtma", true},
        {"data/nccf/com/rtma/prod/prrtma.MODELRUNTIME/prrtma.tMODELHOURz.x", "prrtma", true},
        {"data/nccf/com/rtma/prod/rtma.MODELRUNTIME/x", "rtma", true},
        {"data/nccf/com/urma/prod/urma2p5.MODELRUNTIME/urma2p5.tMODELHOURz.2dvaranl_ndfd.grb2_wexp", "urma2p5", true},
        {"data/nccf/com/urma/prod/akurma.MODELRUNTIME/akurma.tMODELHOURz.x", "akurma", true},
        // Air quality overrides, and reanalysis overrides that.
        {"data/nccf/com/aqm/prod/aqm.MODELRUNTIME/aqm.tMODELHOURz.1hro3.grib2", "aqm", true},
        {"data/nccf/com/aqm/prod/aqm.MODELRUNTIME/MODELHOUR/aqm.tMODELHOURz.ave_1hr_o3.227.grib2", "aqm", true},
        {"data/nccf/com/aqm/prod/aqm.MODELRUNTIME/MODELHOUR/aqm.tMODELHOURz.ave_1hr_pm25_bc.227.grib2", "aqm", true},
        {"data/rtma/hro3/x", "aqm", false},
        {"data/cdas/rtma/hro3/cdas2.MODELRUNTIME/x", "cdas2", true},
        {"data/nccf/com/gfs/prod/gfs.MODELRUNTIME/MODELHOUR/atmos/gfs.tMODELHOURz.pgrb2.0p25.fFRAMEFORECASTHOUR",
         "$$##**AABB33", false},
        {"", "$$##**AABB33", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.tmpl);
        EXPECT_EQ(WholeRunKey(c.tmpl), c.key);
        EXPECT_EQ(IsWholeRunTemplate(c.tmpl), c.whole);
    }
    EXPECT_EQ(WholeRunFileUrl(kRoot, cases[0].tmpl, "rtma2p5.20240101", "12"),
              kRoot + "data/nccf/com/rtma/prod/rtma2p5.20240101/rtma2p5.t12z.2dvaranl_ndfd.grb2_wexp");
    EXPECT_EQ(WholeRunFileUrl(kRoot, cases[9].tmpl, "aqm.20240101", "12"),
              kRoot + "data/nccf/com/aqm/prod/aqm.20240101/12/aqm.t12z.ave_1hr_o3.227.grib2");
}

TEST(CatalogueModelStep, PlanTable) {
    struct Case {
        TModelSelection sel;
        std::string url;
        bool noRefresh, mirror, downloadRun, runHourList;
    };
    const std::string gfsT =
        "data/nccf/com/gfs/prod/gfs.MODELRUNTIME/MODELHOUR/atmos/gfs.tMODELHOURz.pgrb2.0p25.fFRAMEFORECASTHOUR";
    const Case cases[] = {
        {{"GFS", "GFS 0.25 Deg", "GFS", gfsT}, kRoot + "data/nccf/com/gfs/prod/", false, false, false, true},
        {{"HRRR (Experimental)", "HRRR Mirror Surface", "HRRR (Experimental)",
          "data/hrrr/MODELRUNTIMEMODELHOUR/hrrr.tMODELHOURz.wrfsfcfFRAMEFORECASTHOUR.grib2"},
         kMirror, false, true, false, false},
        // Without a template only the GFS category lists runs: the GFS or the ensemble tree.
        {{"GFS", "Old GFS", "GFS", ""}, kRoot + "data/nccf/com/gfs/prod/", true, false, false, true},
        {{"GFS", "Old GEFS", "Ensembles", ""}, kRoot + "data/nccf/com/gens/prod/", true, false, false, true},
        {{"NAM", "Nothing", "NAM", ""}, "", false, false, false, true},
        // Storm surge: the parent's name asks for the whole run.
        {{"GFS", "ETSS Continental 2.5 km", "Storm Surge",
          "data/nccf/com/etss/prod/etss.MODELRUNTIME/etss.tMODELHOURz.stormsurge.con2p5km.grib2"},
         kRoot + "data/nccf/com/etss/prod/", false, false, true, true},
        {{"Analyses", "RTMA", "Analyses",
          "data/nccf/com/rtma/prod/rtma2p5.MODELRUNTIME/rtma2p5.tMODELHOURz.2dvaranl_ndfd.grb2_wexp"},
         kRoot + "data/nccf/com/rtma/prod/", false, false, true, true},
        {{"X", "navgem", "X", "data/navgem/MODELRUNTIMEMODELHOUR/navgem_x.fFRAMEFORECASTHOUR"},
         kRoot + "data/navgem/", false, false, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.sel.model);
        const TModelStepPlan p = PlanModelStep(c.sel, kRoot, kMirror);
        EXPECT_EQ(p.listingUrl, c.url);
        if (!c.url.empty()) {
            EXPECT_EQ(p.noRefresh, c.noRefresh);
        }
        EXPECT_EQ(p.hrrrMirror, c.mirror);
        EXPECT_EQ(p.showDownloadRun, c.downloadRun);
        EXPECT_EQ(p.runHourList, c.runHourList);
    }
}

TEST(CatalogueModelStep, StormSurgeGrids) {
    EXPECT_TRUE(IsStormSurgeGrid("GFS", "ETSS Alaska 3 km"));
    EXPECT_TRUE(IsStormSurgeGrid("Anything", "ETSS Continental 2.5 km"));
    EXPECT_FALSE(IsStormSurgeGrid("NAM", "NAM Alaska Nest 6 km"));
    EXPECT_FALSE(IsStormSurgeGrid("GFS", "GFS 0.25 Deg"));
}

// ---- The shipped catalogue ---------------------------------------------------------------------------

namespace {

TModelCatalogue ShippedCatalogue() {
    TModelCatalogue c;
    const std::string path = CatalogueFilePath(test::BinDir());
    EXPECT_TRUE(c.Load(path)) << path;
    return c;
}

std::vector<int> Models(const TModelCatalogue& c) {
    std::vector<int> out;
    for (int i = 0; i < c.Count(); ++i)
        if (!c.TemplateOf(i).empty()) out.push_back(i);
    return out;
}

bool Contains(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

TEST(ShippedCatalogue, HoldsTheTestedNames) {
    const TModelCatalogue c = ShippedCatalogue();
    ASSERT_GT(c.Count(), 40);
    std::set<std::string> categories;
    for (int i : c.Categories()) categories.insert(c.Node(i).text);
    for (const char* name : {"GFS", "HRRR (Experimental)", "HRRR", "RAP", "NAM"})
        EXPECT_TRUE(categories.count(name)) << name;

    // At start the first category and its first model are selected.
    EXPECT_EQ(c.Node(c.Categories().front()).text, "GFS");
    EXPECT_EQ(c.Node(c.DefaultModelOf(c.Categories().front())).text, "GFS 0.25 Deg");

    const int ens = c.Find("GFS", "Ensembles");
    ASSERT_GE(ens, 0);
    EXPECT_FALSE(c.Node(ens).children.empty());

    bool surgeAlaska = false, surgeContinental = false, halfDeg = false;
    for (int m : Models(c)) {
        const std::string cat = c.Node(c.CategoryOf(m)).text;
        const std::string& text = c.Node(m).text;
        if (Contains(c.ParentText(m), "Surge") && cat == "GFS") {
            surgeAlaska |= Contains(text, "Alaska");
            surgeContinental |= Contains(text, "Continental");
        }
        halfDeg |= cat == "GFS" && Contains(text, "0.5 Deg");
        // The storm-surge words mean storm-surge grids wherever else they would appear.
        if (!Contains(c.ParentText(m), "Surge")) {
            EXPECT_FALSE(IsStormSurgeGrid(cat, text)) << text;
        }
    }
    EXPECT_TRUE(surgeAlaska);
    EXPECT_TRUE(surgeContinental);
    EXPECT_TRUE(halfDeg);
}

// The products forecasters use now, each found by name with the file its template names for a
// sample run (run 2024-01-01 06 UTC, hour 003): hour files by inventory, or one file a run.
TEST(ShippedCatalogue, CurrentProductsAndTheirFiles) {
    const TModelCatalogue c = ShippedCatalogue();
    struct Case {
        const char* model;
        const char* file;  // the template with the sample run and hour
    } cases[] = {
        {"RRFS CONUS 3 km", "data/nccf/com/rrfs/prod/rrfs.20240101/06/rrfs.t06z.prslev.3km.f003.conus.grib2"},
        {"RRFS CONUS 3 km 2-D Fields", "data/nccf/com/rrfs/prod/rrfs.20240101/06/rrfs.t06z.2dfld.3km.f003.conus.grib2"},
        {"RRFS North America 3 km", "data/nccf/com/rrfs/prod/rrfs.20240101/06/rrfs.t06z.prslev.3km.f003.na.grib2"},
        {"RRFS Alaska 3 km", "data/nccf/com/rrfs/prod/rrfs.20240101/06/rrfs.t06z.prslev.3km.f003.ak.grib2"},
        {"RRFS Hawaii 2.5 km", "data/nccf/com/rrfs/prod/rrfs.20240101/06/rrfs.t06z.prslev.2p5km.f003.hi.grib2"},
        {"RRFS Puerto Rico 2.5 km", "data/nccf/com/rrfs/prod/rrfs.20240101/06/rrfs.t06z.prslev.2p5km.f003.pr.grib2"},
        {"REFS Mean", "data/nccf/com/rrfs/prod/refs.20240101/06/ensprod/refs.t06z.conus.mean.f003.grib2"},
        {"REFS Probabilities", "data/nccf/com/rrfs/prod/refs.20240101/06/ensprod/refs.t06z.conus.prob.f003.grib2"},
        {"AIGFS Pressure Levels", "data/nccf/com/aigfs/prod/aigfs.20240101/06/model/atmos/grib2/aigfs.t06z.pres.f003.grib2"},
        {"AIGFS Surface", "data/nccf/com/aigfs/prod/aigfs.20240101/06/model/atmos/grib2/aigfs.t06z.sfc.f003.grib2"},
        {"GEFS Member 30 0.25 Deg", "data/nccf/com/gens/prod/gefs.20240101/06/atmos/pgrb2sp25/gep30.t06z.pgrb2s.0p25.f003"},
        {"GEFS Wave Mean 0.25 Deg", "data/nccf/com/gens/prod/gefs.20240101/06/wave/gridded/gefs.wave.t06z.mean.global.0p25.f003.grib2"},
        {"GEFS Wave Member 17 0.25 Deg", "data/nccf/com/gens/prod/gefs.20240101/06/wave/gridded/gefs.wave.t06z.p17.global.0p25.f003.grib2"},
        {"HRRR Alaska Subhourly", "data/nccf/com/hrrr/prod/hrrr.20240101/alaska/hrrr.t06z.wrfsubhf003.ak.grib2"},
        {"NBM CONUS Probabilistic (qmd)", "data/nccf/com/blend/prod/blend.20240101/06/qmd/blend.t06z.qmd.f003.co.grib2"},
        {"GFS 0.5 Deg Full", "data/nccf/com/gfs/prod/gfs.20240101/06/atmos/gfs.t06z.pgrb2full.0p50.f003"},
        {"HREF Mean", "data/nccf/com/href/prod/href.20240101/ensprod/href.t06z.conus.mean.f003.grib2"},
        {"HiResW FV3 CONUS 5 km", "data/nccf/com/hiresw/prod/hiresw.20240101/hiresw.t06z.fv3_5km.f003.conus.grib2"},
        {"SREF ARW Control 32 km", "data/nccf/com/sref/prod/sref.20240101/06/pgrb/sref_arw.t06z.pgrb132.ctl.f003.grib2"},
        // One file a run, downloaded whole.
        {"STOFS-2D-Global US East Coast Water Level", "data/nccf/com/stofs/prod/stofs_2d_glo.20240101/stofs_2d_glo.t06z.conus.east.cwl.grib2"},
        {"STOFS-2D-Global Guam Water Level", "data/nccf/com/stofs/prod/stofs_2d_glo.20240101/stofs_2d_glo.t06z.guam.cwl.grib2"},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.model);
        const int m = c.Find(k.model);
        ASSERT_GE(m, 0) << "missing row";
        const std::string t = c.TemplateOf(m);
        EXPECT_EQ(ReplaceAll(ReplaceRunTokens(t, "20240101", "06"), kTokForecastHour, "003"), k.file);
        if (!HasForecastHourToken(t)) {
            EXPECT_TRUE(Contains(c.ParentText(m), "Surge")) << "a whole-run file is downloaded before it is listed";
            EXPECT_FALSE(IsStormSurgeGrid(c.Node(c.CategoryOf(m)).text, k.model)) << "listed by the indexer, not a fixed grid";
        }
    }
    // Every row of the file keeps a comment naming its source directory above it (or above its group).
    const std::vector<std::string> lines = ReadLines(CatalogueFilePath(test::BinDir()));
    ASSERT_GT(lines.size(), 100u);
    std::string lastComment;
    for (const std::string& line : lines) {
        if (line.rfind("#", 0) == 0 && line.find("data/") != std::string::npos) lastComment = line;
        const size_t bar = line.find('|');
        if (line.empty() || line[0] == '#' || bar == std::string::npos) continue;
        const std::string t = line.substr(bar + 1);
        const std::string dir = t.substr(0, t.find("MODELRUNTIME"));
        EXPECT_NE(lastComment.find(dir.substr(0, dir.rfind('/') + 1)), std::string::npos) << line << " / " << lastComment;
    }
}

TEST(ShippedCatalogue, TemplatesAreHostFreeAndUseOnlyKnownTokens) {
    const TModelCatalogue c = ShippedCatalogue();
    std::set<std::string> texts;
    for (int m : Models(c)) {
        const std::string t = c.TemplateOf(m);
        SCOPED_TRACE(c.Node(m).text + " | " + t);
        EXPECT_TRUE(texts.insert(c.Node(m).text).second) << "duplicate model name";
        EXPECT_FALSE(Contains(t, "://"));
        EXPECT_NE(t.front(), '/');
        EXPECT_FALSE(Contains(t, " "));
        // Once the tokens are gone nothing upper case is left (a misspelt token would be).
        const std::string bare = ReplaceRunTokens(ReplaceAll(t, kTokForecastHour, ""), "", "");
        EXPECT_TRUE(std::none_of(bare.begin(), bare.end(), [](char ch) { return std::isupper(static_cast<unsigned char>(ch)); }))
            << bare;
        EXPECT_TRUE(Contains(t, "MODELRUNTIME"));
        const bool whole = IsWholeRunTemplate(t) || Contains(c.ParentText(m), "Surge");
        EXPECT_NE(HasForecastHourToken(t), whole) << "a file per hour, or one file for the whole run";
        EXPECT_FALSE(RunPrefix(t).empty() && c.Node(c.CategoryOf(m)).text != "HRRR (Experimental)");
        EXPECT_FALSE(FileHasNoInventory(t)) << "catalogue models are fetched by inventory or whole";
    }
}

// Every shipped row is run through the discovery path with listings shaped like the servers':
// run folder -> run string -> run hour -> forecast files -> hour URLs.
TEST(ShippedCatalogue, EveryModelResolvesThroughTheListingParsers) {
    const TModelCatalogue c = ShippedCatalogue();
    int checked = 0;
    for (int m : Models(c)) {
        const std::string t = c.TemplateOf(m);
        const std::string cat = c.Node(c.CategoryOf(m)).text;
        SCOPED_TRACE(c.Node(m).text + " | " + t);
        const bool mirror = cat == "HRRR (Experimental)";
        const std::string prefix = RunPrefix(t);

        // 1. Run listing.
        std::string runEntry, runString, runHour = "06";
        if (mirror) {
            const std::string page = std::string(kMirrorFolderRow) + "202401010600/\">202401010600/</a></td></tr>\n";
            const std::vector<std::string> runs = ParseRunListing(page, {true, true, prefix});
            ASSERT_EQ(runs.size(), 1u);
            runEntry = runs[0];
            runString = runEntry;
        } else {
            const std::string page = "<html><body><pre><a href=\"/pub/\">Parent Directory</a>\n<a href=\"" + prefix +
                                     "20240101/\">" + prefix + "20240101/</a>\n<a href=\"other.20240101/\">x</a>\n";
            const std::vector<std::string> runs = ParseRunListing(page, {false, true, prefix});
            ASSERT_EQ(runs.size(), 1u);
            runEntry = runs[0];
            runString = RunStringOf(runEntry, prefix);
            EXPECT_EQ(runString, "20240101");
        }

        // 2. Run hours (templates with a separate run hour), from the run-hour listing.
        if (!mirror && HasSeparateRunHour(t)) {
            const std::string hourDir = RunHourDirectoryUrl(kRoot, t, runString);
            EXPECT_TRUE(Contains(ForecastDirectoryUrl(kRoot, t, runString, runHour), hourDir.substr(kRoot.size())));
            // The entry the run-hour directory shows for run hour 06: a folder or a file name.
            const std::string below = ReplaceRunTokens(t, runString, runHour).substr(hourDir.size() - kRoot.size());
            const std::string entry = below.substr(0, below.find('/') == std::string::npos ? below.size() : below.find('/') + 1);
            const std::string fileEntry = ReplaceAll(entry, "FRAMEFORECASTHOUR", "001");
            const std::string page = "<html>\n<head>\n<title>Index</title>\n</head>\n<body>\n<h1>Index</h1>\n<table>\n"
                                     "<tr><th>Name</th></tr>\n"
                                     "<tr><td valign=\"top\"><img src=\"/icons/unknown.gif\" alt=\"[   ]\"></td><td><a href=\"" +
                                     fileEntry + "\">" + fileEntry + "</a></td></tr>\n";
            EXPECT_EQ(ParseRunHourListing(page, t), std::vector<std::string>{runHour}) << page;
        }

        // 3. Forecast files of the run.
        if (!HasForecastHourToken(t)) continue;  // whole-run files are indexed after download
        const std::string fullRun = mirror ? runString : runString + runHour;
        const std::string dir = mirror ? std::string("http://mirror.example.test/") + ForecastDirectoryPart(ReplaceRunTokens(t, runString, runHour)) + "/"
                                       : ForecastDirectoryUrl(kRoot, t, fullRun.substr(0, 8), runHour);
        const std::string last = ReplaceRunTokens(LastPathComponent(t), fullRun, runHour);
        std::string page = "<html>\n<a href=\"../\">Parent Directory</a>\n";
        for (const char* h : {"012", "000", "003"}) {
            const std::string name = ReplaceAll(last, "FRAMEFORECASTHOUR", h);
            page += "<a href=\"" + name + "\">" + name + "</a>\n<a href=\"" + name + ".idx\">" + name + ".idx</a>\n";
        }
        const std::vector<TModelHour> hours = ParseForecastListing({page, t, fullRun, dir, mirror});
        ASSERT_EQ(hours.size(), 3u) << page;
        EXPECT_EQ(hours[0].hr, 0);
        EXPECT_EQ(hours[2].hr, 12);
        EXPECT_EQ(hours[1].fName, dir + ReplaceAll(last, "FRAMEFORECASTHOUR", "003"));
        EXPECT_EQ(hours[2].vTime - hours[0].vTime, 0.5);
        ++checked;
    }
    EXPECT_GT(checked, 40);
}

TEST(CatalogueModels, WhichModelsFollowTheLoadedFrameAndReadMetadataPerFrame) {
    struct Case {
        const char* listing;
        const char* tmpl;
        bool follows;
    } cases[] = {
        {"https://h/data/nccf/com/rtma/prod/rtma2p5.20240101/", "data/nccf/com/rtma/prod/rtma2p5.MODELRUNTIME/rtma2p5.tMODELHOURz.2dvaranl_ndfd.grb2_wexp", true},
        {"https://h/data/nccf/com/aqm/prod/", "data/nccf/com/aqm/prod/aqm.MODELRUNTIME/aqm.tMODELHOURz.ave_1hr_o3.227.grib2", true},
        {"https://h/data/nccf/com/naefs/prod/", "data/nccf/com/naefs/prod/x.tMODELHOURz.fFRAMEFORECASTHOUR", true},
        {"https://h/data/nccf/com/gfs/prod/gfs.20240101/00/atmos/", "data/nccf/com/gfs/prod/gfs.MODELRUNTIME/MODELHOUR/atmos/gfs.tMODELHOURz.pgrb2.0p25.fFRAMEFORECASTHOUR", false},
        {"https://h/data/nccf/com/hrrr/prod/hrrr.20240101/conus/", "data/nccf/com/hrrr/prod/hrrr.MODELRUNTIME/conus/hrrr.tMODELHOURz.wrfsfcfFRAMEFORECASTHOUR.grib2", false},
    };
    for (const Case& c : cases) EXPECT_EQ(ModelFollowsLoadedFrame(c.listing, c.tmpl), c.follows) << c.tmpl;
    EXPECT_TRUE(ModelGridChangesWithHour("GFS"));
    EXPECT_FALSE(ModelGridChangesWithHour("HRRR"));
    EXPECT_FALSE(ModelGridChangesWithHour("GFS Ensemble"));
}

// The settings, user shapefile, style editor and resource download windows driven through their
// controls (need a display; skipped without one). Screenshots go to the test scratch folder.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QProgressBar>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>

#include <filesystem>

#include "app/downloader_dialog.h"
#include "render/offscreen.h"
#include "app/gui_test_app.h"
#include "common/files.h"
#include "common/paths.h"
#include "geo/shapefile_maker.h"
#include "geo/shapefiles.h"
#include "loopback_server.h"
#include "settings/settings.h"
#include "settings/settings_window.h"
#include "settings/shapefiles_window.h"
#include "settings/style_editor_window.h"
#include "settings/tiger_roads.h"
#include "settings/user_shapefiles.h"
#include "zip_maker.h"

using namespace nimbrel;
namespace fs = std::filesystem;

namespace {

// The wait's condition never turns true, so every call spends the full 150 ms before the widget is
// grabbed into a PNG under NIMBREL_TEST_TMP.
void Shot(QWidget* w, const std::string& name) {
    test::WaitFor([] { return false; }, 150);
    w->grab().save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/" + name));
}

// Each test gets its own program, user and all-users folders under a scratch directory, a small
// county index and reset globals. It also gets hooks that record messages, saves, tile rebuilds
// and download requests instead of showing or fetching anything.
class SettingsWindows : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveDisplay()) GTEST_SKIP() << "no display";
        test::EnsureApp("settings_window_tests");
        tmp_ = test::ScratchDir("settings_window");
        // Every path the windows compute, including DataDir() and ProgramDir(), lands inside the
        // scratch folder, so tests never touch real settings or geodata.
        SetPaths(ComputePaths(tmp_ + "program/", tmp_ + "user/", tmp_ + "all/"));
        ForceDirectories(DataDir());
        ForceDirectories(ProgramDir() + "indices");
        // The county test expects Virginia to list exactly two counties with Accomack first,
        // although Fairfax comes first in this file.
        WriteLinesAtomic(ProgramDir() + "indices/fipscodes.dat",
                         {"Virginia,Fairfax,51,059", "Virginia,Accomack,51,001", "Ohio,Adams,39,001"});
        // Settings, remote hosts, loaded shapefile layers and the counters are globals or shared
        // state, so they are reset here before each window is built.
        ResetSettings();
        RemoteHosts = TRemoteHosts{};
        ShapefileLayers().Clear();
        messages_.clear();
        saves_ = 0;
        auto& h = TFrmSettings::hooks();
        // Clearing the hooks first drops anything a previous test or an earlier line left behind,
        // such as a pickColor or fileDialog hook.
        h = {};
        h.message = [this](const std::string& m) { messages_.push_back(m); };
        // The save hook still writes through SaveSettings and returns its result, so Apply behaves
        // as usual while saves_ counts each call.
        h.apply.save = [this] {
            ++saves_;
            return SaveSettings();
        };
        h.apply.rebuildGeoTiles = [this] { ++rebuilds_; };
        // Each request is flattened to "url|path|caption" so a test can compare the whole request
        // as one string; no file is fetched.
        h.downloadResource = [this](const std::string& url, const std::string& path, const std::string& caption) {
            downloads_.push_back(url + "|" + path + "|" + caption);
        };
        // Forwarding to the real OpenStyleEditor makes TFrmStyleEditor::Existing() return the
        // editor the settings window opened.
        h.openStyleEditor = [](std::vector<TMapShapefileStyle> styles, int kind, bool update, const std::string& path,
                               const std::string& layerPath) { OpenStyleEditor(std::move(styles), kind, update, path, layerPath); };
        // The window is built only after the hooks are in place.
        w_ = new TFrmSettings;
    }
    // Every window a test may have opened is deleted here, and the hooks are cleared because their
    // lambdas capture this fixture, which is about to be destroyed.
    void TearDown() override {
        delete w_;
        delete TFrmStyleEditor::Existing();
        delete TFrmShapefiles::Existing();
        delete TFrmDownloader::Existing();
        StopShapefileLoader();
        TFrmSettings::hooks() = {};
        TFrmDownloader::messageHook = nullptr;
    }
    template <typename T>
    T* Ctl(const std::string& field) {
        return qobject_cast<T*>(w_->Control(field));
    }

    std::string tmp_;
    TFrmSettings* w_ = nullptr;
    std::vector<std::string> messages_, downloads_;
    // gtest builds a fresh fixture for each test, so both counters start at zero even though SetUp
    // resets only saves_.
    int saves_ = 0, rebuilds_ = 0;
};

}  // namespace

TEST_F(SettingsWindows, ShowsRecordAndAppliesControlsByTheirRules) {
    // Non-default values make the show-and-apply round trip compare real data rather than
    // defaults.
    Settings.TimezoneName = "PST";
    Settings.OutputMonitor = 255;
    Settings.CityPopulationFilter = 5000;
    Settings.MapBackgroundColor = MakeD3DColor(255, 10, 20, 30);
    const SettingsImage before = SettingsToImage(Settings);
    w_->ShowValues();
    w_->show();
    EXPECT_EQ(w_->windowTitle(), "Program settings");
    EXPECT_EQ(w_->pages->tabText(0), "General");
    // What the form reads back must equal what ShowSettingsValues produced from the same record.
    EXPECT_EQ(w_->ReadForm(), ShowSettingsValues(Settings));
    // Applying with no control touched must leave the record byte-for-byte equal and save exactly
    // once.
    w_->Apply();
    EXPECT_EQ(SettingsToImage(Settings), before) << "untouched controls give the same record";
    EXPECT_EQ(saves_, 1);

    w_->pages->setCurrentIndex(0);
    Shot(w_, "settings_window_general.png");

    // Controls of fields nothing draws or reads yet are disabled and say why.
    for (const char* f : {"CustomBackground", "CustomBackgroundFile", "CustomBackgroundWorldFile", "MultithreadedDevice"}) {
        ASSERT_NE(w_->Control(f), nullptr) << f;
        EXPECT_FALSE(w_->Control(f)->isEnabled()) << f;
        EXPECT_FALSE(w_->Control(f)->toolTip().isEmpty()) << f;
    }
    EXPECT_TRUE(Ctl<QSpinBox>("DisplayWidth")->isEnabled());

    // The requested 2560 does not survive; after Apply the width is expected to be 1920.
    Ctl<QSpinBox>("DisplayWidth")->setValue(2560);
    QWidget* monitor = w_->Control("OutputMonitor");
    // Picking monitor number 2 stores OutputMonitor as 1, and showing the values again turns the
    // stored 1 back into 2.
    monitor->findChild<QRadioButton*>("monitor")->setChecked(true);
    monitor->findChild<QSpinBox*>("number")->setValue(2);
    QLineEdit* pop = Ctl<QLineEdit>("CityPopulationFilter");
    // The red style is only a warning; Apply keeps the old CityPopulationFilter of 5000 because
    // "12ab" is not an integer.
    pop->setText("12ab");
    EXPECT_NE(pop->styleSheet().indexOf("red"), -1) << "an edit that holds no integer turns red";
    // "LONGZONENAME" is expected back as "LONGZON", its first seven characters.
    Ctl<QLineEdit>("TimezoneName")->setText("LONGZONENAME");
    // The colour hook stands in for a picker dialog, always answering red and reporting success.
    TFrmSettings::hooks().pickColor = [](uint32_t& rgb) {
        rgb = 0xFF0000;
        return true;
    };
    w_->Control("CityLabelBorderColor")->findChild<QPushButton*>("swatch")->click();
    w_->applyButton->click();
    EXPECT_EQ(Settings.DisplayWidth, 1920);
    EXPECT_EQ(Settings.OutputMonitor, 1);
    EXPECT_EQ(Settings.CityPopulationFilter, 5000);
    EXPECT_EQ(Settings.TimezoneName, "LONGZON");
    // The picked 0xFF0000 is expected as MakeD3DColor(190, 255, 0, 0), with alpha 190 kept
    // alongside the new red.
    EXPECT_EQ(Settings.CityLabelBorderColor, MakeD3DColor(190, 255, 0, 0));
    w_->ShowValues();
    EXPECT_EQ(monitor->findChild<QSpinBox*>("number")->value(), 2);
    EXPECT_TRUE(monitor->findChild<QRadioButton*>("monitor")->isChecked());

    // "Map Background Color" takes effect at once, before Apply.
    w_->Control("MapBackgroundColor")->findChild<QPushButton*>("swatch")->click();
    EXPECT_EQ(Settings.MapBackgroundColor, MakeD3DColor(255, 255, 0, 0));
}

TEST_F(SettingsWindows, ImportFaultsChangeNothingAndDoNotApply) {
    // The width of 1111 is saved to disk so that both the failed import and the export/import
    // round trip have a known value to compare against.
    Settings.DisplayWidth = 1111;
    SaveSettings();
    const auto datBefore = SettingsToImage(Settings);
    std::string chosen = tmp_ + "missing.nfssettings";
    // The lambda captures chosen by reference, so reassigning chosen later points the next dialog
    // at another file; the bool argument is ignored.
    TFrmSettings::hooks().fileDialog = [&](bool, const std::string&) { return chosen; };
    delete w_;
    w_ = new TFrmSettings;
    QPushButton* import = nullptr;
    QPushButton* exportButton = nullptr;
    // The import and export buttons have no field name, so they are found by their captions.
    for (auto* b : w_->findChildren<QPushButton*>()) {
        if (b->text() == "Import settings...") import = b;
        if (b->text() == "Export settings...") exportButton = b;
    }
    ASSERT_TRUE(import && exportButton);
    import->click();
    // Importing a file that does not exist produces exactly one message, no save and an unchanged
    // record.
    ASSERT_EQ(messages_.size(), 1u);
    EXPECT_EQ(saves_, 0) << "a failed import does not Apply";
    EXPECT_EQ(SettingsToImage(Settings), datBefore);

    // Exporting to a name without an extension writes "export.nfssettings".
    chosen = tmp_ + "export";
    exportButton->click();
    EXPECT_TRUE(FileExists(tmp_ + "export.nfssettings"));
    // The width is changed in memory so that the import has something to restore: it brings back
    // 1111, saves once and shows the value in the spin box.
    Settings.DisplayWidth = 800;
    chosen = tmp_ + "export.nfssettings";
    import->click();
    EXPECT_EQ(Settings.DisplayWidth, 1111);
    EXPECT_EQ(saves_, 1) << "a good import shows the values and applies";
    EXPECT_EQ(Ctl<QSpinBox>("DisplayWidth")->value(), 1111);
}

TEST_F(SettingsWindows, OnDemandLayersStylesAndCountyRoads) {
    // Port 1 on loopback is only used to build the expected URL; the download hook records the
    // request and nothing connects.
    RemoteHosts.NaturalEarthBaseURL = "http://127.0.0.1:1/";
    w_->ShowValues();
    w_->show();
    // Clearing "Lakes" while its shapefile is missing still downloads it.
    QCheckBox* lakes = Ctl<QCheckBox>("ShowLakes");
    ASSERT_TRUE(lakes);
    // Checking and then clicking leaves the box cleared, yet a download is still requested: base
    // URL plus "naturalearth/10m/physical/ne_10m_lakes.zip", saved under DataDir()/geodata/10m,
    // with the caption "10-Meter Lakes".
    lakes->setChecked(true);
    lakes->click();
    ASSERT_EQ(downloads_.size(), 1u);
    EXPECT_EQ(downloads_[0], "http://127.0.0.1:1/naturalearth/10m/physical/ne_10m_lakes.zip|" + DataDir() +
                                 "geodata/10m/ne_10m_lakes.zip|10-Meter Lakes");
    // Its style button asks for a loaded layer.
    for (auto* b : w_->findChildren<QPushButton*>())
        if (b->text() == "Lakes") b->click();
    EXPECT_EQ(messages_, std::vector<std::string>{"This layer must be loaded before its style may be adjusted"});
    // The Lakes box changed, so Apply asks for exactly one rebuild of the line tiles.
    w_->Apply();
    EXPECT_EQ(rebuilds_, 1) << "a layer box changed: the line tiles are rebuilt";

    // A loaded built-in layer opens the style editor (kind 1: no sub-layer section).
    const std::string coarse = ProgramDir() + "geodata/50m/ne_50m_coastline.shp";
    // A one-segment arc shapefile under ProgramDir()/geodata/50m makes the coarse coastline a
    // loaded built-in layer.
    test::WriteShapefile(coarse, {{{{0, 0}, {1, 1}}, "a", "b"}}, true, SHPT_ARC);
    ASSERT_TRUE(LoadShapefile(coarse));
    // The layer is named without folder or extension.
    EXPECT_TRUE(w_->EditLayerStyle("ne_50m_coastline", 1));
    TFrmStyleEditor* editor = TFrmStyleEditor::Existing();
    ASSERT_TRUE(editor);
    EXPECT_EQ(editor->windowTitle(), "Shapefile Style Editor");
    EXPECT_FALSE(editor->subLayers->isVisible());
    EXPECT_EQ(editor->styleList->count(), 1);
    EXPECT_EQ(editor->styleList->item(0)->text(), "Default Style");

    // County roads: the state list fills the counties; "Load" fetches and installs.
    w_->pages->setCurrentIndex(w_->pages->indexOf(lakes->parentWidget()->parentWidget()));
    // Until a state is chosen, the county box shows the "County..." placeholder and Load stays
    // disabled.
    EXPECT_FALSE(w_->loadRoads->isEnabled());
    EXPECT_EQ(w_->countyBox->currentText(), "County...");
    w_->stateBox->setCurrentText("Virginia");
    ASSERT_EQ(w_->countyBox->count(), 2);
    EXPECT_EQ(w_->countyBox->itemText(0), "Accomack");
    EXPECT_TRUE(w_->loadRoads->isEnabled());
    Shot(w_, "settings_window_layers.png");

    const std::string served = tmp_ + "served/";
    // 51 and 001 are Accomack's state and county codes from fipscodes.dat, and Accomack is the
    // first county listed.
    const std::string stem = "tl_2013_51001_roads";
    const std::string shp = tmp_ + "make/" + stem + ".shp";
    test::WriteShapefile(shp, {{{{-75.6, 37.9}, {-75.5, 37.95}}, "Main St", "S1400"}}, true, SHPT_ARC);
    ForceDirectories(served + kTigerRoadsDir);
    // The zip is served from kTigerRoadsDir below the server root and holds the shapefile's parts
    // renamed to the stem.
    ASSERT_TRUE(test::MakeZip(served + kTigerRoadsDir + stem + ".zip", test::ShapefileZipEntries(shp, stem)));
    test::LoopbackServer server(served);
    ASSERT_TRUE(server.Start()) << server.Error();
    RemoteHosts.TIGERBaseURL = server.Url("/");

    // A failed download says why and gives "Load" back.
    ASSERT_TRUE(server.SetFault("/" + std::string(kTigerRoadsDir), "404", "times=1"));
    w_->loadRoads->click();
    // While the fetch runs, the button reads "Loading..."; once it reads "Load" again, the run is
    // over.
    EXPECT_EQ(w_->loadRoads->text(), "Loading...");
    ASSERT_TRUE(test::WaitFor([&] { return w_->loadRoads->text() == "Load"; }, 10000));
    // The first message came from the Lakes style button, so the download error is the second one.
    ASSERT_EQ(messages_.size(), 2u);
    EXPECT_NE(messages_[1].find("404"), std::string::npos) << messages_[1];
    EXPECT_TRUE(w_->loadRoads->isEnabled());
    EXPECT_EQ(w_->roadList->count(), 0);

    // On success the list shows the .shp name, Delete becomes enabled, and no zip is left in
    // TigerFolder(). The layer itself is loaded asynchronously, hence the second wait.
    w_->loadRoads->click();
    ASSERT_TRUE(test::WaitFor([&] { return w_->roadList->count() == 1; }, 10000));
    EXPECT_EQ(w_->roadList->item(0)->text().toStdString(), stem + ".shp");
    EXPECT_TRUE(w_->deleteRoad->isEnabled());
    EXPECT_FALSE(FileExists(TigerFolder() + stem + ".zip"));
    ASSERT_TRUE(test::WaitFor([&] { return ShapefileLayers().Find(TigerFolder() + stem + ".shp") != nullptr; }, 5000));
    Shot(w_, "settings_window_roads.png");
    w_->deleteRoad->click();
    EXPECT_EQ(w_->roadList->count(), 0);

    // Housekeeping is expected to be the last tab.
    w_->pages->setCurrentIndex(w_->pages->count() - 1);
    EXPECT_EQ(w_->pages->tabText(w_->pages->count() - 1), "Housekeeping");
    Shot(w_, "settings_window_housekeeping.png");
}

TEST_F(SettingsWindows, UserShapefilesAndTheStyleEditor) {
    // The user list is cleared before the window opens; messages go to msgs through the window's
    // own hook.
    UserShapefiles.clear();
    std::vector<std::string> msgs;
    TFrmShapefiles::messageHook = [&](const std::string& m) { msgs.push_back(m); };
    TFrmShapefiles* sw = TFrmShapefiles::Show(nullptr);
    // The style button stays disabled while no shapefile is selected in the list.
    EXPECT_FALSE(sw->styleButton->isEnabled());
    sw->fileEdit->setText(QString::fromStdString(tmp_ + "nothing.shp"));
    // Adding a missing file yields the one message checked below and adds nothing to the list.
    sw->addButton->click();
    // The deep path makes the list entry show only the last 30 characters of the path.
    const std::string shp = tmp_ + "shapes/some/deeper/folder/for/counties_of_mine.shp";
    test::WriteShapefile(shp, {{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, "Ohio", "park"},
                               {{{2, 0}, {3, 0}, {3, 1}, {2, 0}}, "Iowa", "lake"}});
    sw->fileEdit->setText(QString::fromStdString(shp));
    sw->addButton->click();
    EXPECT_EQ(msgs, std::vector<std::string>{"Please load a valid ESRI shapefile."});
    ASSERT_EQ(sw->list->count(), 1);
    EXPECT_EQ(sw->list->item(0)->text().toStdString(), shp.substr(shp.size() - 30));
    EXPECT_TRUE(sw->styleButton->isEnabled());
    // Adding starts an asynchronous load, so the layer appears in ShapefileLayers() only later.
    ASSERT_TRUE(test::WaitFor([&] { return ShapefileLayers().Find(shp) != nullptr; }, 5000));
    Shot(sw, "shapefiles_window.png");

    sw->styleButton->click();
    TFrmStyleEditor* e = TFrmStyleEditor::Existing();
    ASSERT_TRUE(e);
    // Unlike a built-in layer opened with kind 1, a user shapefile shows the sub-layer section.
    EXPECT_TRUE(e->subLayers->isVisible());
    // The field list holds a placeholder until Load fields reads the .dbf, which has two fields.
    EXPECT_EQ(e->fieldList->item(0)->text(), "[No fields loaded");
    e->loadFields->click();
    ASSERT_EQ(e->fieldList->count(), 2);
    e->fieldList->setCurrentRow(0);
    // Setting the current row does not emit itemClicked, so the signal is emitted here to fill the
    // value list.
    emit e->fieldList->itemClicked(e->fieldList->item(0));
    // The first field's distinct values come in order of first appearance, so Iowa is row 1.
    ASSERT_EQ(e->valueList->count(), 2);
    EXPECT_EQ(e->valueList->item(1)->text(), "Iowa");
    e->valueList->setCurrentRow(1);
    EXPECT_TRUE(e->createSubLayer->isEnabled());
    // The second click makes no second entry: the list holds the default style and "NAME=Iowa",
    // with the sub-layer selected.
    e->createSubLayer->click();
    e->createSubLayer->click();
    ASSERT_EQ(e->styleList->count(), 2);
    EXPECT_EQ(e->styleList->currentItem()->text(), "NAME=Iowa");
    // From 40 and to 3 are saved in that order, as threshold1 40 and threshold2 3.
    e->between->setChecked(true);
    e->betweenFrom->setValue(40);
    e->betweenTo->setValue(3);
    Shot(e, "style_editor_window.png");
    // Done-and-save writes the styles to the .asty file next to the shapefile.
    e->doneSave->click();
    std::vector<TMapShapefileStyle> saved;
    ASSERT_TRUE(ReadStyleFile(ChangeFileExt(shp, ".asty"), saved));
    ASSERT_EQ(saved.size(), 2u);
    EXPECT_EQ(saved[1].value, "Iowa");
    EXPECT_FLOAT_EQ(saved[1].threshold1, 40);
    EXPECT_FLOAT_EQ(saved[1].threshold2, 3);
    // Saving also reloads the layer; once the loader is idle, the Iowa record (shape 1) uses the
    // new style 1.
    ASSERT_TRUE(test::WaitFor([&] { return ShapefileLayers().Find(shp)->styles.size() == 2 && !ShapefileLoaderBusy(); }, 5000));
    EXPECT_EQ(ShapefileLayers().Find(shp)->shapes[1].styleIdx, 1);

    // Removing the entry leaves the layer registered but with no shapes.
    sw->removeButton->click();
    EXPECT_EQ(sw->list->count(), 0);
    EXPECT_TRUE(ShapefileLayers().Find(shp)->shapes.empty());
    TFrmShapefiles::messageHook = nullptr;
}

TEST_F(SettingsWindows, DownloaderWindowInstallsAndCancelClosesAtOnce) {
    const std::string served = tmp_ + "ne/";
    const std::string shp = tmp_ + "make/ne_10m_lakes.shp";
    test::WriteShapefile(shp, {{{{0, 0}, {1, 0}, {1, 1}, {0, 0}}, "Lake", "x"}});
    ForceDirectories(served + "naturalearth/10m/physical");
    ASSERT_TRUE(test::MakeZip(served + "naturalearth/10m/physical/ne_10m_lakes.zip",
                              test::ShapefileZipEntries(shp, "ne_10m_lakes")));
    test::LoopbackServer server(served);
    ASSERT_TRUE(server.Start()) << server.Error();
    std::vector<std::string> msgs;
    TFrmDownloader::messageHook = [&](const std::string& m) { msgs.push_back(m); };
    // A short read timeout keeps the failing run from waiting long on the server.
    TFrmDownloader* d = TFrmDownloader::Get();
    d->Worker().SetReadTimeoutMs(800);
    const std::string url = server.Url("/naturalearth/10m/physical/ne_10m_lakes.zip");
    const std::string zip = DataDir() + "geodata/10m/ne_10m_lakes.zip";

    // A failed run leaves the window open with the error; cancelling closes it at once.
    ASSERT_TRUE(server.SetFault("/naturalearth/", "404"));
    d->DownloadURL(url, zip, "10-Meter Lakes");
    EXPECT_EQ(d->windowTitle(), "Downloading resource");
    ASSERT_TRUE(test::WaitFor([&] { return !msgs.empty(); }, 8000));
    // rfind with position 0 tests whether the message starts with the quoted prefix.
    EXPECT_EQ(msgs[0].rfind("Error downloading 10-Meter Lakes. Error: ", 0), 0u) << msgs[0];
    Shot(d, "downloader_dialog.png");
    EXPECT_TRUE(d->isVisible());
    // Once the update timer stops, a maximum of 1 shows a still bar rather than a busy indicator.
    EXPECT_TRUE(test::WaitFor([&] { return !d->barUpdate->isActive(); }, 3000));
    EXPECT_EQ(d->dlBar->maximum(), 1) << "a failed run leaves the bar still, not busy";
    d->sButton1->click();
    EXPECT_FALSE(d->isVisible()) << "nothing transfers: the window closes at once";

    // The next request fetches the failed one too, installs it and closes.
    ASSERT_TRUE(server.ClearFaults());
    // Success closes the window by itself; the zip is unpacked into DataDir()/geodata/10m, loaded
    // as a layer, and then deleted.
    d->DownloadURL(url, zip, "10-Meter Lakes");
    ASSERT_TRUE(test::WaitFor([&] { return !d->isVisible(); }, 8000));
    ASSERT_TRUE(test::WaitFor([&] { return ShapefileLayers().Find(DataDir() + "geodata/10m/ne_10m_lakes.shp") != nullptr; }, 5000));
    EXPECT_FALSE(FileExists(zip));
}

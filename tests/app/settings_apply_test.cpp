// The "Program settings" window opened from the main window: Apply reaches the renderer, the
// line tiles, the city labels and the head bar; the commands that live in the main window
// (resource downloads, current view, tile colours, viewpoints, placefile list) are wired.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QComboBox>
#include <QDoubleSpinBox>
#include <QLineEdit>
#include <QListWidget>
#include <QPushButton>
#include <QSpinBox>
#include <QTabWidget>

#include <cstdio>
#include <functional>
#include <string>
#include <vector>

#include "app/downloader_dialog.h"
#include "app/main_menu.h"
#include "app/tile_color_adjust_window.h"
#include "render/offscreen.h"
#include "gui_test_app.h"
#include "common/files.h"
#include "common/paths.h"
#include "geo/citylabels_draw.h"
#include "geo/georender.h"
#include "geo/shapefile_maker.h"
#include "geo/shapefiles.h"
#include "placefiles/layers.h"
#include "render/render.h"
#include "render/viewpoints.h"
#include "settings/settings.h"
#include "settings/settings_window.h"
#include "settings/shapefiles_window.h"
#include "settings/style_editor_window.h"
#include "settings/user_shapefiles.h"

using namespace nimbrel;

namespace {

// Each test gets a scratch data home and an open main window, and triggers "Program Settings..."
// from the menu; the resulting settings window is fetched through Existing(). Message texts go
// into messages_, and every question from the main window is answered Yes.
class SettingsInMainWindow : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test::HaveDisplay()) GTEST_SKIP() << "no display; the test command runs these under xvfb-run";
        home_ = test::ScratchDir(std::string("settings_apply_") +
                                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        dataHome_ = std::make_unique<test::ScopedDataHome>(home_);
        test::EnsureApp("app_settings_apply_tests");
        TFrmMap::messageHook = [this](const std::string&, const std::string& text) { messages_.push_back(text); };
        TFrmMap::askHook = [](const std::string&, const std::string&) { return true; };
        window_ = test::OpenMainWindow();
        ASSERT_TRUE(window_->MainMenu()->Trigger("Program Settings..."));
        settings_ = TFrmSettings::Existing();
        ASSERT_NE(settings_, nullptr);
        TFrmSettings::hooks().message = [this](const std::string& m) { messages_.push_back(m); };
    }
    // Windows a test may have opened are deleted and hooks cleared first; then the main window,
    // the settings and finally the data home are released.
    void TearDown() override {
        delete TFrmStyleEditor::Existing();
        delete TFrmShapefiles::Existing();
        TFrmShapefiles::messageHook = nullptr;
        TFrmSettings::hooks().message = nullptr;
        TFrmSettings::hooks().fileDialog = nullptr;
        TFrmDownloader::messageHook = nullptr;
        delete TFrmDownloader::Existing();
        window_.reset();
        TFrmMap::messageHook = nullptr;
        TFrmMap::askHook = nullptr;
        ResetSettings();
        dataHome_.reset();
    }
    // Returns the first push button of the settings window whose caption matches exactly, or
    // nullptr when there is none.
    QPushButton* Button(const QString& text) {
        for (auto* b : settings_->findChildren<QPushButton*>())
            if (b->text() == text) return b;
        return nullptr;
    }
    template <typename T>
    T* Ctl(const char* field) {
        return qobject_cast<T*>(settings_->Control(field));
    }

    std::string home_;
    std::unique_ptr<test::ScopedDataHome> dataHome_;
    std::unique_ptr<TFrmMap> window_;
    TFrmSettings* settings_ = nullptr;
    std::vector<std::string> messages_;
};

// Each control changed and applied reaches the part of the main window that shows it.
TEST_F(SettingsInMainWindow, ApplyReachesTheMapParts) {
    Renderer& r = MainRenderer();
    TGeoRenderer& g = MainGeoRenderer();
    const std::string counties = ProgramDir() + "geodata/UScounties/UScounties.shp";
    // The counties must be allowed at the start so the first case can see them dropped.
    ASSERT_TRUE(g.options.switches.Allows(counties));
    struct Case {
        const char* what;
        std::function<void()> change;   // through the window's controls (or the record)
        std::function<bool()> reached;  // seen in the main window's parts
    };
    const Case cases[] = {
        {"US Counties cleared: the tile switches drop the counties",
         [&] { Ctl<QCheckBox>("ShowCounties")->setChecked(false); },
         [&] { return !g.options.switches.Allows(counties); }},
        {"Lakes ticked: the tile switches take the lakes",
         [&] { Ctl<QCheckBox>("ShowLakes")->setChecked(true); },
         [&] { return g.options.switches.Allows(DataDir() + "geodata/10m/ne_10m_lakes.shp"); }},
        {"Hide Map Legends", [&] { Ctl<QCheckBox>("HideMapLegends")->setChecked(true); },
         [&] { return r.options.hideLegends; }},
        {"no star field", [&] { Ctl<QCheckBox>("StarField3D")->setChecked(false); },
         [&] { return !r.options.drawStars; }},
        {"Line smoothness: None", [&] { Ctl<QComboBox>("LineSmoothness")->setCurrentIndex(0); },
         [&] { return g.options.lineSmoothness == 0; }},
        {"Resolution adjust", [&] { Ctl<QSpinBox>("ResolutionAdjust")->setValue(40); },
         [&] { return g.options.resolutionAdjust == 40; }},
        {"no fade-in of GIS tiles", [&] { Ctl<QCheckBox>("FadeInGISTiles")->setChecked(false); },
         [&] { return !g.options.fadeIn; }},
        {"city labels hidden", [&] { Ctl<QCheckBox>("ShowCityLabels")->setChecked(false); },
         [&] { return !MainCityLabels().Style().show; }},
        {"city label size", [&] { Ctl<QSpinBox>("CityLabelSize")->setValue(33); },
         [&] { return MainCityLabels().Style().size == 33; }},
        {"Extrema Markers set in the record follow on the head bar",
         [&] { Settings.ExtremaMarkers = !window_->ExtremaMarkersBox()->isChecked(); },
         [&] { return window_->ExtremaMarkersBox()->isChecked() == Settings.ExtremaMarkers; }},
    };
    // ShowValues runs before every change. Each change must stay invisible to the main window
    // until Apply is clicked, and the earlier cases' applied changes stay in effect for the later
    // ones.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        settings_->ShowValues();
        c.change();
        EXPECT_FALSE(c.reached()) << "reached before Apply";
        settings_->applyButton->click();
        EXPECT_TRUE(c.reached()) << "not reached by Apply";
    }
    // The layer boxes rebuilt the line tiles.
    test::WaitFor([] { return false; }, 500);
    const uint64_t generation = g.Generation();
    // The first case cleared ShowCounties, so this click ticks it again; Apply must then raise the
    // generation and allow the counties once more.
    Ctl<QCheckBox>("ShowCounties")->click();
    settings_->applyButton->click();
    EXPECT_TRUE(test::WaitFor([&] { return g.Generation() > generation; }, 3000)) << "no rebuild of the line tiles";
    EXPECT_TRUE(g.options.switches.Allows(counties));
    // Before the screenshot the test waits until no tile worker runs and no result is pending; the
    // outcome is not asserted.
    test::WaitFor([&] { return !g.WorkersRunning() && g.PendingResults() == 0; }, 5000);
    test::WaitFor([] { return false; }, 500);
    test::SaveWindowShot(*window_, "settings_applied_main_window.png");
}

TEST_F(SettingsInMainWindow, CommandsOfTheMainWindowAreWired) {
    // None of these says it is missing.
    for (const char* caption : {"Set current view as default", "Color Adjust", "Export viewpoints...",
                                "Import viewpoints...", "Clear placefile list", "Placefile Manager"}) {
        QPushButton* b = Button(caption);
        ASSERT_NE(b, nullptr) << caption;
        EXPECT_TRUE(b->isEnabled()) << caption << ": " << b->toolTip().toStdString();
    }

    // "Map Background Color" reaches the renderer at once, before Apply.
    TFrmSettings::hooks().pickColor = [](uint32_t& rgb) {
        rgb = 0x123456;
        return true;
    };
    settings_->Control("MapBackgroundColor")->findChild<QPushButton*>("swatch")->click();
    TFrmSettings::hooks().pickColor = nullptr;
    EXPECT_EQ(MainRenderer().options.backgroundColor, 0x123456u);

    // "Set current view as default": the live camera.
    MainRenderer().MapCamera.X = 12.5f;
    // The default view must take the camera X of 12.5 set just before the click.
    Button("Set current view as default")->click();
    EXPECT_EQ(Settings.DefaultView.X, MainRenderer().MapCamera.X);

    // "Color Adjust": the tile colour window, the box beside it ticked.
    Button("Color Adjust")->click();
    auto* adjust = window_->findChild<TFrmTileColorAdjust*>();
    ASSERT_NE(adjust, nullptr);
    EXPECT_TRUE(adjust->isVisible());
    EXPECT_TRUE(Ctl<QCheckBox>("TileColorAdjustOn")->isChecked());
    adjust->close();

    // Viewpoints out and back in (replacing the list).
    const std::string file = home_ + "views.dat";
    // The same file is returned for both the export and the import dialog, whatever arguments are
    // passed.
    TFrmSettings::hooks().fileDialog = [&](bool, const std::string&) { return file; };
    // Two viewpoints are exported, the list is emptied and then imported again; a size of two with
    // "Beta" second shows the order is kept.
    Viewpoints() = {{"Alpha", 10, 20, 1, 2}, {"Beta", -30, 40, 3, 4}};
    Button("Export viewpoints...")->click();
    ASSERT_TRUE(FileExists(file));
    Viewpoints().clear();
    Button("Import viewpoints...")->click();
    ASSERT_EQ(Viewpoints().size(), 2u);
    EXPECT_EQ(Viewpoints()[1].name, "Beta");

    // "Clear placefile list": the list and placefiles.dat are empty.
    PlacefileLocations() = {"http://127.0.0.1:1/a.txt"};
    ASSERT_TRUE(SavePlacefileList());
    Button("Clear placefile list")->click();
    EXPECT_TRUE(PlacefileLocations().empty());
    LoadPlacefileList();
    EXPECT_TRUE(PlacefileLocations().empty());

    // An on-demand layer box asks the resource downloader for the layer's zip.
    RemoteHosts.NaturalEarthBaseURL = "http://127.0.0.1:1";
    std::vector<std::string> downloadErrors;
    TFrmDownloader::messageHook = [&](const std::string& m) { downloadErrors.push_back(m); };
    // (the detailed layers are shipped and copied into the data folder: one taken away again)
    const std::string rivers = DataDir() + "geodata/10m/ne_10m_rivers_north_america.shp";
    // The shapefile is removed from the data folder, so ticking the rivers box has to start a
    // download of its zip.
    std::remove(rivers.c_str());
    ASSERT_FALSE(FileExists(rivers));
    Ctl<QCheckBox>("ShowRivers")->click();
    TFrmDownloader* d = TFrmDownloader::Existing();
    ASSERT_NE(d, nullptr) << "no download started";
    EXPECT_TRUE(d->isVisible());
    ASSERT_FALSE(d->Worker().Requests().empty());
    // A request is the source address, the target zip path and the caption, joined by "|".
    EXPECT_EQ(d->Worker().Requests().back(),
              "http://127.0.0.1:1/naturalearth/10m/physical/ne_10m_rivers_north_america.zip|" + DataDir() +
                  "geodata/10m/ne_10m_rivers_north_america.zip|10-Meter N. American Rivers");
    ASSERT_TRUE(test::WaitFor([&] { return !downloadErrors.empty(); }, 10000));
    // sButton1 closes the downloader; it must be hidden afterwards.
    d->sButton1->click();
    EXPECT_FALSE(d->isVisible());

    // The product manual comes from the address servers.dat names.
    RemoteHosts.ManualURL = "http://127.0.0.1:1/docs/manual.pdf";
    downloadErrors.clear();
    ASSERT_TRUE(window_->MainMenu()->Trigger("View Product Manual/View PDF..."));
    ASSERT_FALSE(d->Worker().Requests().empty());
    // rfind with position 0 checks that the request starts with the manual address followed by
    // "|".
    EXPECT_EQ(d->Worker().Requests().back().rfind("http://127.0.0.1:1/docs/manual.pdf|", 0), 0u)
        << d->Worker().Requests().back();
    ASSERT_TRUE(test::WaitFor([&] { return !downloadErrors.empty(); }, 10000));
    d->sButton1->click();
    // The remote host names are reset to a fresh record after the checks on them.
    RemoteHosts = TRemoteHosts{};

    // The last page is shown for the saved screenshot.
    settings_->pages->setCurrentIndex(settings_->pages->count() - 1);
    settings_->grab().save(QString::fromStdString(std::string(NIMBREL_TEST_TMP) + "/settings_in_main_window.png"));
}

// A user shapefile's style edited and the shapefile removed: the line tiles are rebuilt each
// time; the style editor's "Current" buttons read the map's tile size.
TEST_F(SettingsInMainWindow, StyleEditsAndRemovedShapefilesRebuildTheLineTiles) {
    TGeoRenderer& g = MainGeoRenderer();
    UserShapefiles.clear();
    const std::string shp = home_ + "mine/parks.shp";
    // One polygon whose ring ends on its first point, with the attribute values "Ohio" and "park".
    test::WriteShapefile(shp, {{{{-80, 35}, {-79, 35}, {-79, 36}, {-80, 35}}, "Ohio", "park"}});
    ASSERT_NE(Button("User Shapefiles"), nullptr);
    Button("User Shapefiles")->click();
    TFrmShapefiles* sw = TFrmShapefiles::Existing();
    ASSERT_NE(sw, nullptr);
    sw->fileEdit->setText(QString::fromStdString(shp));
    sw->addButton->click();
    // The test waits until the shapefile appears among the layers and the loader is idle.
    ASSERT_TRUE(test::WaitFor([&] { return ShapefileLayers().Find(shp) != nullptr && !ShapefileLoaderBusy(); }, 8000));

    test::WaitFor([] { return false; }, 500);  // the rebuild the load asked for has run
    uint64_t generation = g.Generation();
    sw->list->setCurrentRow(0);
    sw->styleButton->click();
    TFrmStyleEditor* e = TFrmStyleEditor::Existing();
    ASSERT_NE(e, nullptr);
    QPushButton* current = nullptr;
    for (auto* b : e->findChildren<QPushButton*>())
        if (b->text() == "Current") current = b;
    ASSERT_NE(current, nullptr);
    // The "Current" button must be enabled; its tooltip is printed when it is not.
    EXPECT_TRUE(current->isEnabled()) << current->toolTip().toStdString();
    // Widening the line by 2 and pressing doneTemp must raise the tile generation within 3
    // seconds.
    e->lineWidth->setValue(e->lineWidth->value() + 2);
    e->doneTemp->click();
    EXPECT_TRUE(test::WaitFor([&] { return g.Generation() > generation; }, 3000)) << "style edit: no rebuild";

    generation = g.Generation();
    sw->list->setCurrentRow(0);
    // Removing the selected shapefile must raise the generation again within 3 seconds.
    sw->removeButton->click();
    EXPECT_TRUE(test::WaitFor([&] { return g.Generation() > generation; }, 3000)) << "removal: no rebuild";
}

}  // namespace

// The "Program settings" window's links into the main window: the Apply steps reach the
// renderer, the line tiles, the city labels, the overlays and the imagery through their own
// functions, and the window's commands open the main window's parts (resource downloads,
// tile colours, viewpoints, placefiles, the live camera).
#include <QCheckBox>
#include <QFileDialog>
#include <QPointer>

#include "app/downloader_dialog.h"
#include "app/map.h"
#include "app/tile_color_adjust_window.h"
#include "geo/background.h"
#include "geo/citylabels_draw.h"
#include "geo/georender.h"
#include "placefiles/layers.h"
#include "render/device.h"
#include "render/draw_window.h"
#include "render/overlays.h"
#include "render/render.h"
#include "render/vectorglyphs.h"
#include "render/viewpoints.h"
#include "settings/settings.h"
#include "settings/settings_window.h"
#include "settings/shapefiles_window.h"
#include "settings/style_editor_window.h"

namespace nimbrel {

namespace {

constexpr const char* kViewpointFilter = "Viewpoint files (*.dat);;All files (*)";

// A file for the viewpoint commands: the settings window's chooser when the program set one.
std::string ChooseViewpointFile(QWidget* parent, bool save) {
    const std::string title = save ? "Export viewpoints..." : "Import viewpoints...";
    if (TFrmSettings::hooks().fileDialog) return TFrmSettings::hooks().fileDialog(save, title);
    const QString dir = QString::fromStdString(DataDir());
    const QString path = save ? QFileDialog::getSaveFileName(parent, QString::fromStdString(title), dir, kViewpointFilter)
                              : QFileDialog::getOpenFileName(parent, QString::fromStdString(title), dir, kViewpointFilter);
    return path.toStdString();
}

// Chains a step after the one already installed (other parts of the program add theirs).
void ChainStep(std::function<void()>& step, std::function<void()> mine) {
    step = [prev = std::move(step), mine = std::move(mine)] {
        if (prev) prev();
        mine();
    };
}

}  // namespace

void TFrmMap::WireSettingsWindow() {
    QPointer<TFrmMap> self(this);
    TFrmSettings::Hooks& h = TFrmSettings::hooks();

    h.liveCamera = [] { return MainRenderer().MapCamera; };
    // "Map Background Color" acts at once: the renderer takes the colour before the frame.
    h.redrawMap = [self] {
        MainRenderer().options.backgroundColor = Settings.MapBackgroundColor & 0xFFFFFFu;
        MainRenderer().RequestRedraw();
        if (self && self->drawWindow_) self->drawWindow_->RedrawNow();
    };
    h.downloadResource = [self](const std::string& url, const std::string& path, const std::string& caption) {
        if (self) TFrmDownloader::Get(self)->DownloadURL(url, path, caption);
    };
    h.exportViewpoints = [self] {
        const std::string path = ChooseViewpointFile(self, true);
        if (path.empty() || !self) return;
        if (!ExportViewpoints(path)) self->ShowMessageBox("Viewpoints", "The viewpoints could not be written to " + path);
    };
    h.importViewpoints = [self] {
        const std::string path = ChooseViewpointFile(self, false);
        if (path.empty() || !self) return;
        const bool replace = self->Ask("Viewpoints", "Replace the current viewpoints with the imported ones?\n"
                                                     "(No adds them to the list.)");
        if (!ImportViewpoints(path, replace)) self->ShowMessageBox("Viewpoints", "The viewpoints could not be read from " + path);
        if (self->presetViewsPanel_) self->presetViewsPanel_->UpdateViewList();
    };
    h.clearPlacefiles = [self] {
        PlacefileLocations().clear();
        SavePlacefileList();
        const bool gl = self && self->drawWindow_ && MainRenderer().Device() && !self->shutdownDone_;
        if (gl) self->drawWindow_->makeCurrent();
        ShutdownPlacefiles(gl ? MainRenderer().Device() : nullptr);
        if (gl) self->drawWindow_->doneCurrent();
        if (self && self->drawWindow_) self->drawWindow_->RedrawNow();
    };

    // The style editor's "Current" buttons read the live tile size; a finished style edit and a
    // removed user shapefile rebuild the line tiles.
    TFrmStyleEditor::tileDegrees = [] { return TileDegrees(MainRenderer()); };
    auto rebuild = [self] {
        if (self && !self->shutdownDone_) self->RequestMappingUpdate(true);
    };
    TFrmStyleEditor::rebuildTiles = rebuild;
    TFrmShapefiles::rebuildTiles = rebuild;

    TSettingsApplyHooks& a = h.apply;
    // 1. The head bar's boxes follow the record.
    ChainStep(a.probeAndMarkers, [self] {
        if (!self) return;
        if (self->extremaBox_) self->extremaBox_->setChecked(Settings.ExtremaMarkers);
        if (self->rolloverBox_) self->rolloverBox_->setChecked(Settings.RolloverProbe);
    });
    // 3. Fonts, the city label style, the map and line options and the layer switches from the
    //    record (before step 5 rebuilds the tiles with the new switches).
    ChainStep(a.fonts, [self] {
        if (self && !self->shutdownDone_) self->ApplyRenderSettings();
    });
    // 5. The line tiles of this window are rebuilt (the switches were set by step 3).
    ChainStep(a.rebuildGeoTiles, [self] {
        if (self && !self->shutdownDone_) self->RequestMappingUpdate(true);
    });
    // 6. The city labels are placed anew.
    ChainStep(a.labelsDirty, [] { MainCityLabels().MarkDirty(); });
    // 8. The logo from its file, the imagery with its source choice, the vector text format;
    //    then a frame.
    ChainStep(a.logoAndBackground, [self, bmngOnly = Settings.BMNGOnly]() mutable {
        if (!self || self->shutdownDone_) return;
        Renderer& r = MainRenderer();
        if (self->drawWindow_ && r.Device()) {
            self->drawWindow_->makeCurrent();
            LoadLogo(*r.Device());
            self->drawWindow_->doneCurrent();
        }
        if (bmngOnly != Settings.BMNGOnly) {
            bmngOnly = Settings.BMNGOnly;
            if (r.ImageryEnabled && !self->options_.offline) {
                StopBackgroundTiles();
                StartBackgroundTiles();
            }
        }
        RelayoutVectorField(r);
        r.RequestRedraw();
        if (self->drawWindow_) self->drawWindow_->RedrawNow();
    });
}

}  // namespace nimbrel

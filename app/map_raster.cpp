// The colour-fill side bar sections of the main window.
#include <QPointer>
#include <QToolBox>

#include "app/map.h"
#include "app/raster_bar_panel.h"
#include "render/draw_window.h"
#include "render/render.h"
#include "render/upload.h"

namespace nimbrel {

void TFrmMap::AddRasterSections() {
    QPointer<TFrmMap> self(this);
    auto sectionIndex = [this](const char* caption) {
        for (int i = 0; i < sFrameBar1->count(); ++i)
            if (sFrameBar1->itemText(i) == caption) return i;
        return -1;
    };
    for (int k = 0; k < 2; ++k) {
        const int layer = k == 0 ? 0 : 3;
        auto* panel = new TRasterBarPanel(layer);
        rasterPanels_[size_t(k)] = panel;
        panel->redraw = [self] {
            MainRenderer().RequestRedraw();
            if (self && self->drawWindow_) self->drawWindow_->RedrawNow();
        };
        // The palette texture is a device object: refreshed with the drawing window's context.
        panel->paletteChanged = [self](int L) {
            const bool gl = self && self->drawWindow_ && MainRenderer().Device() && !self->shutdownDone_;
            if (gl) self->drawWindow_->makeCurrent();
            UploadLayers(true, L);
            if (gl) self->drawWindow_->doneCurrent();
            if (L == 0) MainRenderer().LegendDirty = true;
        };
        // In the sections' order: the colour fill first, the overlay after the vector field.
        const int vec = sectionIndex("Vector Field Layer -");
        if (k == 0) InsertSideBarSection(0, panel, TRasterBarPanel::kFillCaption);
        else InsertSideBarSection(vec >= 0 ? vec + 1 : -1, panel, TRasterBarPanel::kOverlayCaption);
    }
    // The overlay section is opened and closed once, then the colour fill one stays open.
    sFrameBar1->setCurrentIndex(sectionIndex(TRasterBarPanel::kOverlayCaption));
    sFrameBar1->setCurrentIndex(sectionIndex(TRasterBarPanel::kFillCaption));
}

}  // namespace nimbrel

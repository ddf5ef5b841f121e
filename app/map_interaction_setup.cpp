// The main window's part of map interaction: the handlers on the drawing panel, the keys, the
// 2D/3D buttons, the notice over the map and the "Viewpoints" and "Layer Orders" sections.
#include <QBoxLayout>
#include <QPointer>
#include <QTimer>

#include "app/key_preview.h"
#include "app/layer_order_panel.h"
#include "app/map.h"
#include "app/map_interaction.h"
#include "app/preset_views_panel.h"
#include "geo/background.h"
#include "geo/citylabels_draw.h"
#include "placefiles/layers.h"
#include "placefiles/placefile.h"
#include "render/draw_window.h"
#include "render/hook_chain.h"
#include "render/render.h"
#include "settings/settings.h"

namespace nimbrel {

void TFrmMap::InstallMapInteraction() {
    Renderer& r = MainRenderer();
    TDrawPanelActionWrapper::Controls c;
    c.drawWindow = drawWindow_;
    c.drawPanel = DrawPanel;
    c.tiltSlider = sTrackBar3;
    c.zoomIn = zoomIn;
    c.zoomOut = zoomOut;
    c.probeValue = pVal;
    auto* a = new TDrawPanelActionWrapper(r, c, this);
    drawPanelActions_ = a;
    QPointer<TFrmMap> self(this);
    a->probeReadout = [self](int x, int y) {
        if (self) self->UpdateProbeReadout(x, y);
    };
    a->setPointerText = [self](const std::string& text) {
        if (self) self->SetStatusText(kPointerPanel, text);
    };
    a->mappingSoon = [self] {
        if (!self || self->shutdownDone_) return;
        // A full rebuild that is pending (interval 1) is not turned into an update.
        if (self->mappingTimer->isActive() && self->mappingTimer->interval() == 1) return;
        self->mappingTimer->setInterval(50);
        self->mappingTimer->start();
    };
    if (!options_.offline) a->backgroundDragging = [] { MainBackgroundTiles().Dragging(); };
    a->panelResized = [self] {
        if (!self || self->shutdownDone_) return;
        self->videoSizeText_ =
            std::to_string(self->pDrawPanel->width()) + "x" + std::to_string(self->pDrawPanel->height());
        self->pxsRecomp->start();
        self->mappingTimer->setInterval(50);
        self->mappingTimer->start();
        MainCityLabels().MarkDirty();
    };
    a->clickZoomMode = [] { return static_cast<int>(Settings.ClickZoomMode); };
    a->BindKeys(*keyPreview_);
    a->CreateModeButtons(titleBar_);
    TitleBarLayout(TitleBarZone::Right)->addWidget(a->Button2D());
    TitleBarLayout(TitleBarZone::Right)->addWidget(a->Button3D());
    a->CreateNotice(drawArea_);
    a->InstallDeviceNotice();

    // Side bar: viewpoints and the layer order.
    presetViewsPanel_ = new TPresetViewsPanel(r);
    AddSideBarSection(presetViewsPanel_, TPresetViewsPanel::kCaption);
    orderPanel_ = new TOrderPanel(r);
    orderPanel_->placefileTitle = [](int slot) -> std::optional<std::string> {
        auto& layers = PlacefileLayers();
        if (slot < 0 || slot >= static_cast<int>(layers.size()) || !layers[slot].layer) return std::nullopt;
        return layers[slot].layer->Title;
    };
    orderPanel_->redraw = [self] {
        if (self && self->drawWindow_) self->drawWindow_->RedrawNow();
    };
    orderPanel_->UpdateLayers();
    AddSideBarSection(orderPanel_, TOrderPanel::kCaption);
    QPointer<TOrderPanel> order(orderPanel_);
    Chain(r.hooks.layerOrderChanged, [order] {
        if (order) order->UpdateLayers();
    });
}

}  // namespace nimbrel

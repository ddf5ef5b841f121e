#pragma once
// The colour-fill side panel ("Color Fill Layer - " for slot 0, "Fill Overlay -" for slot 3):
// fade, smoothing, the palette button with its menu of previews, the arrows through the
// palettes, the palette defaults and "Force scaling". The palette logic is in grib/palettes.h.
#include <QWidget>

#include <cstdint>
#include <functional>
#include <string>

class QAction;
class QCheckBox;
class QLabel;
class QMenu;
class QPushButton;
class QSlider;
class QToolButton;

namespace nimbrel {

class TRasterBarPanel : public QWidget {
    Q_OBJECT

public:
    // rGribIdx: the layer slot (0 colour fill, 3 fill overlay).
    explicit TRasterBarPanel(int rGribIdx, QWidget* parent = nullptr);
    static constexpr const char* kFillCaption = "Color Fill Layer - ";
    static constexpr const char* kOverlayCaption = "Fill Overlay -";

    int Layer() const { return rGribIdx_; }
    // Shows the layer's palette, scaling and settings (after a load, at the first opening).
    void Fill();
    // Rebuilds the palette menu: one radio item per palette with its preview, the layer's
    // palette checked.
    void UpdatePaletteGlyphs();

    // What the panel asks of the window after a palette change: refresh the layer's palette
    // texture (UploadLayers(true, layer) with the device current), mark the legend, redraw.
    std::function<void(int layer)> paletteChanged;
    std::function<void()> redraw;

    QSlider* FadeBar() const { return fade_; }
    QCheckBox* SmoothingBox() const { return smoothing_; }
    QPushButton* PaletteButton() const { return palette_; }
    QMenu* PaletteMenu() const { return paletteMenu_; }
    QToolButton* UpButton() const { return up_; }
    QToolButton* DownButton() const { return down_; }
    QPushButton* RestoreButton() const { return restore_; }
    QPushButton* SaveDefaultButton() const { return saveDefault_; }
    QMenu* SaveDefaultMenu() const { return saveMenu_; }
    QAction* MakeAnyAction() const { return m1_; }
    QAction* MakeSpecificAction() const { return n1_; }
    QAction* ClearProductAction() const { return c3_; }
    QAction* ClearAllAction() const { return c4_; }
    QCheckBox* ForceScalingBox() const { return force_; }
    QLabel* ScalingLabel() const { return scaling_; }

private:
    void AfterChange();
    void UpdateSaveMenuCaptions();

    int rGribIdx_;
    bool filling_ = false;
    uint64_t shownVersion_ = 0;
    QSlider* fade_ = nullptr;
    QCheckBox* smoothing_ = nullptr;
    QPushButton* palette_ = nullptr;
    QMenu* paletteMenu_ = nullptr;
    QToolButton* up_ = nullptr;
    QToolButton* down_ = nullptr;
    QPushButton* restore_ = nullptr;
    QPushButton* saveDefault_ = nullptr;
    QMenu* saveMenu_ = nullptr;
    QAction *m1_ = nullptr, *n1_ = nullptr, *c3_ = nullptr, *c4_ = nullptr;
    QCheckBox* force_ = nullptr;
    QLabel* scaling_ = nullptr;
};

}  // namespace nimbrel

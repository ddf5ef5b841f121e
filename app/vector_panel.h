#pragma once
// Side panels of the vector layer: "Vector Field Layer -" (glyph style, colour, field points,
// spacing and size) and "Misc. Layer Settings" (contour and vector transparency, the vector
// palette choice and the default glyph colour).
#include <QWidget>

#include <array>
#include <functional>

class QCheckBox;
class QLabel;
class QPushButton;
class QRadioButton;
class QSlider;
class QTimer;

namespace nimbrel {

// What the panels ask of the main window.
struct TVectorPanelHooks {
    std::function<void()> relayout;  // lay the field out again and draw
    std::function<void()> redraw;    // draw a frame
};

class TVectorBarPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kCaption = "Vector Field Layer -";
    // The "Visual type:" buttons in order, and the style each sets.
    static constexpr int kStyleCount = 8;
    static const std::array<const char*, kStyleCount> kStyleCaptions;

    TVectorBarPanel(TVectorPanelHooks hooks, QWidget* parent = nullptr);
    // The settings into the controls; the directional styles are enabled only while slot 2 has a
    // direction field (or nothing loaded).
    void RefreshFromSettings();

    QRadioButton* StyleButton(int i) const { return styles_[size_t(i)]; }
    QCheckBox* ColoredBox() const { return colored_; }
    QCheckBox* ScaledBox() const { return scaled_; }
    QCheckBox* GridBox() const { return grid_; }
    QCheckBox* ShowCustomBox() const { return showCustom_; }
    QPushButton* PlotCustomButton() const { return plot_; }
    QSlider* SpacingSlider() const { return spacing_; }
    QSlider* SizeSlider() const { return size_; }

private:
    void StyleChosen(int i);
    void PlotClicked();
    void ApplySpacing();
    TVectorPanelHooks hooks_;
    std::array<QRadioButton*, kStyleCount> styles_{};
    QCheckBox* colored_ = nullptr;
    QCheckBox* scaled_ = nullptr;
    QCheckBox* grid_ = nullptr;
    QCheckBox* showCustom_ = nullptr;
    QPushButton* plot_ = nullptr;
    QSlider* spacing_ = nullptr;
    QSlider* size_ = nullptr;
    bool refreshing_ = false;
};

class TMiscSettingsPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kCaption = "Misc. Layer Settings";
    static constexpr const char* kPaletteNote = "Reload vector layer to set vector color palette changes";

    // pxsRecomp: the main window's timer that rebuilds the contour shader.
    TMiscSettingsPanel(QTimer* pxsRecomp, TVectorPanelHooks hooks, QWidget* parent = nullptr);
    void RefreshFromSettings();

    QSlider* ContourAlphaSlider() const { return contourAlpha_; }
    QSlider* VectorAlphaSlider() const { return vectorAlpha_; }
    QRadioButton* DefaultPaletteButton() const { return defaultPal_; }
    QRadioButton* CustomPaletteButton() const { return customPal_; }
    QPushButton* PaletteButton() const { return palette_; }
    QPushButton* PaletteUpButton() const { return up_; }
    QPushButton* PaletteDownButton() const { return down_; }
    QPushButton* DefaultColorButton() const { return color_; }
    // Chooses the palette `step` entries from the current one, wrapping at both ends.
    void StepPalette(int step);
    // Sets the default glyph colour (what the colour dialog returns) and saves the settings.
    void SetDefaultColor(uint32_t rgb);

private:
    void ShowPaletteName();
    void ShowColor();
    QTimer* pxsRecomp_;
    TVectorPanelHooks hooks_;
    QSlider* contourAlpha_ = nullptr;
    QSlider* vectorAlpha_ = nullptr;
    QRadioButton* defaultPal_ = nullptr;
    QRadioButton* customPal_ = nullptr;
    QPushButton* palette_ = nullptr;
    QPushButton* up_ = nullptr;
    QPushButton* down_ = nullptr;
    QPushButton* color_ = nullptr;
    bool refreshing_ = false;
};

}  // namespace nimbrel

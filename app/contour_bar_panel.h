#pragma once
// The contour layer's side panel (section "Contour Layer -"): borders, high quality, the level
// choice (automatic, fixed count, custom), line and border colours and the thickness. Handlers
// change the contour settings (grib/contours.h) and ask for a contour set-up or a rebuild of
// the contour shader; they do nothing while the panel is being filled.
#include <QWidget>
#include <cstdint>
#include <functional>
#include <optional>

class QCheckBox;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;

namespace nimbrel {

class TContourLevelsDialog;

class TContourBarPanel : public QWidget {
    Q_OBJECT

public:
    explicit TContourBarPanel(QWidget* parent = nullptr);

    // Shows the current settings (the handlers stay quiet meanwhile).
    void Fill();

    // What the panel asks of the window. Defaults: SetupContours directly, nothing else.
    std::function<void(int mode, bool fixedCount, int count, bool custom)> setupContours;
    std::function<void()> recompileShader;  // the contour shader must be rebuilt (pxsRecomp)
    std::function<void()> redraw;
    // A colour dialog starting at an ARGB colour; nullopt when cancelled.
    std::function<std::optional<uint32_t>(uint32_t current, const char* title)> chooseColor;

    QCheckBox* bordersBox = nullptr;
    QCheckBox* highQualityBox = nullptr;
    QRadioButton* autoRadio = nullptr;
    QRadioButton* fixedRadio = nullptr;
    QSpinBox* countSpin = nullptr;
    QRadioButton* customRadio = nullptr;
    QPushButton* customButton = nullptr;
    QPushButton* colorSwatch = nullptr;
    QPushButton* borderSwatch = nullptr;
    QSlider* thicknessBar = nullptr;
    TContourLevelsDialog* levelsDialog() const { return dialog_; }

private:
    void Setup(bool fixedCount, bool custom);
    void ShaderChanged();
    void PaintSwatches();
    bool filling_ = false;
    TContourLevelsDialog* dialog_ = nullptr;
};

}  // namespace nimbrel

#pragma once
// "Adjust Map Background Color...": brightness, saturation, contrast and hue of the imagery
// tiles, applied live to the tile colour-adjust shader; the values are saved with the settings
// when the window closes.
#include <QDialog>

#include <array>

class QLabel;
class QSlider;

namespace nimbrel {

class TFrmTileColorAdjust : public QDialog {
    Q_OBJECT
public:
    explicit TFrmTileColorAdjust(QWidget* parent = nullptr);
    // The one window ("Color Adjust" of the settings window), made at first use, or the open
    // one brought to the front; Existing() is null until then.
    static TFrmTileColorAdjust* Show(QWidget* mainWindow);
    static TFrmTileColorAdjust* Existing();

    // Slider order: brightness (−200…200), saturation (−100…100), contrast (−100…100),
    // hue (−180…180).
    QSlider* Slider(int i) const { return sliders_[size_t(i)]; }
    // Sets the sliders from the settings record (also done when the window shows).
    void LoadFromSettings();
    void RestoreDefaults();

protected:
    void showEvent(QShowEvent* e) override;
    void done(int r) override;

private:
    void SliderMoved(int i, int position);
    void Apply();

    std::array<QSlider*, 4> sliders_{};
    std::array<QLabel*, 4> values_{};
    bool loading_ = false;
};

}  // namespace nimbrel

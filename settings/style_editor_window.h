#pragma once
// "Shapefile Style Editor": a layer's default style and its sub-layer styles by the value of one
// attribute field (kind 0), or only the visual style (kind 1).
#include <QWidget>

#include <functional>
#include <string>
#include <vector>

#include "settings/style_editor.h"

class QCheckBox;
class QDoubleSpinBox;
class QComboBox;
class QLabel;
class QListWidget;
class QPushButton;
class QRadioButton;
class QSlider;
class QSpinBox;
class QGroupBox;

namespace nimbrel {

class TFrmStyleEditor : public QWidget {
    Q_OBJECT
public:
    explicit TFrmStyleEditor(QWidget* parent = nullptr);
    ~TFrmStyleEditor() override;
    static TFrmStyleEditor* Existing();

    // Line tiles rebuilt after a change (the main window sets it); the current tile size.
    static std::function<void()> rebuildTiles;
    static std::function<double()> tileDegrees;

    void ListStyles(bool noSelect);
    void SelectStyle();
    void ShowStyle(const TStyleControls& c);
    TStyleControls StoreStyle() const;
    TStyleEditorSession& Session() { return session_; }

    // Controls (tests drive them).
    QListWidget* styleList = nullptr;
    QListWidget* fieldList = nullptr;
    QListWidget* valueList = nullptr;
    QPushButton* loadFields = nullptr;
    QPushButton* createSubLayer = nullptr;
    QPushButton* createDefault = nullptr;
    QPushButton* deleteSubLayer = nullptr;
    QPushButton* doneSave = nullptr;
    QPushButton* doneTemp = nullptr;
    QGroupBox* subLayers = nullptr;
    QPushButton* colorButton = nullptr;
    QSpinBox* colorAlpha = nullptr;
    QDoubleSpinBox* lineWidth = nullptr;
    QDoubleSpinBox* borderWidth = nullptr;
    QRadioButton* below = nullptr;
    QRadioButton* above = nullptr;
    QRadioButton* between = nullptr;
    QDoubleSpinBox* belowValue = nullptr;
    QDoubleSpinBox* aboveValue = nullptr;
    QDoubleSpinBox* betweenFrom = nullptr;
    QDoubleSpinBox* betweenTo = nullptr;
    QCheckBox* lodEnabled = nullptr;
    QSlider* lodBar = nullptr;
    QLabel* lodLabel = nullptr;
    QComboBox* displayMode = nullptr;
    QRadioButton* borders = nullptr;
    QRadioButton* noBorders = nullptr;
    QPushButton* borderColorButton = nullptr;
    QSpinBox* borderAlpha = nullptr;

private:
    friend void OpenStyleEditor(std::vector<TMapShapefileStyle>, int, bool, const std::string&, const std::string&);
    void FillFields();
    void FieldClicked();
    void UpdateCreateButton();
    void Done(bool save);

    TStyleEditorSession session_;
};

// Opens the one editor window on a copy of a style list.
void OpenStyleEditor(std::vector<TMapShapefileStyle> styles, int kind, bool update, const std::string& path,
                     const std::string& layerPath);

}  // namespace nimbrel

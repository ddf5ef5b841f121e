#pragma once
// "Program settings": every preference of the settings record on its pages (bound through
// kSettingsBindings), Apply with its steps, the housekeeping commands, the install-on-demand
// map layers with their style buttons, and the county road downloads.
#include <QWidget>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/types.h"
#include "geo/shapefiles.h"
#include "settings/settings_form.h"

class QCheckBox;
class QComboBox;
class QListWidget;
class QPushButton;
class QSpinBox;
class QTabWidget;

namespace nimbrel {

class TTIGERRoadDownloader;

class TFrmSettings : public QWidget {
    Q_OBJECT
public:
    explicit TFrmSettings(QWidget* parent = nullptr);
    ~TFrmSettings() override;

    // The one window, made at first use; opens on "General".
    static TFrmSettings* Show(QWidget* mainWindow);
    static TFrmSettings* Existing();

    // What the window needs from the rest of the program (unset: the command is disabled).
    struct Hooks {
        TSettingsApplyHooks apply;
        std::function<TCameraFloatPoint()> liveCamera;               // "Set current view as default"
        std::function<void()> redrawMap;                            // after "Map Background Color"
        std::function<void(bool right)> layerPanelSide;             // "Layer control panel side:"
        std::function<void()> colorAdjust;                          // "Color Adjust"
        std::function<void(const std::string& url, const std::string& path, const std::string& caption)>
            downloadResource;                                       // the resource downloader window
        std::function<void(std::vector<TMapShapefileStyle> styles, int kind, bool update, const std::string& path,
                           const std::string& layerPath)>
            openStyleEditor;
        std::function<void()> userShapefiles, placefileManager, clearPlacefiles;
        std::function<void()> exportViewpoints, importViewpoints;
        std::function<void(const std::string& text, const std::string& title)> textViewer;
        std::function<void(const std::string& text)> message;              // default: a message box
        std::function<std::string(bool save, const std::string& title)> fileDialog;  // default: Qt's
        std::function<bool(uint32_t& rgb)> pickColor;                      // default: Qt's colour dialog
    };
    static Hooks& hooks();

    // Showing: every control from the record.
    void ShowValues();
    // "Apply": every control into the record, then the steps.
    void Apply();
    // The controls' values as they stand.
    TSettingsForm ReadForm() const;
    // The control of a field (tests drive it).
    QWidget* Control(const std::string& field) const;
    TApplyMarks PendingMarks() const { return marks_; }

    // County roads.
    void UpdateRoadList();
    void LoadTIGERRoads(bool ok, const std::string& error);
    std::string tRoadPath;
    // Opens the style editor on a loaded layer; false when none's path contains name.
    bool EditLayerStyle(const std::string& name, int kind);

    QTabWidget* pages = nullptr;
    QPushButton* applyButton = nullptr;
    QComboBox* stateBox = nullptr;
    QComboBox* countyBox = nullptr;
    QPushButton* loadRoads = nullptr;
    QListWidget* roadList = nullptr;
    QPushButton* deleteRoad = nullptr;
    QSpinBox* clearDays = nullptr;

private:
    QWidget* MakeControl(const TSettingsBinding& b, QWidget* page);
    void SetControl(const TSettingsBinding& b, const TControlValue& v);
    TControlValue ControlValue(const TSettingsBinding& b) const;
    void OnDemandClicked(const std::string& field);
    void StateChosen();
    void LoadRoadsClicked();
    void BuildHousekeeping(QWidget* page);
    void BuildRoads(QWidget* page);
    void Message(const std::string& text);
    std::string FileDialog(bool save, const std::string& title);

    std::map<std::string, QWidget*> controls_;
    bool filling_ = false;
    TApplyMarks marks_;
    std::unique_ptr<TTIGERRoadDownloader> roadDownloader_;
};

}  // namespace nimbrel

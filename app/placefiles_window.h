#pragma once
// The "Placefile Manager": the list of placefile locations with load, refresh, delete,
// show/hide, the parser messages, the view-threshold switch and the radar whose position remote
// placefiles are asked for.
#include <QWidget>

#include <functional>
#include <string>

class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QListWidget;
class QPushButton;
class QTimer;

namespace nimbrel {

class TFrmPlacefiles : public QWidget {
    Q_OBJECT
public:
    explicit TFrmPlacefiles(QWidget* parent = nullptr);
    ~TFrmPlacefiles() override;

    // The window, made at first use (centred on `mainWindow`), or the open one; Existing() is
    // null when none was made.
    static TFrmPlacefiles* Show(QWidget* mainWindow);
    static TFrmPlacefiles* Existing();

    // Messages and the one question; tests replace them (defaults: message boxes).
    static std::function<void(const std::string&)> messageHook;
    static std::function<bool(const std::string&)> askHook;
    // Called when a load was installed: the main window turns its refresh timer on.
    static std::function<void()> enablePlacefileTimer;

    void UpdatePlacefileList();
    // A load was started elsewhere (refresh timer): watch for its end.
    void WatchLoads();

    // Controls (named as in the window's design; tests drive them).
    QLineEdit* plPath = nullptr;
    QPushButton* sBitBtn1 = nullptr;   // "Load" beside the path
    QListWidget* sListBox1 = nullptr;  // "Loaded Placefiles:"
    QPushButton* sButton2 = nullptr;   // "Load" / "Refresh"
    QPushButton* sButton1 = nullptr;   // "Delete"
    QPushButton* sButton3 = nullptr;   // "Hide" / "Show"
    QPushButton* sButton4 = nullptr;   // "View parser errors"
    QLabel* sLabelFX3 = nullptr;       // last update
    QCheckBox* sCheckBox1 = nullptr;   // "Ignore view thresholds"
    QComboBox* sComboBox1 = nullptr;   // the radar
    QCheckBox* sCheckBox2 = nullptr;   // "Stay on top window"
    QTimer* placeUI = nullptr;

protected:
    void showEvent(QShowEvent* e) override;
    bool eventFilter(QObject* o, QEvent* e) override;

private:
    void ShowState();
    void LoadPathClick();
    void LoadRefreshClick();
    void DeleteClick();
    void HideShowClick();
    void ViewErrorsClick();
    void PlaceUITick();
    std::string SelectedText() const;
};

}  // namespace nimbrel

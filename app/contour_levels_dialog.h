#pragma once
// "Custom Contour Levels...": the custom contour levels (CustomContourLevels) with the contour
// layer's data range. The levels are kept as numbers; the list only shows them ("0.##" for the
// levels it opened with, "0.###" for added ones). Hiding the dialog sets the contours up again.
#include <QDialog>
#include <functional>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QListWidget;
class QPushButton;

namespace nimbrel {

class TContourLevelsDialog : public QDialog {
    Q_OBJECT

public:
    explicit TContourLevelsDialog(QWidget* owner);

    // Fills the list from CustomContourLevels and the extrema label, centres on the owner and shows.
    void Open();

    // Seams (defaults: Qt's input box, message box and file dialog).
    std::function<std::optional<std::string>()> askLevel;                 // nullopt: cancelled
    std::function<void(const std::string& text)> showMessage;
    std::function<std::string()> chooseCsvFile;                          // "": cancelled
    // Runs the contour set-up on hiding (default: SetupContours(0, …) with the current choices).
    std::function<void()> setupContours;

    QLabel* extremaLabel = nullptr;
    QListWidget* levelList = nullptr;
    QPushButton* addButton = nullptr;
    QPushButton* deleteButton = nullptr;
    QPushButton* csvButton = nullptr;
    QPushButton* clearButton = nullptr;
    QPushButton* doneButton = nullptr;

    void AddLevel();
    void DeleteSelected();
    void LoadCsv();
    void LoadCsvFile(const std::string& path);
    void ClearLevels();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    struct Entry {
        double value;
        int decimals;
    };
    void Store();  // the entries become CustomContourLevels, sorted, and the list is redrawn
    std::vector<Entry> entries_;
};

}  // namespace nimbrel

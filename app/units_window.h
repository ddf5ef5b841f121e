#pragma once
// The "Default units..." window: the display unit of each quantity and the custom unit
// overrides (the logic lives in grib/units.h).
#include <QDialog>

#include <functional>
#include <optional>
#include <string>

class QPushButton;
class QRadioButton;
class QTreeWidget;

namespace nimbrel {

class TFrmUnits : public QDialog {
    Q_OBJECT

public:
    explicit TFrmUnits(QWidget* parent = nullptr);

    // The window made by ShowUnitsWindow, or nullptr.
    static TFrmUnits* Existing();

    // The input boxes and messages go through these (tests answer them). askText returns
    // nothing for a cancelled box.
    static std::function<std::optional<std::string>(const std::string& title, const std::string& prompt)> askText;
    static std::function<void(const std::string& text)> showMessage;

    QTreeWidget* CustomList() const { return list_; }
    QRadioButton* ChoiceButton(int group, int row) const;
    QPushButton* NewUnitButton() const { return newUnit_; }
    QPushButton* DeleteButton() const { return delete_; }
    QPushButton* CloseButton() const { return close_; }
    // Fills the list from CustomUnits and checks the current choices.
    void Refill();

protected:
    void showEvent(QShowEvent* e) override;

private:
    void NewUnit();
    void DeleteSelected();

    QTreeWidget* list_ = nullptr;
    QPushButton* newUnit_ = nullptr;
    QPushButton* delete_ = nullptr;
    QPushButton* close_ = nullptr;
};

// Opens the window (made at first use), not modally, above the other windows.
void ShowUnitsWindow();

}  // namespace nimbrel

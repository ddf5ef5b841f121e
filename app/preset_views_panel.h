#pragma once
// "Viewpoints": "Add..." stores the current view under a name, a click flies there, and with
// "Delete" pressed a click removes the viewpoint instead. "Default View" is always first.
#include <QWidget>
#include <functional>
#include <optional>

class QListWidget;
class QListWidgetItem;
class QToolButton;

namespace nimbrel {

class Renderer;

class TPresetViewsPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kCaption = "Viewpoints";
    TPresetViewsPanel(Renderer& renderer, QWidget* parent = nullptr);

    // Asks for a name (title "New custom view...", prompt "Name:"); nothing when cancelled.
    std::function<std::optional<QString>(const QString& proposal)> askName;
    // Tells the user that the list could not be written.
    std::function<void(const QString& text)> reportError;

    void UpdateViewList();
    void Add();
    // A click on row `row` of sViews.
    void ItemClicked(int row);
    QListWidget* List() const { return sViews_; }
    QToolButton* AddButton() const { return add_; }
    QToolButton* DeleteButton() const { return delete_; }

private:
    Renderer& r_;
    QToolButton* add_;
    QToolButton* delete_;
    QListWidget* sViews_;
};

}  // namespace nimbrel

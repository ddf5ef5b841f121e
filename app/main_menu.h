#pragma once
// The main window's "Menu" (stra) as a table of entries. Each entry either runs its action or is
// disabled with a tool tip that says why; a feature that arrives later enables its entry with
// one call. Commands without a menu entry (keys of the export page) are kept in the same table,
// hidden, so a key runs or explains them the same way.
#include <QObject>

#include <functional>
#include <map>
#include <string>
#include <vector>

class QAction;
class QMenu;
class QWidget;

namespace nimbrel {

class TMainMenu : public QObject {
    Q_OBJECT
public:
    explicit TMainMenu(QWidget* parent);

    QMenu* Menu() const { return stra_; }
    // Adds an entry; name is its path, "Advanced/Set output size..." for an entry of a
    // submenu. hidden: a command without a menu entry. New entries start disabled.
    QAction* Add(const std::string& name, bool checkable = false, bool hidden = false);
    void AddSeparator(const std::string& submenu = {});
    // The entry runs action when chosen (or by its key).
    void Enable(const std::string& name, std::function<void()> action);
    // The entry is greyed out; its tool tip (and a key that asks for it) gives reason.
    void Disable(const std::string& name, const std::string& reason);

    QAction* Action(const std::string& name) const;
    bool IsEnabled(const std::string& name) const;
    std::string DisabledReason(const std::string& name) const;
    // Runs an enabled entry; false (nothing run) when it is disabled or unknown.
    bool Trigger(const std::string& name);
    // Every entry in menu order, hidden commands last.
    std::vector<std::string> Entries() const;

private:
    QMenu* SubMenu(const std::string& path);
    QWidget* owner_;
    QMenu* stra_;
    std::map<std::string, QMenu*> subMenus_;
    std::map<std::string, QAction*> actions_;
    std::map<std::string, std::function<void()>> runs_;
    std::vector<std::string> order_;
};

}  // namespace nimbrel

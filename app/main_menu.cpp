#include "app/main_menu.h"

#include <QAction>
#include <QMenu>
#include <QWidget>

namespace nimbrel {

TMainMenu::TMainMenu(QWidget* parent) : QObject(parent), owner_(parent) {
    stra_ = new QMenu(parent);
    stra_->setObjectName("stra");
    stra_->setToolTipsVisible(true);
}

QMenu* TMainMenu::SubMenu(const std::string& path) {
    if (path.empty()) return stra_;
    if (auto it = subMenus_.find(path); it != subMenus_.end()) return it->second;
    const size_t slash = path.rfind('/');
    QMenu* parent = SubMenu(slash == std::string::npos ? std::string() : path.substr(0, slash));
    QMenu* m = parent->addMenu(QString::fromStdString(slash == std::string::npos ? path : path.substr(slash + 1)));
    m->setToolTipsVisible(true);
    subMenus_[path] = m;
    return m;
}

QAction* TMainMenu::Add(const std::string& name, bool checkable, bool hidden) {
    const size_t slash = name.rfind('/');
    const std::string caption = slash == std::string::npos ? name : name.substr(slash + 1);
    QAction* a = nullptr;
    if (hidden) {
        a = new QAction(QString::fromStdString(caption), this);
    } else {
        a = SubMenu(slash == std::string::npos ? std::string() : name.substr(0, slash))
                ->addAction(QString::fromStdString(caption));
    }
    a->setObjectName(QString::fromStdString(name));
    a->setCheckable(checkable);
    a->setEnabled(false);
    actions_[name] = a;
    order_.push_back(name);
    connect(a, &QAction::triggered, this, [this, name] {
        auto it = runs_.find(name);
        if (it != runs_.end() && it->second) it->second();
    });
    return a;
}

void TMainMenu::AddSeparator(const std::string& submenu) { SubMenu(submenu)->addSeparator(); }

void TMainMenu::Enable(const std::string& name, std::function<void()> action) {
    QAction* a = Action(name);
    if (!a) a = Add(name);
    runs_[name] = std::move(action);
    a->setEnabled(true);
    a->setToolTip(a->text());
}

void TMainMenu::Disable(const std::string& name, const std::string& reason) {
    QAction* a = Action(name);
    if (!a) a = Add(name);
    runs_.erase(name);
    a->setEnabled(false);
    a->setToolTip(QString::fromStdString(reason));
}

QAction* TMainMenu::Action(const std::string& name) const {
    auto it = actions_.find(name);
    return it == actions_.end() ? nullptr : it->second;
}

bool TMainMenu::IsEnabled(const std::string& name) const {
    QAction* a = Action(name);
    return a && a->isEnabled() && runs_.count(name);
}

std::string TMainMenu::DisabledReason(const std::string& name) const {
    QAction* a = Action(name);
    if (!a) return "No such command: " + name;
    return IsEnabled(name) ? std::string() : a->toolTip().toStdString();
}

bool TMainMenu::Trigger(const std::string& name) {
    QAction* a = Action(name);
    if (!a || !IsEnabled(name)) return false;
    a->trigger();
    return true;
}

std::vector<std::string> TMainMenu::Entries() const {
    std::vector<std::string> shown, hidden;
    for (const std::string& n : order_) (actions_.at(n)->parent() == this ? hidden : shown).push_back(n);
    shown.insert(shown.end(), hidden.begin(), hidden.end());
    return shown;
}

}  // namespace nimbrel

#include "app/key_preview.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QWidget>

namespace nimbrel {

TKeyPreview::TKeyPreview(QWidget* mainWindow) : QObject(mainWindow), main_(mainWindow) {
    qApp->installEventFilter(this);
}

TKeyPreview::~TKeyPreview() {
    if (qApp) qApp->removeEventFilter(this);
}

void TKeyPreview::Bind(Binding binding) { bindings_.push_back(std::move(binding)); }

void TKeyPreview::OnRelease(std::function<void(QKeyCombination, bool)> handler) {
    releaseHandlers_.push_back(std::move(handler));
}

bool TKeyPreview::KeyBelongsToFocus(QWidget* focus, int key, Qt::KeyboardModifiers mods) {
    if (!focus) return false;
    const bool textField = qobject_cast<QLineEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus) ||
                           qobject_cast<QTextEdit*>(focus) || qobject_cast<QPlainTextEdit*>(focus) ||
                           (qobject_cast<QComboBox*>(focus) && static_cast<QComboBox*>(focus)->isEditable());
    if (!textField) return false;
    // Commands with Ctrl or Alt still reach the window; plain typing stays in the field.
    if (mods & (Qt::ControlModifier | Qt::AltModifier)) return false;
    (void)key;
    return true;
}

bool TKeyPreview::eventFilter(QObject* watched, QEvent* event) {
    const QEvent::Type type = event->type();
    if (type != QEvent::KeyPress && type != QEvent::KeyRelease && type != QEvent::ShortcutOverride)
        return QObject::eventFilter(watched, event);
    // A key event reaches the filter once per object on its way up; look at it only where it
    // was delivered first (the focus widget or a window).
    // The drawing panel is a GL window inside a container widget: its keys go to that window
    // first (widgets' keys pass their own top-level windows before the widget; those are skipped).
    auto* w = qobject_cast<QWidget*>(watched);
    const bool glWindow = !w && watched->isWindowType() && !watched->inherits("QWidgetWindow");
    if (!w && !glWindow) return QObject::eventFilter(watched, event);
    if (QWidget* focus = QApplication::focusWidget(); w && focus && w != focus) return false;
    QWidget* active = QApplication::activeWindow();
    if (!active) return false;
    const bool mainActive = active == main_->window();
    auto* ke = static_cast<QKeyEvent*>(event);
    const int key = ke->key();
    const Qt::KeyboardModifiers mods = ke->modifiers() & ~Qt::KeypadModifier;
    const bool keypad = ke->modifiers() & Qt::KeypadModifier;
    if (KeyBelongsToFocus(QApplication::focusWidget(), key, mods)) return false;
    const QKeyCombination combo(mods, Qt::Key(key));

    if (type == QEvent::KeyRelease) {
        if (!mainActive) return false;
        for (auto& h : releaseHandlers_) h(combo, ke->isAutoRepeat());
        return false;
    }
    for (auto it = bindings_.rbegin(); it != bindings_.rend(); ++it) {
        if (it->key != combo) continue;
        if (!mainActive && !it->anyWindow) continue;
        if (keypad && !it->keypadToo) continue;
        if (type == QEvent::ShortcutOverride) {
            // Claim the key so no shortcut of a child widget takes it first.
            event->accept();
            return true;
        }
        if (ke->isAutoRepeat() && !it->autoRepeat) return true;
        if (it->action && it->action()) return true;
    }
    return false;
}

}  // namespace nimbrel

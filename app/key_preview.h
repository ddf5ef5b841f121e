#pragma once
// The main window's key preview: an application-wide event filter that turns key presses
// into map and window commands while one of the program's windows is active. Keys typed
// into a text field (line edits, spin boxes, editable combo boxes, text editors) stay there,
// and Tab moves focus as usual in every window but the main one.
#include <QKeyCombination>
#include <QObject>
#include <functional>
#include <vector>

class QWidget;

namespace nimbrel {

class TKeyPreview : public QObject {
    Q_OBJECT

public:
    // mainWindow: the window whose key presses are previewed (others only for their own
    // bindings' windows, see Bind).
    explicit TKeyPreview(QWidget* mainWindow);
    ~TKeyPreview() override;

    struct Binding {
        QKeyCombination key;
        // Runs on the key press; return false to let the key go on to the focused widget.
        std::function<bool()> action;
        bool autoRepeat = true;      // auto-repeated presses run it again
        bool anyWindow = false;      // also when another of our top-level windows is active
        bool keypadToo = false;      // also from the keypad (arrows, "+", "-" only come from the main keys by default)
    };
    // Adds a binding; a later binding of the same key is tried first.
    void Bind(Binding binding);
    void Bind(QKeyCombination key, std::function<bool()> action) { Bind(Binding{key, std::move(action)}); }
    // Key releases (e.g. a key held to show something) go to these, after the guards.
    void OnRelease(std::function<void(QKeyCombination, bool autoRepeat)> handler);

    // True when key presses of this kind must stay in the focused widget (a text field).
    static bool KeyBelongsToFocus(QWidget* focus, int key, Qt::KeyboardModifiers mods);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    QWidget* main_;
    std::vector<Binding> bindings_;
    std::vector<std::function<void(QKeyCombination, bool)>> releaseHandlers_;
};

}  // namespace nimbrel

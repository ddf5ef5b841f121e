#pragma once
// The loop controls of the head bar, under the "Select Current Layer" box: first, back,
// play/pause, forward and last (ToolButton1, ToolButton4, ToolButton8, ToolButton6,
// ToolButton7), "Frame time:" (sEdit2), "Custom loop position:" (sTrackBar2, 0…131) and the
// "Discrete" / "Continuous" button (btnCont). A view: the loop lives in workflow/animation.h
// and the commands in workflow/loop_control.h.
#include <QWidget>

class QLineEdit;
class QPushButton;
class QSlider;
class QTimer;
class QToolButton;

namespace nimbrel {

class TLoopControl;

class TLoopControls : public QWidget {
    Q_OBJECT

public:
    // renderTimer: the main window's RenderTimer (10 ms; 100 ms in "Discrete" mode).
    TLoopControls(TLoopControl& loop, QTimer* renderTimer, QWidget* parent);
    ~TLoopControls() override;

    // Marks back / forward at the loop's ends and shows the play or pause image.
    void UpdateLoopButtons();
    // "Continuous" / "Discrete" clicked.
    void ContinuousClick();

    QToolButton* ToolButton1 = nullptr;  // go to first
    QToolButton* ToolButton4 = nullptr;  // step back
    QToolButton* ToolButton8 = nullptr;  // play / pause
    QToolButton* ToolButton6 = nullptr;  // step forward
    QToolButton* ToolButton7 = nullptr;  // go to last
    QLineEdit* sEdit2 = nullptr;         // "Frame time:"
    QSlider* sTrackBar2 = nullptr;       // "Custom loop position:"
    QPushButton* btnCont = nullptr;      // "Discrete" / "Continuous"

private:
    void FrameTimeEdited(const QString& text);

    TLoopControl& loop_;
    QTimer* renderTimer_ = nullptr;
};

}  // namespace nimbrel

#include "app/loop_controls.h"

#include <QHBoxLayout>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSlider>
#include <QStyle>
#include <QTimer>
#include <QToolButton>

#include "settings/settings.h"
#include "workflow/animation.h"
#include "workflow/loop_control.h"

namespace nimbrel {

namespace {
constexpr int kInterpolatedFrameMs = 10;
constexpr int kDiscreteFrameMs = 100;
constexpr const char* kDiscreteCaption = "Discrete";
constexpr const char* kContinuousCaption = "Continuous";

QString EditColourSheet(uint32_t rgb) {
    return QString("QLineEdit { color: #%1; }").arg(rgb, 6, 16, QChar('0'));
}
}  // namespace

TLoopControls::TLoopControls(TLoopControl& loop, QTimer* renderTimer, QWidget* parent)
    : QWidget(parent), loop_(loop), renderTimer_(renderTimer) {
    setObjectName("LoopControls");
    auto* l = new QHBoxLayout(this);
    l->setContentsMargins(4, 0, 4, 0);
    l->setSpacing(2);
    auto tool = [this, l](const char* name, QStyle::StandardPixmap icon, const char* tip) {
        auto* b = new QToolButton(this);
        b->setObjectName(name);
        b->setIcon(style()->standardIcon(icon));
        b->setToolTip(tip);
        b->setAutoRaise(true);
        b->setCheckable(true);  // "marked" at the loop's ends
        l->addWidget(b);
        return b;
    };
    ToolButton1 = tool("ToolButton1", QStyle::SP_MediaSkipBackward, "First");
    ToolButton4 = tool("ToolButton4", QStyle::SP_MediaSeekBackward, "Back");
    ToolButton8 = tool("ToolButton8", QStyle::SP_MediaPlay, "Play");
    ToolButton6 = tool("ToolButton6", QStyle::SP_MediaSeekForward, "Forward");
    ToolButton7 = tool("ToolButton7", QStyle::SP_MediaSkipForward, "Last");
    l->addSpacing(8);
    l->addWidget(new QLabel("Frame time:", this));
    sEdit2 = new QLineEdit(this);
    sEdit2->setObjectName("sEdit2");
    sEdit2->setFixedWidth(56);
    sEdit2->setText(QString::number(loop_.Anim().FrameTime()));
    sEdit2->setStyleSheet(EditColourSheet(kAppliedTextColor));
    l->addWidget(sEdit2);
    l->addSpacing(8);
    l->addWidget(new QLabel("Custom loop position:", this));
    sTrackBar2 = new QSlider(Qt::Horizontal, this);
    sTrackBar2->setObjectName("sTrackBar2");
    sTrackBar2->setRange(0, kTrackMax);
    sTrackBar2->setFixedWidth(140);
    l->addWidget(sTrackBar2);
    btnCont = new QPushButton(kDiscreteCaption, this);
    btnCont->setObjectName("btnCont");
    l->addWidget(btnCont);
    l->addStretch(1);

    // Clicks keep the marks as UpdateLoopButtons sets them, not as the click toggled them.
    auto click = [this](QToolButton* b, void (TLoopControl::*op)()) {
        connect(b, &QToolButton::clicked, this, [this, op] {
            (loop_.*op)();
            UpdateLoopButtons();
        });
    };
    click(ToolButton1, &TLoopControl::First);
    click(ToolButton4, &TLoopControl::Back);
    click(ToolButton8, &TLoopControl::PlayPause);
    click(ToolButton6, &TLoopControl::Forward);
    click(ToolButton7, &TLoopControl::Last);
    connect(sEdit2, &QLineEdit::textChanged, this, &TLoopControls::FrameTimeEdited);
    connect(sTrackBar2, &QSlider::valueChanged, this, [this](int v) {
        loop_.Track(v);
        UpdateLoopButtons();
    });
    connect(btnCont, &QPushButton::clicked, this, &TLoopControls::ContinuousClick);

    TAnimation& anim = loop_.Anim();
    anim.hooks.buttonsChanged = [this] { UpdateLoopButtons(); };
    UpdateLoopButtons();
}

TLoopControls::~TLoopControls() { loop_.Anim().hooks.buttonsChanged = nullptr; }

void TLoopControls::UpdateLoopButtons() {
    const TAnimation& anim = loop_.Anim();
    ToolButton1->setChecked(false);
    ToolButton7->setChecked(false);
    ToolButton4->setChecked(anim.AtFirst());
    ToolButton6->setChecked(anim.AtLast());
    ToolButton8->setChecked(false);
    const bool playing = !anim.Paused();
    ToolButton8->setIcon(style()->standardIcon(playing ? QStyle::SP_MediaPause : QStyle::SP_MediaPlay));
    ToolButton8->setToolTip(playing ? "Pause" : "Play");
}

void TLoopControls::FrameTimeEdited(const QString& text) {
    const TFrameTimeResult r = loop_.Anim().SetFrameTimeText(text.toStdString());
    sEdit2->setStyleSheet(EditColourSheet(r.color));
}

void TLoopControls::ContinuousClick() {
    const bool toDiscrete = btnCont->text() == kDiscreteCaption;
    loop_.Anim().SetContinuous(!toDiscrete);
    if (renderTimer_) renderTimer_->setInterval(toDiscrete ? kDiscreteFrameMs : kInterpolatedFrameMs);
    btnCont->setText(toDiscrete ? kContinuousCaption : kDiscreteCaption);
}

}  // namespace nimbrel

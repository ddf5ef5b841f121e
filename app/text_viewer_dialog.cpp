/*
 * Keeps a single non-modal, always-on-top text window for long reports. Get makes it on first use
 * and centres it, DisplayString2 fills it and updates the two counts, and ShowTextViewer chains
 * the two. The window is tracked through a guarded pointer, so once the widget is destroyed
 * Existing returns null and the next Get builds a fresh one.
 */
#include "app/text_viewer_dialog.h"

#include <QApplication>
#include <QFont>
#include <QTextDocument>
#include <QHBoxLayout>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QVBoxLayout>

#include "app/map.h"
#include "common/strings.h"

namespace nimbrel {

namespace {
// Guarded pointer that turns null when the window is destroyed, for example together with its
// owner, so Get never hands out a dangling pointer.
QPointer<TFrmStringDisplay> g_stringDisplay;
}  // namespace

TFrmStringDisplay::TFrmStringDisplay(QWidget* owner) : QWidget(owner, Qt::Window | Qt::WindowStaysOnTopHint) {
    setObjectName("FrmStringDisplay");
    setWindowTitle(kBlankTitle);
    auto* layout = new QVBoxLayout(this);
    memo = new QPlainTextEdit(this);
    memo->setObjectName("memo");
    memo->setReadOnly(true);
    memo->setLineWrapMode(QPlainTextEdit::NoWrap);
    memo->setFont(QFont("Monospace"));
    layout->addWidget(memo, 1);
    auto* row = new QHBoxLayout;
    charCount = new QLabel("Character Count: 0", this);
    lineCount = new QLabel("Line Count: 0", this);
    closeButton = new QPushButton("Close", this);
    row->addWidget(charCount);
    row->addSpacing(16);
    row->addWidget(lineCount);
    row->addStretch(1);
    row->addWidget(closeButton);
    layout->addLayout(row);
    connect(closeButton, &QPushButton::clicked, this, &QWidget::close);
    resize(640, 420);
}

TFrmStringDisplay::~TFrmStringDisplay() = default;

TFrmStringDisplay* TFrmStringDisplay::Existing() { return g_stringDisplay.data(); }

TFrmStringDisplay* TFrmStringDisplay::Get(QWidget* owner) {
    // An existing window is returned as it is; a later owner argument neither reparents nor
    // recentres it.
    if (g_stringDisplay) return g_stringDisplay.data();
    // Without an owner the active window, if any, becomes the parent; when there is none the
    // window stays top-level and is centred on the primary screen.
    if (!owner) owner = QApplication::activeWindow();
    g_stringDisplay = new TFrmStringDisplay(owner);
    // Centred on the owner, or on the screen without one.
    const QRect around = owner ? owner->frameGeometry()
                               : (QGuiApplication::primaryScreen() ? QGuiApplication::primaryScreen()->availableGeometry() : QRect());
    if (around.isValid()) {
        // A rectangle of the window's own size is moved so its centre matches the target: a
        // 640x420 window over a frame centred at (960,540) gets its top-left at (640,330).
        QRect r(QPoint(0, 0), g_stringDisplay->size());
        r.moveCenter(around.center());
        g_stringDisplay->move(r.topLeft());
    }
    return g_stringDisplay.data();
}

void TFrmStringDisplay::DisplayString2(const std::string& text, const std::string& title) {
    const QString t = QString::fromStdString(text);
    memo->setPlainText(t);
    setWindowTitle(Trim(title).empty() ? QString(kBlankTitle) : QString::fromStdString(title));
    // toUcs4 counts code points, so a character outside the Basic Multilingual Plane counts once
    // rather than as two UTF-16 units.
    charCount->setText("Character Count: " + QString::number(t.toUcs4().size()));
    // The block count is the number of text lines; empty text still gives 1.
    lineCount->setText("Line Count: " + QString::number(memo->document()->blockCount()));
    show();
    raise();
}

void ShowTextViewer(const std::string& text, const std::string& title) {
    TFrmStringDisplay::Get()->DisplayString2(text, title);
}

}  // namespace nimbrel

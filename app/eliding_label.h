#pragma once
// A one-line label that shows as much of its text as fits and ends a cut text with "…"; the
// whole text is always its tool tip and FullText().
#include <QLabel>
#include <QString>

namespace nimbrel {

class ElidingLabel : public QLabel {
public:
    explicit ElidingLabel(QWidget* parent = nullptr) : QLabel(parent) { setMinimumWidth(1); }

    void SetFullText(const QString& text) {
        full_ = text;
        setToolTip(text);
        Elide();
    }
    const QString& FullText() const { return full_; }

protected:
    void resizeEvent(QResizeEvent* e) override {
        QLabel::resizeEvent(e);
        Elide();
    }

private:
    void Elide() {
        const int room = contentsRect().width();
        QLabel::setText(room > 0 ? fontMetrics().elidedText(full_, Qt::ElideRight, room) : full_);
    }
    QString full_;
};

}  // namespace nimbrel

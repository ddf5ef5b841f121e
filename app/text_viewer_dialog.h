#pragma once
// The program's text viewer: one window for long reports (start-up errors, diagnostics,
// placefile and settings reports). It stays on top, is centred on its owner and is not modal.
#include <QWidget>

#include <string>

class QLabel;
class QPlainTextEdit;
class QPushButton;

namespace nimbrel {

class TFrmStringDisplay : public QWidget {
    Q_OBJECT
public:
    explicit TFrmStringDisplay(QWidget* owner = nullptr);
    ~TFrmStringDisplay() override;

    // The one window (made at first use, centred on owner); null while none was made.
    static TFrmStringDisplay* Get(QWidget* owner = nullptr);
    static TFrmStringDisplay* Existing();

    // Shows text under title ("Large String Display" when title is blank) with its counts.
    void DisplayString2(const std::string& text, const std::string& title);

    static constexpr const char* kBlankTitle = "Large String Display";

    QPlainTextEdit* memo = nullptr;
    QLabel* charCount = nullptr;
    QLabel* lineCount = nullptr;
    QPushButton* closeButton = nullptr;
};

}  // namespace nimbrel

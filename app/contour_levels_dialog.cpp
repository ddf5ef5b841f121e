#include "app/contour_levels_dialog.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <algorithm>

#include "common/files.h"
#include "grib/contours.h"

namespace nimbrel {

TContourLevelsDialog::TContourLevelsDialog(QWidget* owner) : QDialog(owner, Qt::Tool | Qt::WindowStaysOnTopHint) {
    setObjectName("ContourLevelsDialog");
    setWindowTitle("Custom Contour Levels...");
    auto* v = new QVBoxLayout(this);
    v->addWidget(new QLabel("Dataset Extrema:", this));
    extremaLabel = new QLabel(this);
    v->addWidget(extremaLabel);
    auto* h = new QHBoxLayout;
    levelList = new QListWidget(this);
    h->addWidget(levelList, 1);
    auto* buttons = new QVBoxLayout;
    addButton = new QPushButton("Add contour level...", this);
    deleteButton = new QPushButton("Delete selected level...", this);
    csvButton = new QPushButton("Load from CSV...", this);
    clearButton = new QPushButton("Clear levels", this);
    doneButton = new QPushButton("Done", this);
    for (QPushButton* b : {addButton, deleteButton, csvButton, clearButton}) buttons->addWidget(b);
    buttons->addStretch(1);
    buttons->addWidget(doneButton);
    h->addLayout(buttons);
    v->addLayout(h);
    deleteButton->setEnabled(false);

    askLevel = [this]() -> std::optional<std::string> {
        bool ok = false;
        const QString t = QInputDialog::getText(this, "Custom contour level...", "Enter value for new contour level",
                                                QLineEdit::Normal, QString(), &ok);
        if (!ok) return std::nullopt;
        return t.toStdString();
    };
    showMessage = [this](const std::string& text) { QMessageBox::information(this, "Nimbrel", QString::fromStdString(text)); };
    chooseCsvFile = [this] {
        const QString f = QFileDialog::getOpenFileName(this, "Load from CSV...", QString(),
                                                       "Comma-Delimited Values (*.csv);;All files (*)");
        return f.toStdString();
    };
    setupContours = [] { SetupContours(0, ContourFixedCount, ContourCount, ContourCustom); };

    connect(levelList, &QListWidget::itemSelectionChanged, this,
            [this] { deleteButton->setEnabled(!levelList->selectedItems().isEmpty()); });
    connect(addButton, &QPushButton::clicked, this, &TContourLevelsDialog::AddLevel);
    connect(deleteButton, &QPushButton::clicked, this, &TContourLevelsDialog::DeleteSelected);
    connect(csvButton, &QPushButton::clicked, this, &TContourLevelsDialog::LoadCsv);
    connect(clearButton, &QPushButton::clicked, this, &TContourLevelsDialog::ClearLevels);
    connect(doneButton, &QPushButton::clicked, this, &QDialog::hide);
}

void TContourLevelsDialog::Open() {
    entries_.clear();
    for (double v : NormalizedLevels(CustomContourLevels)) entries_.push_back({v, 2});
    extremaLabel->setText(QString::fromStdString(ContourExtremaText()));
    Store();
    adjustSize();
    if (QWidget* o = parentWidget()) move(o->geometry().center() - rect().center());
    show();
    raise();
}

void TContourLevelsDialog::Store() {
    std::stable_sort(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.value < b.value; });
    // A level twice would make a band of no width, which hides its line.
    entries_.erase(std::unique(entries_.begin(), entries_.end(), [](const Entry& a, const Entry& b) { return a.value == b.value; }),
                   entries_.end());
    CustomContourLevels.clear();
    levelList->clear();
    for (const Entry& e : entries_) {
        CustomContourLevels.push_back(e.value);
        levelList->addItem(QString::fromStdString(LevelText(e.value, e.decimals)));
    }
    deleteButton->setEnabled(!levelList->selectedItems().isEmpty());
}

void TContourLevelsDialog::AddLevel() {
    const std::optional<std::string> text = askLevel ? askLevel() : std::nullopt;
    if (!text) return;
    double v = 0;
    const std::string refusal = CheckNewLevel(*text, &v);
    if (!refusal.empty()) {
        if (showMessage) showMessage(refusal);
        return;
    }
    entries_.push_back({v, 3});
    Store();
}

void TContourLevelsDialog::DeleteSelected() {
    const int row = levelList->currentRow();
    if (row < 0 || row >= int(entries_.size()) || levelList->selectedItems().isEmpty()) return;
    entries_.erase(entries_.begin() + row);
    Store();
}

void TContourLevelsDialog::LoadCsv() {
    const std::string path = chooseCsvFile ? chooseCsvFile() : std::string();
    if (!path.empty()) LoadCsvFile(path);
}

void TContourLevelsDialog::LoadCsvFile(const std::string& path) {
    std::string text;
    if (!ReadFileText(path, text)) return;
    double lo, hi;
    const bool loaded = ContourDataRange(lo, hi);
    entries_.clear();
    for (double v : ParseContourCsv(text, loaded ? &lo : nullptr, loaded ? &hi : nullptr)) entries_.push_back({v, 3});
    Store();
}

void TContourLevelsDialog::ClearLevels() {
    entries_.clear();
    Store();
}

void TContourLevelsDialog::hideEvent(QHideEvent* event) {
    QDialog::hideEvent(event);
    if (!event->spontaneous() && setupContours) setupContours();
}

}  // namespace nimbrel

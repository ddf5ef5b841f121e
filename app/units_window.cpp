// The "Default units..." window.
#include "app/units_window.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTreeWidget>
#include <QVBoxLayout>

#include "common/numbers.h"
#include "grib/units.h"

namespace nimbrel {

namespace {

// Guarded pointer to the one window. It is also the parent of the default input boxes and messages
// below, and it is null before the window is made.
QPointer<TFrmUnits> g_window;

constexpr const char* kBoxTitle = "New custom unit...";

}  // namespace

// Default input box: it returns nullopt when cancelled, otherwise the text, which may be empty.
std::function<std::optional<std::string>(const std::string&, const std::string&)> TFrmUnits::askText =
    [](const std::string& title, const std::string& prompt) -> std::optional<std::string> {
    bool ok = false;
    const QString text = QInputDialog::getText(g_window, QString::fromStdString(title), QString::fromStdString(prompt),
                                               QLineEdit::Normal, QString(), &ok);
    if (!ok) return std::nullopt;
    return text.toStdString();
};

std::function<void(const std::string&)> TFrmUnits::showMessage = [](const std::string& text) {
    QMessageBox::information(g_window, "Nimbrel", QString::fromStdString(text));
};

TFrmUnits::TFrmUnits(QWidget* parent)
    : QDialog(parent, Qt::Dialog | Qt::MSWindowsFixedSizeDialogHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                          Qt::WindowCloseButtonHint | Qt::WindowStaysOnTopHint) {
    setWindowTitle("Default units...");
    setObjectName("FrmUnits");
    auto* v = new QVBoxLayout(this);
    // SetFixedSize keeps the dialog at its layout's size hint, so the user cannot resize it.
    v->setSizeConstraint(QLayout::SetFixedSize);
    v->addWidget(new QLabel("Standard unit defaults:", this));
    auto* groupsRow = new QHBoxLayout;
    const auto& groups = UnitGroups();
    for (size_t g = 0; g < groups.size(); ++g) {
        auto* box = new QGroupBox(groups[g].title, this);
        auto* bl = new QVBoxLayout(box);
        auto* buttons = new QButtonGroup(box);
        for (const TUnitChoice& c : groups[g].choices) {
            auto* rb = new QRadioButton(c.caption, box);
            // The object name holds the group index and unit row so ChoiceButton can find the
            // button again; the row is also stored in the "unitRow" property.
            rb->setObjectName(QString("unit_%1_%2").arg(g).arg(c.row));
            rb->setProperty("unitRow", c.row);
            buttons->addButton(rb);
            bl->addWidget(rb);
            // The click passes only the group index and row to SelectUnitChoice; the list is not
            // refilled here.
            connect(rb, &QRadioButton::clicked, this, [gi = int(g), row = c.row] { SelectUnitChoice(gi, row); });
        }
        bl->addStretch(1);
        groupsRow->addWidget(box);
    }
    v->addLayout(groupsRow);
    v->addWidget(new QLabel("Custom default overrides:", this));
    list_ = new QTreeWidget(this);
    list_->setObjectName("CustomUnitList");
    list_->setColumnCount(4);
    list_->setHeaderLabels({"Old unit", "New unit", "Coefficient", "Constant"});
    list_->setRootIsDecorated(false);
    list_->setSelectionBehavior(QAbstractItemView::SelectRows);
    list_->setSelectionMode(QAbstractItemView::SingleSelection);
    list_->setSortingEnabled(false);  // the row is the unit's index
    list_->setMinimumSize(420, 140);
    v->addWidget(list_);
    auto* buttonsRow = new QHBoxLayout;
    newUnit_ = new QPushButton("New unit", this);
    delete_ = new QPushButton("Delete selected", this);
    close_ = new QPushButton("Close", this);
    close_->setDefault(true);
    buttonsRow->addWidget(newUnit_);
    buttonsRow->addWidget(delete_);
    buttonsRow->addStretch(1);
    buttonsRow->addWidget(close_);
    v->addLayout(buttonsRow);
    connect(newUnit_, &QPushButton::clicked, this, &TFrmUnits::NewUnit);
    connect(delete_, &QPushButton::clicked, this, &TFrmUnits::DeleteSelected);
    connect(close_, &QPushButton::clicked, this, &QDialog::close);
    Refill();
}

TFrmUnits* TFrmUnits::Existing() { return g_window; }

QRadioButton* TFrmUnits::ChoiceButton(int group, int row) const {
    return findChild<QRadioButton*>(QString("unit_%1_%2").arg(group).arg(row));
}

void TFrmUnits::Refill() {
    // clear deletes all items, and the rows are rebuilt in the order of CustomUnits, so a row
    // number is the index that DeleteSelected passes on.
    list_->clear();
    for (const TGRIBCustomUnitsRec& u : CustomUnits) {
        const auto cols = CustomUnitColumns(u);
        auto* item = new QTreeWidgetItem(list_);
        for (int k = 0; k < 4; ++k) item->setText(k, QString::fromStdString(cols[size_t(k)]));
    }
    const auto& groups = UnitGroups();
    for (size_t g = 0; g < groups.size(); ++g)
        for (const TUnitChoice& c : groups[g].choices)
            if (QRadioButton* rb = ChoiceButton(int(g), c.row)) rb->setChecked(groups[g].choice && *groups[g].choice == c.row);
}

void TFrmUnits::showEvent(QShowEvent* e) {
    Refill();
    QDialog::showEvent(e);
}

void TFrmUnits::NewUnit() {
    const char* prompts[4] = {"Old unit name: ", "New unit name: ", "New unit translation coefficient value: ",
                              "New unit translation offset value: "};
    std::string answers[4];
    for (int k = 0; k < 4; ++k) {
        // Without askText every answer is empty, so the loop stops at the first question.
        const std::optional<std::string> a = askText ? askText(kBoxTitle, prompts[k]) : std::nullopt;
        answers[k] = a.value_or("");
        // The first empty answer, or a number that does not read, ends the questions.
        if (answers[k].find_first_not_of(" \t") == std::string::npos) break;
        // Only the coefficient and the constant (k 2 and 3) must read as numbers. "abc" as the
        // coefficient stops the loop before the constant is asked, but the text stays in
        // answers[2] and still goes to AddCustomUnit.
        if (k >= 2 && !ParseFloat(answers[k])) break;
    }
    bool saved = false;
    // AddCustomUnit receives incomplete answers too and judges them itself; saved reports whether
    // the unit was written to the file.
    if (!AddCustomUnit(answers[0], answers[1], answers[2], answers[3], &saved)) {
        if (showMessage) showMessage("Invalid input");
    } else if (!saved) {
        if (showMessage) showMessage("The unit could not be saved to \"units.dat\"; it is used until the program closes.");
    }
    Refill();
}

void TFrmUnits::DeleteSelected() {
    const QModelIndex idx = list_->currentIndex();
    // Passes -1 when no row is selected.
    const int row = list_->selectionModel()->hasSelection() && idx.isValid() ? idx.row() : -1;
    DeleteCustomUnit(row);
    Refill();
}

void ShowUnitsWindow() {
    if (!g_window) {
        g_window = new TFrmUnits;
        // The window is only hidden on close, so reopening shows the same one, and showEvent
        // refills it.
        g_window->setAttribute(Qt::WA_DeleteOnClose, false);
    }
    g_window->show();
    g_window->raise();
    g_window->activateWindow();
}

}  // namespace nimbrel

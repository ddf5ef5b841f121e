/*
 * Keeps one floating "User Shapefiles" window in a file-level pointer. The window lists the paths
 * in UserShapefiles and lets the user add a path that was typed or browsed, remove the selected
 * path, or open the style editor on the loaded layer whose path contains the selected entry. Show
 * creates the window on first use and rebuilds the list on every call. The destructor clears the
 * pointer, so Existing and Show never return a destroyed window. Messages go through messageHook
 * when it is set, and rebuildTiles runs after each removal when it is set.
 */
#include "settings/shapefiles_window.h"

#include <QFileDialog>
#include <QHBoxLayout>
#include <QLineEdit>
#include <QListWidget>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>

#include "geo/shapefiles.h"
#include "settings/style_editor.h"
#include "settings/style_editor_window.h"
#include "settings/user_shapefiles.h"

namespace nimbrel {

namespace {
// The single window, or nullptr before the first Show and after that window is destroyed.
TFrmShapefiles* gShapefiles = nullptr;
}

// Both hooks start empty: Message then falls back to a message box, and Remove then skips the tile
// rebuild.
std::function<void(const std::string&)> TFrmShapefiles::messageHook;
std::function<void()> TFrmShapefiles::rebuildTiles;

TFrmShapefiles* TFrmShapefiles::Existing() { return gShapefiles; }

// An existing window is reused, but its list is rebuilt from UserShapefiles on every call.
TFrmShapefiles* TFrmShapefiles::Show(QWidget* owner) {
    if (!gShapefiles) gShapefiles = new TFrmShapefiles(owner);
    gShapefiles->UpdateShapefileList();
    gShapefiles->show();
    gShapefiles->raise();
    return gShapefiles;
}

// Qt::Window makes this a separate top-level window even when it has a parent.
TFrmShapefiles::TFrmShapefiles(QWidget* parent) : QWidget(parent, Qt::Window | Qt::WindowStaysOnTopHint) {
    setWindowTitle("User Shapefiles");
    auto* top = new QVBoxLayout(this);
    auto* row = new QHBoxLayout;
    fileEdit = new QLineEdit(this);
    browseButton = new QPushButton("...", this);
    addButton = new QPushButton("Add", this);
    row->addWidget(fileEdit);
    row->addWidget(browseButton);
    row->addWidget(addButton);
    top->addLayout(row);
    list = new QListWidget(this);
    top->addWidget(list);
    auto* buttons = new QHBoxLayout;
    styleButton = new QPushButton("Style Editor", this);
    removeButton = new QPushButton("Remove", this);
    buttons->addWidget(styleButton);
    buttons->addWidget(removeButton);
    buttons->addStretch();
    top->addLayout(buttons);
    resize(420, 300);

    connect(browseButton, &QPushButton::clicked, this, [this] {
        // A cancelled dialog returns an empty string, so the text already in the field is kept.
        const QString f = QFileDialog::getOpenFileName(this, "User Shapefiles", QString(), "ESRI shapefiles (*.shp)");
        if (!f.isEmpty()) fileEdit->setText(f);
    });
    connect(addButton, &QPushButton::clicked, this, [this] { Add(); });
    connect(removeButton, &QPushButton::clicked, this, [this] { Remove(); });
    connect(styleButton, &QPushButton::clicked, this, [this] { StyleEditor(); });
    // With no current row (-1, as after clear), the Style Editor and Remove buttons are disabled.
    connect(list, &QListWidget::currentRowChanged, this, [this] { UpdateButtons(); });
}

TFrmShapefiles::~TFrmShapefiles() {
    // Clears the pointer only when it points to this window.
    if (gShapefiles == this) gShapefiles = nullptr;
}

void TFrmShapefiles::Message(const std::string& text) {
    if (messageHook) messageHook(text);
    else QMessageBox::information(this, "User Shapefiles", QString::fromStdString(text));
}

void TFrmShapefiles::UpdateButtons() {
    const bool selected = list->currentRow() >= 0;
    styleButton->setEnabled(selected);
    removeButton->setEnabled(selected);
}

void TFrmShapefiles::UpdateShapefileList() {
    // The row is read before clear() resets it. It is restored if it still exists; otherwise the
    // first row is used. For example, row 4 in a list rebuilt with 3 entries falls back to row 0.
    const int row = list->currentRow();
    list->clear();
    for (const auto& p : UserShapefiles) list->addItem(QString::fromStdString(UserShapefileListText(p)));
    if (row >= 0 && row < list->count()) list->setCurrentRow(row);
    else if (list->count() > 0) list->setCurrentRow(0);
    UpdateButtons();
}

void TFrmShapefiles::Add() {
    const std::string path = fileEdit->text().toStdString();
    switch (AddUserShapefile(path)) {
    // On either failure the list is left unchanged and focus goes back to the path field so the
    // user can correct it.
    case TAddShapefileResult::Missing:
        Message(kMissingShapefileText);
        fileEdit->setFocus();
        return;
    case TAddShapefileResult::NotAShapefile:
        Message(kNotAShapefileText);
        fileEdit->setFocus();
        return;
    case TAddShapefileResult::Added: break;
    }
    UpdateShapefileList();
    // Selects the last row after the rebuild.
    list->setCurrentRow(list->count() - 1);
}

void TFrmShapefiles::Remove() {
    const int row = list->currentRow();
    // With no selection this does nothing; the check also keeps the size_t cast non-negative.
    if (row < 0) return;
    RemoveUserShapefile(size_t(row));
    if (rebuildTiles) rebuildTiles();
    // Clearing the selection first makes UpdateShapefileList select row 0 instead of keeping the
    // old index.
    list->setCurrentRow(-1);
    UpdateShapefileList();
}

void TFrmShapefiles::StyleEditor() {
    const int row = list->currentRow();
    // List rows match UserShapefiles by index, because UpdateShapefileList fills the list from
    // that vector in order.
    if (row < 0 || size_t(row) >= UserShapefiles.size()) return;
    const std::string path = UserShapefiles[size_t(row)];
    // Nothing opens when no loaded layer's path contains this entry. Otherwise the editor gets the
    // layer's styles, the sub-layer section (kind 0) and update enabled.
    if (ShapefileLayerPtr layer = FindLayerContaining(path)) OpenStyleEditor(layer->styles, 0, true, path, layer->path);
}

}  // namespace nimbrel

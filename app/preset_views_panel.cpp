#include "app/preset_views_panel.h"

#include <QHBoxLayout>
#include <QInputDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QToolButton>
#include <QVBoxLayout>

#include "render/render.h"
#include "render/viewpoints.h"

namespace nimbrel {

namespace {
constexpr int kTagRole = Qt::UserRole + 1;
}

TPresetViewsPanel::TPresetViewsPanel(Renderer& renderer, QWidget* parent) : QWidget(parent), r_(renderer) {
    setObjectName("TPresetViewsPanel");
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(4, 4, 4, 4);
    auto* row = new QHBoxLayout;
    add_ = new QToolButton(this);
    add_->setObjectName("AddViewButton");
    add_->setText("Add...");
    add_->setToolTip("Store the current view under a name");
    delete_ = new QToolButton(this);
    delete_->setObjectName("DeleteViewButton");
    delete_->setText("Delete");
    delete_->setCheckable(true);
    delete_->setToolTip("While pressed, a click on a viewpoint deletes it");
    row->addWidget(add_);
    row->addWidget(delete_);
    row->addStretch(1);
    l->addLayout(row);
    sViews_ = new QListWidget(this);
    sViews_->setObjectName("sViews");
    sViews_->setMinimumHeight(150);
    l->addWidget(sViews_, 1);

    askName = [this](const QString& proposal) -> std::optional<QString> {
        bool ok = false;
        const QString s = QInputDialog::getText(this, "New custom view...", "Name:", QLineEdit::Normal, proposal, &ok);
        if (!ok) return std::nullopt;
        return s;
    };
    reportError = [this](const QString& text) {
        auto* box = new QMessageBox(QMessageBox::Warning, "Nimbrel", text, QMessageBox::Ok, this);
        box->setAttribute(Qt::WA_DeleteOnClose);
        box->open();
    };
    connect(add_, &QToolButton::clicked, this, [this] { Add(); });
    connect(sViews_, &QListWidget::itemClicked, this, [this](QListWidgetItem* it) { ItemClicked(sViews_->row(it)); });
    UpdateViewList();
}

void TPresetViewsPanel::UpdateViewList() {
    sViews_->clear();
    auto* def = new QListWidgetItem("Default View", sViews_);
    def->setData(kTagRole, 0);
    const auto& list = Viewpoints();
    for (size_t i = 0; i < list.size(); ++i) {
        auto* it = new QListWidgetItem(QString::fromStdString(list[i].name), sViews_);
        it->setData(kTagRole, static_cast<int>(i + 1));
    }
}

void TPresetViewsPanel::Add() {
    delete_->setChecked(false);
    std::optional<QString> name = askName ? askName(QString::fromStdString(NextViewpointName())) : std::nullopt;
    if (!name || name->isEmpty()) return;
    if (!AddViewpoint(r_, name->toStdString()) && reportError)
        reportError("The viewpoint is kept for this session, but \"viewpoints.dat\" could not be written.");
    UpdateViewList();
}

void TPresetViewsPanel::ItemClicked(int row) {
    if (row < 0 || row >= sViews_->count()) return;
    const int tag = sViews_->item(row)->data(kTagRole).toInt();
    sViews_->clearSelection();
    if (delete_->isChecked()) {
        if (tag == 0) return;  // "Default View" is never removed
        if (!DeleteViewpoint(tag - 1) && reportError)
            reportError("The viewpoint was not deleted: \"viewpoints.dat\" could not be written.");
        UpdateViewList();
        return;
    }
    FlyToViewpoint(r_, tag, 500);
}

}  // namespace nimbrel

/*
 * Shows the renderer's layer order as a list, top first. The list is written back into the
 * renderer's LayerOrder whenever it is rebuilt, dropped onto or moved from code. Each item carries
 * its TLayerOrder entry packed into one int under a user role, so the order is read from the
 * items, never from their captions.
 */
#include "app/layer_order_panel.h"

#include <QDragEnterEvent>
#include <QDropEvent>
#include <QLabel>
#include <QVBoxLayout>

#include "render/render.h"

namespace nimbrel {

namespace {
constexpr int kEntryRole = Qt::UserRole + 1;
// dType goes in the bits above the low byte and dIdx in the low byte. Example: dType 3 and dIdx 2
// give 0x302. UnpackEntry keeps 8 bits of each, so only byte-sized values come back unchanged.
int PackEntry(const TLayerOrder& e) { return (e.dType << 8) | e.dIdx; }
TLayerOrder UnpackEntry(int v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v & 0xFF)}; }
}  // namespace

TLayerOrderList::TLayerOrderList(QWidget* parent) : QListWidget(parent) {
    setObjectName("slb");
    setSelectionMode(QAbstractItemView::ExtendedSelection);
    setDragDropMode(QAbstractItemView::InternalMove);
    setDefaultDropAction(Qt::MoveAction);
    setDragEnabled(true);
}

void TLayerOrderList::dragEnterEvent(QDragEnterEvent* e) {
    // Drags from other widgets or applications are refused, so only internal moves happen.
    if (e->source() != this) return e->ignore();
    QListWidget::dragEnterEvent(e);
}

void TLayerOrderList::dragMoveEvent(QDragMoveEvent* e) {
    if (e->source() != this) return e->ignore();
    QListWidget::dragMoveEvent(e);
}

void TLayerOrderList::dropEvent(QDropEvent* e) {
    if (e->source() != this) return e->ignore();
    QListWidget::dropEvent(e);
    // Called after the base class has moved the items, so ApplyList reads the new order.
    if (dropped) dropped();
}

TOrderPanel::TOrderPanel(Renderer& renderer, QWidget* parent) : QWidget(parent), r_(renderer) {
    setObjectName("TOrderPanel");
    auto* l = new QVBoxLayout(this);
    l->setContentsMargins(4, 4, 4, 4);
    auto* title = new QLabel("Drag layers in list to rearrange map orders", this);
    title->setWordWrap(true);
    l->addWidget(title);
    l->addWidget(new QLabel("Top", this));
    slb_ = new TLayerOrderList(this);
    slb_->setMinimumHeight(150);
    l->addWidget(slb_, 1);
    l->addWidget(new QLabel("Bottom", this));
    slb_->dropped = [this] { ApplyList(); };
    UpdateLayers();
}

void TOrderPanel::UpdateLayers() {
    slb_->clear();
    // Entries of freed placefile layers leave the list and the order.
    std::vector<TLayerOrder> topFirst;
    for (const TLayerOrderItem& item : LayerOrderItems(r_.LayerOrder, placefileTitle)) {
        auto* it = new QListWidgetItem(QString::fromStdString(item.caption), slb_);
        it->setData(kEntryRole, PackEntry(item.entry));
        topFirst.push_back(item.entry);
    }
    // Rewritten from the items actually listed, so an entry that got no item drops out of the
    // renderer's order.
    r_.LayerOrder = LayerOrderFromList(topFirst);
}

QStringList TOrderPanel::Captions() const {
    QStringList out;
    for (int i = 0; i < slb_->count(); ++i) out << slb_->item(i)->text();
    return out;
}

void TOrderPanel::ApplyList() {
    std::vector<TLayerOrder> topFirst;
    for (int i = 0; i < slb_->count(); ++i) topFirst.push_back(UnpackEntry(slb_->item(i)->data(kEntryRole).toInt()));
    r_.LayerOrder = LayerOrderFromList(topFirst);
    r_.RequestRedraw();
    if (redraw) redraw();
}

void TOrderPanel::MoveRows(const QList<int>& rows, int before) {
    // The target is held as an item, not a row, so taking the moving items out does not shift it.
    // Each item goes before the anchor's current row, keeping the order of `rows`. Example: A B C
    // D E with rows {0,1} and before 3 becomes C A B D E.
    QListWidgetItem* anchor = before >= 0 && before < slb_->count() ? slb_->item(before) : nullptr;
    QList<QListWidgetItem*> moving;
    for (int r : rows)
        if (r >= 0 && r < slb_->count()) moving << slb_->item(r);
    for (QListWidgetItem* it : moving) slb_->takeItem(slb_->row(it));
    for (QListWidgetItem* it : moving) {
        const int at = anchor && anchor != it ? slb_->row(anchor) : slb_->count();
        slb_->insertItem(at < 0 ? slb_->count() : at, it);
    }
    ApplyList();
}

}  // namespace nimbrel

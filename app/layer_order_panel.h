#pragma once
// "Layer Orders": the map's layers top (painted last) to bottom; dragging items restacks them.
#include <QListWidget>
#include <QWidget>
#include <functional>

#include "render/layer_order.h"

namespace nimbrel {

class Renderer;

// The list `slb`: internal drags only; a drop rebuilds the order.
class TLayerOrderList : public QListWidget {
    Q_OBJECT
public:
    explicit TLayerOrderList(QWidget* parent);
    std::function<void()> dropped;

protected:
    void dragEnterEvent(QDragEnterEvent* e) override;
    void dragMoveEvent(QDragMoveEvent* e) override;
    void dropEvent(QDropEvent* e) override;
};

class TOrderPanel : public QWidget {
    Q_OBJECT
public:
    static constexpr const char* kCaption = "Layer Orders";
    TOrderPanel(Renderer& renderer, QWidget* parent = nullptr);

    // The placefile titles (empty: every placefile slot counts as empty).
    TPlacefileTitleFn placefileTitle;
    // Draws a frame at once after a change.
    std::function<void()> redraw;

    // Fills the list from the renderer's layer order.
    void UpdateLayers();
    // Rebuilds the layer order from the list (top first) and draws.
    void ApplyList();
    // Moves the items at `rows` to just before row `before` (−1: the end), as a drop does.
    void MoveRows(const QList<int>& rows, int before);
    QListWidget* List() const { return slb_; }
    QStringList Captions() const;

private:
    Renderer& r_;
    TLayerOrderList* slb_;
};

}  // namespace nimbrel

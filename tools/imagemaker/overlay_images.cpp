#include "overlay_images.h"

#include <QFont>
#include <QPainter>
#include <QPainterPath>

namespace nimbrel::images {

QImage DrawTimestampBackground() {
    QImage img(64, 32, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    // Mostly opaque, so the text stays readable over bright fields.
    p.setBrush(QColor(255, 255, 255, 200));
    p.drawRoundedRect(QRectF(0.5, 0.5, 63, 31), 6, 6);
    return img;
}

QImage DrawLogoMedium() {
    QImage img(200, 48, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    // Halo panel.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 110));
    p.drawRoundedRect(QRectF(1, 1, 198, 46), 10, 10);
    // Globe mark: a disc with two meridians and the equator.
    const QRectF globe(8, 6, 36, 36);
    QRadialGradient g(globe.center() - QPointF(6, 6), 24);
    g.setColorAt(0, QColor(120, 210, 255));
    g.setColorAt(1, QColor(20, 90, 170));
    p.setBrush(g);
    p.drawEllipse(globe);
    p.setBrush(Qt::NoBrush);
    p.setPen(QPen(QColor(255, 255, 255, 190), 1.4));
    p.drawEllipse(globe.adjusted(9, 0, -9, 0));
    p.drawLine(QPointF(globe.left(), globe.center().y()), QPointF(globe.right(), globe.center().y()));
    p.drawLine(QPointF(globe.center().x(), globe.top()), QPointF(globe.center().x(), globe.bottom()));
    // Name.
    QFont f("DejaVu Sans");
    f.setPixelSize(20);
    f.setBold(true);
    p.setFont(f);
    p.setPen(QColor(255, 255, 255));
    p.drawText(QRectF(52, 4, 146, 26), Qt::AlignLeft | Qt::AlignVCenter, "Nimbrel");
    f.setPixelSize(11);
    f.setBold(false);
    p.setFont(f);
    p.setPen(QColor(170, 220, 255));
    p.drawText(QRectF(53, 27, 146, 16), Qt::AlignLeft | Qt::AlignVCenter, "Fieldscope");
    return img;
}

}  // namespace nimbrel::images

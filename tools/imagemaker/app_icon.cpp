#include "app_icon.h"

#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>

namespace nimbrel::images {

QImage DrawAppIcon() {
    constexpr int kSize = 256;
    QImage img(kSize, kSize, QImage::Format_ARGB32);
    img.fill(Qt::transparent);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing, true);
    const QPointF c(128, 128);
    const double r = 112;
    QPainterPath globe;
    globe.addEllipse(c, r, r);

    // Ocean.
    QRadialGradient ocean(QPointF(100, 96), r * 1.3);
    ocean.setColorAt(0, QColor(52, 110, 170));
    ocean.setColorAt(1, QColor(14, 40, 84));
    p.fillPath(globe, ocean);

    // The field: warm in the south, cold in the north, bands bent like a trough.
    p.save();
    p.setClipPath(globe);
    const QColor bands[] = {QColor(90, 60, 200, 190), QColor(40, 140, 230, 190), QColor(40, 190, 120, 190),
                            QColor(230, 220, 60, 190), QColor(240, 140, 40, 190), QColor(220, 50, 40, 190)};
    constexpr int kBands = 6;
    for (int b = 0; b < kBands; ++b) {
        QPainterPath band;
        auto edge = [&](int k, double x) { return 16 + k * 40 + 22 * std::sin((x - 40) / 60.0) + 14 * std::cos(x / 35.0); };
        band.moveTo(0, edge(b, 0));
        for (int x = 0; x <= kSize; x += 4) band.lineTo(x, edge(b, x));
        for (int x = kSize; x >= 0; x -= 4) band.lineTo(x, edge(b + 1, x));
        band.closeSubpath();
        p.fillPath(band, bands[b]);
    }
    // Two contour lines.
    QPen contour(QColor(255, 255, 255, 220), 3.0);
    p.setPen(contour);
    for (int k : {2, 4}) {
        QPainterPath line;
        for (int x = 0; x <= kSize; x += 4) {
            const double y = 16 + k * 40 + 22 * std::sin((x - 40) / 60.0) + 14 * std::cos(x / 35.0);
            if (x == 0) line.moveTo(x, y);
            else line.lineTo(x, y);
        }
        p.drawPath(line);
    }
    // Night side shading toward the lower right.
    QRadialGradient shade(QPointF(90, 80), r * 1.6);
    shade.setColorAt(0, QColor(0, 0, 0, 0));
    shade.setColorAt(0.6, QColor(0, 0, 0, 20));
    shade.setColorAt(1, QColor(0, 0, 0, 150));
    p.fillPath(globe, shade);
    p.restore();

    // Rim.
    p.setPen(QPen(QColor(200, 230, 255), 5.0));
    p.setBrush(Qt::NoBrush);
    p.drawEllipse(c, r, r);
    p.end();
    return img;
}

}  // namespace nimbrel::images

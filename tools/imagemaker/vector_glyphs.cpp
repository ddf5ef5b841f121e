// The vector glyph images, drawn with QPainter.
#include "vector_glyphs.h"

#include <QPainter>
#include <QPainterPath>

#include <algorithm>
#include <cmath>
#include <vector>

namespace nimbrel::images {

namespace {

QImage Blank(int w, int h) {
    QImage img(w, h, QImage::Format_ARGB32_Premultiplied);
    img.fill(Qt::transparent);
    return img;
}

QImage Finish(const QImage& img) { return img.convertToFormat(QImage::Format_ARGB32); }

void Smooth(QPainter& p) { p.setRenderHint(QPainter::Antialiasing, true); }

// An arrow pointing up with its tip at y = 3 and its tail at y = 57, centred on x = 33.
QImage Arrow(bool broad) {
    QImage img = Blank(64, 64);
    QPainter p(&img);
    Smooth(p);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    const double cx = 33;
    if (!broad) {
        // A slim shaft under a pointed head.
        p.drawRect(QRectF(cx - 2, 18, 4, 39));
        QPainterPath head;
        head.moveTo(cx, 3);
        head.lineTo(cx + 10, 21);
        head.lineTo(cx - 10, 21);
        head.closeSubpath();
        p.drawPath(head);
    } else {
        // A broad arrow with a swallow tail.
        QPainterPath a;
        a.moveTo(cx, 3);
        a.lineTo(cx + 14, 24);
        a.lineTo(cx + 5, 22);
        a.lineTo(cx + 5, 57);
        a.lineTo(cx, 51);
        a.lineTo(cx - 5, 57);
        a.lineTo(cx - 5, 22);
        a.lineTo(cx - 14, 24);
        a.closeSubpath();
        p.drawPath(a);
    }
    p.end();
    return Finish(img);
}

// The barb elements from the tip of the staff: 50, 10 and 5 units.
std::vector<int> BarbElements(int units) {
    std::vector<int> e;
    int left = units - units % 5;
    while (left >= 50) {
        e.push_back(50);
        left -= 50;
    }
    while (left >= 10) {
        e.push_back(10);
        left -= 10;
    }
    if (left >= 5) e.push_back(5);
    return e;
}

// One barb into the painter with the station at (ox + 5, oy + 31).
void PaintBarb(QPainter& p, double ox, double oy, int units) {
    const double sx = ox + 5, sy = oy + 31;  // station
    const double top = oy + 3;               // end of the staff
    const double longX = 20, longY = 7;      // a full barb: right and towards the end
    QPen pen(Qt::white, 2, Qt::SolidLine, Qt::RoundCap, Qt::RoundJoin);
    p.setPen(pen);
    p.setBrush(Qt::NoBrush);
    p.drawLine(QPointF(sx, sy), QPointF(sx, top));
    // A small station ring.
    p.setBrush(Qt::white);
    p.setPen(Qt::NoPen);
    p.drawEllipse(QPointF(sx, sy - 1.5), 1.6, 1.6);
    const std::vector<int> e = BarbElements(units);
    // Pennants take 7 pixels of staff, barbs 5; squeezed when the staff is too short.
    double need = 0;
    for (int x : e) need += x == 50 ? 7 : 5;
    const double room = (sy - 6) - top;
    const double k = need > room ? room / need : 1;
    double y = top;
    // A lone half barb sits one step in from the end.
    if (e.size() == 1 && e[0] == 5) y += 5;
    for (int x : e) {
        if (x == 50) {
            QPainterPath tri;
            tri.moveTo(sx, y);
            tri.lineTo(sx + longX, y);
            tri.lineTo(sx, y + 6 * k);
            tri.closeSubpath();
            p.setPen(Qt::NoPen);
            p.setBrush(Qt::white);
            p.drawPath(tri);
            y += 7 * k;
        } else {
            const double f = x == 10 ? 1.0 : 0.5;
            p.setPen(pen);
            p.drawLine(QPointF(sx, y + longY * f), QPointF(sx + longX * f, y));
            y += 5 * k;
        }
    }
}

}  // namespace

QImage DrawTextBg() {
    QImage img = Blank(32, 32);
    QPainter p(&img);
    Smooth(p);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 255, 255, 215));
    p.drawRoundedRect(QRectF(1, 6, 30, 20), 5, 5);
    p.end();
    return Finish(img);
}

QImage DrawScalarDisc() {
    QImage img = Blank(64, 64);
    QPainter p(&img);
    Smooth(p);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawEllipse(QPointF(32, 32), 30, 30);
    p.end();
    return Finish(img);
}

QImage DrawVectorArrow() { return Arrow(false); }
QImage DrawVectorArrow2() { return Arrow(true); }

QImage DrawValueBubble() {
    QImage img = Blank(32, 64);
    QPainter p(&img);
    Smooth(p);
    p.setPen(Qt::NoPen);
    p.setBrush(Qt::white);
    p.drawRoundedRect(QRectF(0.5, 22, 31, 20), 7, 7);
    p.end();
    return Finish(img);
}

QImage DrawWindBarbSheet() {
    QImage img = Blank(kBarbSheetColumns * kBarbSheetCell, kBarbSheetRows * kBarbSheetCell);
    QPainter p(&img);
    Smooth(p);
    for (int k = 0; k < kBarbSheetColumns * kBarbSheetRows; ++k) {
        p.save();
        p.setClipRect(QRect((k % kBarbSheetColumns) * kBarbSheetCell, (k / kBarbSheetColumns) * kBarbSheetCell,
                            kBarbSheetCell, kBarbSheetCell));
        PaintBarb(p, (k % kBarbSheetColumns) * kBarbSheetCell, (k / kBarbSheetColumns) * kBarbSheetCell, 5 * (k + 1));
        p.restore();
    }
    p.end();
    return Finish(img);
}

QImage DrawVectorGlyphContactSheet() {
    struct Item {
        QImage img;
        QPointF centre;
    };
    const QImage sheet = DrawWindBarbSheet();
    const std::vector<Item> items = {
        {DrawTextBg(), {16, 16}},   {DrawScalarDisc(), {32, 32}}, {DrawVectorArrow(), {33, 30}},
        {DrawVectorArrow2(), {33, 30}}, {DrawValueBubble(), {16, 32}},
    };
    const int scale = 2;
    QImage out(sheet.width() * scale + 40, sheet.height() * scale + 200, QImage::Format_ARGB32);
    out.fill(QColor(30, 40, 70));
    QPainter p(&out);
    int x = 10;
    for (const Item& it : items) {
        p.drawImage(QRect(x, 10, it.img.width() * scale, it.img.height() * scale), it.img);
        p.setPen(QColor(255, 60, 60));
        const QPointF c(x + it.centre.x() * scale, 10 + it.centre.y() * scale);
        p.drawLine(c - QPointF(4, 0), c + QPointF(4, 0));
        p.drawLine(c - QPointF(0, 4), c + QPointF(0, 4));
        x += it.img.width() * scale + 12;
    }
    const int top = 170;
    p.drawImage(QRect(10, top, sheet.width() * scale, sheet.height() * scale), sheet);
    p.setPen(QColor(90, 110, 150));
    for (int c = 0; c <= kBarbSheetColumns; ++c)
        p.drawLine(10 + c * kBarbSheetCell * scale, top, 10 + c * kBarbSheetCell * scale, top + sheet.height() * scale);
    for (int r = 0; r <= kBarbSheetRows; ++r)
        p.drawLine(10, top + r * kBarbSheetCell * scale, 10 + sheet.width() * scale, top + r * kBarbSheetCell * scale);
    p.setPen(QColor(255, 60, 60));
    for (int k = 0; k < kBarbSheetColumns * kBarbSheetRows; ++k) {
        const QPointF c(10 + ((k % kBarbSheetColumns) * kBarbSheetCell + 5) * scale,
                        top + ((k / kBarbSheetColumns) * kBarbSheetCell + 31) * scale);
        p.drawPoint(c);
    }
    p.end();
    return out;
}

}  // namespace nimbrel::images

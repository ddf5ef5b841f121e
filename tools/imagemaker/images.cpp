#include "images.h"

#include "app_icon.h"
#include "city_point.h"
#include "line_textures.h"
#include "overlay_images.h"
#include "precip_types.h"
#include "vector_glyphs.h"

#include <QDir>
#include <QFileInfo>
#include <QSaveFile>

namespace nimbrel::images {

const std::vector<ShippedImage>& ShippedImages() {
    // Each family adds its images here.
    static const std::vector<ShippedImage> all = [] {
        std::vector<ShippedImage> v;
        v.push_back({"PrecipType1.png", DrawPrecipType1});
        v.push_back({"PrecipType2.png", DrawPrecipType2});
        v.push_back({"line_smooth1.png", &DrawLineSmoothNone});
        v.push_back({"line_smooth2.png", &DrawLineSmoothLight});
        v.push_back({"line_smooth3.png", &DrawLineSmoothHeavy});
        v.push_back({"CityPt.png", &DrawCityPoint});
        v.push_back({"nimbrel.png", &DrawAppIcon});
        for (auto [name, draw] : {std::pair{"TextBg.png", &DrawTextBg}, {"Scalar.png", &DrawScalarDisc}, {"Vector.png", &DrawVectorArrow}, {"Vector2.png", &DrawVectorArrow2}, {"ext.png", &DrawValueBubble}, {"WindBarbSheet3.png", &DrawWindBarbSheet}}) v.push_back({name, draw});
        for (auto [name, draw] : {std::pair{"TimestampBG.png", &DrawTimestampBackground}, {"Logo_medium.png", &DrawLogoMedium}}) v.push_back({name, draw});
        return v;
    }();
    return all;
}

QImage DrawShippedImage(const std::string& name) {
    for (const auto& img : ShippedImages())
        if (img.name == name) return img.draw();
    return {};
}

bool WriteShippedImages(const std::string& folder, std::string& error) {
    const QString dir = QString::fromStdString(folder);
    if (!QDir().mkpath(dir)) {
        error = "cannot make the folder " + folder;
        return false;
    }
    for (const auto& img : ShippedImages()) {
        const QImage pixels = img.draw();
        const QString path = QDir(dir).filePath(QString::fromStdString(img.name));
        if (pixels.isNull()) {
            error = "drawing " + img.name + " gave no image";
            return false;
        }
        if (QFileInfo::exists(path)) {
            const QImage old(path);
            if (!old.isNull() && old.convertToFormat(QImage::Format_ARGB32) == pixels.convertToFormat(QImage::Format_ARGB32))
                continue;
        }
        // Written beside and renamed, so a program started meanwhile never reads half an image.
        QSaveFile out(path);
        if (!out.open(QIODevice::WriteOnly) || !pixels.save(&out, "PNG") || !out.commit()) {
            error = "cannot write " + path.toStdString();
            return false;
        }
    }
    return true;
}

}  // namespace nimbrel::images

#pragma once

#include <QColor>
#include <QPixmap>

namespace ImageHelpers {

// The pixmap in one colour: its shape and transparency stay.
QPixmap tintedPixmap(const QPixmap &pixmap, const QColor &color);

} // namespace ImageHelpers

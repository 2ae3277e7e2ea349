/*
 * Recolours a pixmap by filling it with SourceIn composition, which keeps each pixel's alpha and
 * replaces its colour; a null pixmap comes back unchanged.
 */
#include "ui/imagehelpers.h"

#include <QPainter>

namespace ImageHelpers {

QPixmap tintedPixmap(const QPixmap &pixmap, const QColor &color)
{
    QPixmap result = pixmap;
    if (result.isNull())
        return result;
    QPainter painter(&result);
    painter.setCompositionMode(QPainter::CompositionMode_SourceIn);
    painter.fillRect(result.rect(), color);
    painter.end();
    return result;
}

} // namespace ImageHelpers

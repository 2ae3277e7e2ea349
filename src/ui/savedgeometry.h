#pragma once

// A window's saved geometry: the bytes of QWidget::saveGeometry in the form this Qt writes, and
// their restoring, which keeps the window wholly on a screen whatever screen it was saved on.

#include <QByteArray>
#include <QMargins>
#include <QRect>

class QWidget;

struct SavedGeometry
{
    quint32 magic = 0;
    quint16 major = 0;
    quint16 minor = 0;
    QRect frame;
    QRect normal;
    qint32 screen = 0;
    quint8 maximized = 0;
    quint8 fullScreen = 0;
    qint32 screenWidth = 0;
    QRect client;

    bool read(const QByteArray &bytes);
    QByteArray write() const;
    // The window manager's frame around the window when it was saved.
    QMargins frameMargins() const;

    // Restores the bytes onto the window as Qt does, and also where Qt restores nothing because the
    // screen's width changed. False when nothing was restored.
    static bool restore(QWidget *window, const QByteArray &bytes);
    // Puts the restored window, in the frame the bytes tell, wholly within the available area of
    // the screen that holds the frame's centre (or the nearest one): moved in where it fits, made
    // smaller only where it is larger than that area. A place that fits stays as it is. With the
    // flag, the frame's top border may lie above the area, where a window manager puts a window
    // dragged to the screen's top edge, its title bar on the screen.
    static void keepOnScreen(QWidget *window, const QByteArray &bytes, bool atTopEdge = false);
};

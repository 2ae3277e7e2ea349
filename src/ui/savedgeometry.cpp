#include "ui/savedgeometry.h"

#include "ui/widgethelpers.h"

#include <QDataStream>
#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

#include <limits>

namespace {

// The screen that holds the point, else the one nearest to it.
QScreen *screenNear(const QPoint &point)
{
    if (QScreen *screen = QGuiApplication::screenAt(point))
        return screen;
    QScreen *nearest = nullptr;
    qint64 shortest = std::numeric_limits<qint64>::max();
    for (QScreen *screen : QGuiApplication::screens()) {
        const QRect area = screen->geometry();
        const qint64 dx = qMax(0, qMax(area.left() - point.x(), point.x() - area.right()));
        const qint64 dy = qMax(0, qMax(area.top() - point.y(), point.y() - area.bottom()));
        if (dx * dx + dy * dy < shortest) {
            shortest = dx * dx + dy * dy;
            nearest = screen;
        }
    }
    return nearest;
}

} // namespace

bool SavedGeometry::read(const QByteArray &bytes)
{
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_4_0);
    in >> magic >> major >> minor >> frame >> normal >> screen >> maximized >> fullScreen >> screenWidth >> client;
    return in.status() == QDataStream::Ok && magic == 0x1D9D0CB && major == 3;
}

QByteArray SavedGeometry::write() const
{
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    out << magic << major << minor << frame << normal << screen << maximized << fullScreen << screenWidth << client;
    return bytes;
}

QMargins SavedGeometry::frameMargins() const
{
    return QMargins(qMax(0, client.left() - frame.left()), qMax(0, client.top() - frame.top()),
                    qMax(0, frame.right() - client.right()), qMax(0, frame.bottom() - client.bottom()));
}

bool SavedGeometry::restore(QWidget *window, const QByteArray &bytes)
{
    if (window->restoreGeometry(bytes))
        return true;
    // Qt gives up on a place saved on a screen more than a quarter wider or narrower (a change of
    // scale, it guesses): the operator's size and place are taken as saved and then kept on the
    // screen. A maximized or full-screen window has no place of its own to keep.
    SavedGeometry saved;
    if (!saved.read(bytes) || saved.maximized || saved.fullScreen || !saved.client.isValid())
        return false;
    window->setGeometry(saved.client);
    return true;
}

void SavedGeometry::keepOnScreen(QWidget *window, const QByteArray &bytes, bool atTopEdge)
{
    if (window->windowState() & (Qt::WindowMaximized | Qt::WindowFullScreen))
        return;
    SavedGeometry saved;
    const QMargins border = saved.read(bytes) ? saved.frameMargins() : QMargins();
    QRect frame = window->geometry().marginsAdded(border);
    const QScreen *screen = screenNear(frame.center());
    if (!screen)
        return;
    const QRect area = screen->availableGeometry();
    frame.setSize(frame.size().boundedTo(area.size()));
    // The frame's top border is as wide as its side ones.
    frame = WidgetHelpers::movedInto(frame, area.adjusted(0, atTopEdge ? -border.left() : 0, 0, 0));
    const QRect placed = frame.marginsRemoved(border);
    if (placed != window->geometry())
        window->setGeometry(placed);
}

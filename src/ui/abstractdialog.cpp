#include "ui/abstractdialog.h"

#include "ui/widgethelpers.h"

#include <QDataStream>
#include <QScreen>
#include <QSettings>
#include <QMoveEvent>
#include <QShowEvent>

AbstractDialog::AbstractDialog(const QString &name, const QString &title, QWidget *parent)
    : QDialog(parent)
    , settingsName(name)
{
    if (!title.isEmpty())
        setWindowTitle(title);
}

AbstractDialog::~AbstractDialog()
{
    saveState();
}

void AbstractDialog::saveSettings(QSettings *settings)
{
    // A dialog closed already is saved as it was last shown.
    settings->setValue(QStringLiteral("geometry"), isVisible() || m_shownGeometry.isEmpty() ? shownGeometry() : m_shownGeometry);
}

// The saved geometry of the dialog where the window system shows it. Some window managers tell a
// modal window a place off by a part of its frame, at once or a moment after it is shown; restored
// from there, the dialog would come back that much lower each time. So a dialog the operator has
// not moved is saved where it asked to be shown. One the operator moved is saved where the window
// system reports it: that place is the operator's choice, and the manager's reports of a move are
// right.
QByteArray AbstractDialog::shownGeometry() const
{
    QByteArray bytes = saveGeometry();
    if (!isVisible())
        return bytes;
    // Moves right after the show by no more than the frame are the manager's; larger ones, and
    // any later, are the operator's.
    const QSize border = frameGeometry().size() - size();
    auto byManager = [&border](const QPoint &error) {
        return qAbs(error.x()) <= border.width() && qAbs(error.y()) <= border.height();
    };
    if (m_operatorMoved || !byManager(m_lastPlaceError))
        return bytes;
    const QPoint back = m_askedPlace - geometry().topLeft();
    if (back.isNull())
        return bytes;
    QDataStream in(bytes);
    in.setVersion(QDataStream::Qt_4_0);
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
    in >> magic >> major >> minor >> frame >> normal >> screen >> maximized >> fullScreen >> screenWidth >> client;
    // Only the form this Qt writes is mended; any other is saved as it is.
    if (in.status() != QDataStream::Ok || major != 3)
        return bytes;
    QByteArray mended;
    QDataStream out(&mended, QIODevice::WriteOnly);
    out.setVersion(QDataStream::Qt_4_0);
    out << magic << major << minor << frame.translated(back) << normal.translated(back) << screen << maximized
        << fullScreen << screenWidth << client.translated(back);
    return mended;
}

void AbstractDialog::restoreSettings(QSettings *settings)
{
    const QVariant geometry = settings->value(QStringLiteral("geometry"));
    m_geometryRestored = geometry.isValid() && restoreGeometry(geometry.toByteArray());
}

void AbstractDialog::saveState()
{
    WidgetHelpers::withWidgetSettings(settingsName, [this](QSettings *settings) { saveSettings(settings); });
}

void AbstractDialog::restoreState()
{
    WidgetHelpers::withWidgetSettings(settingsName, [this](QSettings *settings) { restoreSettings(settings); });
}

void AbstractDialog::setVisible(bool visible)
{
    // Taken while the window manager still frames the dialog: a window it withdraws is handed back
    // at its frame's place, and saved from there it would come back a title bar lower each time.
    if (!visible && isVisible())
        m_shownGeometry = shownGeometry();
    QDialog::setVisible(visible);
}

void AbstractDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    m_geometryRestored = false;
    restoreState();
    if (!m_geometryRestored && !event->spontaneous())
        centreOnParent();
    m_askedPlace = geometry().topLeft();
    m_lastPlaceError = QPoint();
    m_operatorMoved = false;
    m_shownAt.start();
}

void AbstractDialog::moveEvent(QMoveEvent *event)
{
    QDialog::moveEvent(event);
    if (!event->spontaneous() || !isVisible())
        return;
    // Moves the window system reports right after the show are the window manager placing the
    // dialog (unless they go further than its frame); later ones are the operator's.
    if (m_shownAt.elapsed() > placeWaitMs) {
        m_operatorMoved = true;
        return;
    }
    m_lastPlaceError = geometry().topLeft() - m_askedPlace;
}

// The first opening: centred on the main window, frame and all, and wholly on the screen (the top
// left corner wins when the dialog is larger than the screen). The dialog's own frame is not known
// before the window manager has framed it; the main window's stands for it.
void AbstractDialog::centreOnParent()
{
    const QWidget *owner = parentWidget() ? parentWidget()->window() : nullptr;
    const QScreen *screen = owner && owner->screen() ? owner->screen() : this->screen();
    if (!screen)
        return;
    const QRect available = screen->availableGeometry();
    QMargins frame;
    if (owner) {
        const QRect outer = owner->frameGeometry();
        const QRect inner = owner->geometry();
        frame = QMargins(inner.left() - outer.left(), inner.top() - outer.top(), outer.right() - inner.right(),
                         outer.bottom() - inner.bottom());
    }
    QRect placed(QPoint(), size().grownBy(frame));
    placed.moveCenter(owner ? owner->frameGeometry().center() : available.center());
    if (placed.right() > available.right())
        placed.moveRight(available.right());
    if (placed.bottom() > available.bottom())
        placed.moveBottom(available.bottom());
    if (placed.left() < available.left())
        placed.moveLeft(available.left());
    if (placed.top() < available.top())
        placed.moveTop(available.top());
    // The place of the dialog inside its frame, where the window manager puts it.
    move(placed.topLeft() + QPoint(frame.left(), frame.top()));
}

#include "ui/abstractdialog.h"

#include "ui/savedgeometry.h"
#include "ui/widgethelpers.h"

#include <QApplication>
#include <QFontMetrics>
#include <QGuiApplication>
#include <QScreen>
#include <QSettings>
#include <QMoveEvent>
#include <QShowEvent>
#include <QWindow>
#include <QtGui/private/qguiapplication_p.h>
#include <qpa/qwindowsysteminterface_p.h>

#include <algorithm>
#include <vector>

namespace {

// Keys typed at once after the key that opened a dialog reach the window system before the dialog
// has the keyboard: they go to the window under it, which the modal dialog blocks, and Qt drops
// them (a name typed right after Enter lost its first letters). Until a dialog has been active
// once, keys for a window that it blocks go to the dialog instead, in the order they came.
class EarlyKeys : public QWindowSystemEventHandler
{
public:
    static void wait(const AbstractDialog *dialog)
    {
        if (std::find(handler().m_waiting.begin(), handler().m_waiting.end(), dialog) != handler().m_waiting.end())
            return;
        if (handler().m_waiting.empty())
            QWindowSystemInterfacePrivate::installWindowSystemEventHandler(&handler());
        handler().m_waiting.push_back(dialog);
    }

    static void stop(const AbstractDialog *dialog)
    {
        std::vector<const AbstractDialog *> &waiting = handler().m_waiting;
        const auto found = std::find(waiting.begin(), waiting.end(), dialog);
        if (found == waiting.end())
            return;
        waiting.erase(found);
        if (waiting.empty())
            QWindowSystemInterfacePrivate::removeWindowSystemEventhandler(&handler());
    }

    bool sendEvent(QWindowSystemInterfacePrivate::WindowSystemEvent *event) override
    {
        if (event->type == QWindowSystemInterfacePrivate::Key) {
            auto *key = static_cast<QWindowSystemInterfacePrivate::KeyEvent *>(event);
            QWindow *target = key->window ? key->window.data() : QGuiApplication::focusWindow();
            QWindow *blocker = nullptr;
            if (target && QGuiApplicationPrivate::instance()->isWindowBlocked(target, &blocker) && waitingFor(blocker))
                key->window = blocker;
        }
        return QWindowSystemEventHandler::sendEvent(event);
    }

private:
    static EarlyKeys &handler()
    {
        static EarlyKeys keys;
        return keys;
    }

    bool waitingFor(const QWindow *window) const
    {
        return window && std::any_of(m_waiting.begin(), m_waiting.end(), [window](const AbstractDialog *dialog) {
                   return dialog->windowHandle() == window;
               });
    }

    std::vector<const AbstractDialog *> m_waiting;
};

} // namespace

AbstractDialog::AbstractDialog(const QString &name, const QString &title, QWidget *parent)
    : QDialog(parent)
    , settingsName(name)
{
    if (!title.isEmpty())
        setWindowTitle(title);
}

AbstractDialog::~AbstractDialog()
{
    EarlyKeys::stop(this);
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
    SavedGeometry saved;
    // Only the form this Qt writes is mended; any other is saved as it is.
    if (!saved.read(bytes))
        return bytes;
    saved.frame.translate(back);
    saved.normal.translate(back);
    saved.client.translate(back);
    return saved.write();
}

void AbstractDialog::restoreSettings(QSettings *settings)
{
    const QVariant geometry = settings->value(QStringLiteral("geometry"));
    m_geometryRestored = geometry.isValid() && SavedGeometry::restore(this, geometry.toByteArray());
    if (m_geometryRestored) {
        const bool atTopEdge = keepTopEdge(geometry.toByteArray());
        SavedGeometry::keepOnScreen(this, geometry.toByteArray(), atTopEdge);
    }
}

// Qt restores a dialog no higher than 20 pixels below the screen's top, a title bar's guess. A
// window manager that lets the operator drag a dialog to the top edge (IceWM puts the frame's top
// border above the screen there) leaves it higher than that, and the dialog came back lower than it
// was left, every time. Where the title bar was wholly on the screen, it goes back to its place
// (and true is returned).
bool AbstractDialog::keepTopEdge(const QByteArray &bytes)
{
    SavedGeometry saved;
    if (!saved.read(bytes) || saved.maximized || saved.fullScreen || saved.normal.top() >= geometry().top())
        return false;
    const QScreen *screen = QGuiApplication::screenAt(saved.normal.center());
    if (!screen)
        return false;
    const QRect available = screen->availableGeometry();
    // The frame's top border is as wide as its side ones; the title bar lies below it.
    const int sideBorder = saved.normal.left() - saved.frame.left();
    const bool titleOnScreen = saved.frame.top() + sideBorder >= available.top() && saved.normal.top() >= available.top();
    if (titleOnScreen) {
        QRect placed = geometry();
        placed.moveTop(saved.normal.top());
        setGeometry(placed);
    }
    return titleOnScreen;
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
    if (!visible)
        EarlyKeys::stop(this);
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
    if (!isActiveWindow())
        EarlyKeys::wait(this);
}

void AbstractDialog::changeEvent(QEvent *event)
{
    QDialog::changeEvent(event);
    if (event->type() == QEvent::ActivationChange && isActiveWindow())
        EarlyKeys::stop(this);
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

QString AbstractDialog::shownTitle() const
{
    const QString title = windowTitle();
    const QString product = QGuiApplication::applicationDisplayName();
    if (product.isEmpty() || title.endsWith(product))
        return title;
    return title.isEmpty() ? product : title + QStringLiteral(" \u2014 ") + product;
}

// A dialog narrower than its title (the port dialog in Russian) had it cut short in the title bar:
// it is widened to the title in the program's font with the window manager's part of the bar, as
// far as the given width allows. Only the size its layout gave it: a size the caller set stays.
void AbstractDialog::widenToTitle(int widest)
{
    if (testAttribute(Qt::WA_Resized))
        return;
    const int needed = QFontMetrics(QApplication::font()).horizontalAdvance(shownTitle()) + titleBarButtonsWidth;
    if (width() < needed && width() < widest)
        resize(qMin(needed, widest), height());
}

// The first opening: as wide as the title needs, centred on the main window, frame and all, and
// wholly on the screen (the top left corner wins when the dialog is larger than the screen). The
// dialog's own frame is not known before the window manager has framed it; the main window's
// stands for it. A width the operator left is restored instead, and kept.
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
    widenToTitle(available.width() - frame.left() - frame.right());
    QRect placed(QPoint(), size().grownBy(frame));
    placed.moveCenter(owner ? owner->frameGeometry().center() : available.center());
    placed = WidgetHelpers::movedInto(placed, available);
    // The place of the dialog inside its frame, where the window manager puts it.
    move(placed.topLeft() + QPoint(frame.left(), frame.top()));
}

#include "ui/messagehelpers.h"

#include <QApplication>
#include <QByteArray>
#include <QCoreApplication>
#include <QEvent>
#include <QGuiApplication>
#include <qpa/qplatformnativeinterface.h>

#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

namespace MessageHelpers {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("MessageHelpers", text);
}

xcb_atom_t atom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply = xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const xcb_atom_t value = reply ? reply->atom : xcb_atom_t(XCB_ATOM_NONE);
    std::free(reply);
    return value;
}

// Qt's X11 platform ends every window title with the application's display name, unless the title
// ends with it already, in the name that window managers show (_NET_WM_NAME; the older WM_NAME
// holds the title as given). A message box's title names the program itself ("Message -
// Ostrivo"), so that name is set to the title as it stands: when the box is shown (its window made,
// not yet on the screen) and whenever its title changes, the two times Qt writes it.
class TitleAsGiven : public QObject
{
public:
    explicit TitleAsGiven(QWidget *box)
        : QObject(box)
    {
        box->installEventFilter(this);
    }

    bool eventFilter(QObject *watched, QEvent *event) override
    {
        if (event->type() == QEvent::Show || event->type() == QEvent::WindowTitleChange)
            write(static_cast<QWidget *>(watched));
        return false;
    }

private:
    static void write(QWidget *box)
    {
        if (!box->isWindow() || !box->testAttribute(Qt::WA_WState_Created))
            return;
        QPlatformNativeInterface *native = QGuiApplication::platformNativeInterface();
        auto *connection = native ? static_cast<xcb_connection_t *>(native->nativeResourceForIntegration("connection"))
                                  : nullptr;
        if (!connection)
            return;
        const xcb_atom_t utf8 = atom(connection, "UTF8_STRING");
        const xcb_atom_t name = atom(connection, "_NET_WM_NAME");
        if (utf8 == XCB_ATOM_NONE || name == XCB_ATOM_NONE)
            return;
        const QByteArray text = box->windowTitle().toUtf8();
        xcb_change_property(connection, XCB_PROP_MODE_REPLACE, xcb_window_t(box->winId()), name, utf8, 8,
                            uint32_t(text.size()), text.constData());
        xcb_flush(connection);
    }
};

void showTitleOnce(QWidget *box)
{
    if (QGuiApplication::platformName() == QLatin1String("xcb"))
        new TitleAsGiven(box);
}

} // namespace

QString title(const QString &kind)
{
    return QStringLiteral("%1 - %2").arg(kind, QStringLiteral("Ostrivo"));
}

void information(const QString &text, bool modal)
{
    show(QMessageBox::Information, title(tr("Message")), text, modal);
}

void warning(const QString &text, bool modal, QWidget *parent)
{
    show(QMessageBox::Warning, title(tr("Warning")), text, modal, parent);
}

void error(const QString &text, bool modal)
{
    show(QMessageBox::Critical, title(tr("Error")), text, modal);
}

bool question(const QString &text)
{
    // The framework's question box, made here so that its title shows once.
    QMessageBox box(QMessageBox::Question, title(tr("Message")), text, QMessageBox::Yes | QMessageBox::No,
                    QApplication::activeWindow());
    showTitleOnce(&box);
    return box.exec() == QMessageBox::Yes;
}

void show(QMessageBox::Icon icon, const QString &boxTitle, const QString &text, bool modal, QWidget *parent)
{
    auto *box = new QMessageBox(icon, boxTitle, text, QMessageBox::Ok, parent ? parent : QApplication::activeWindow());
    showTitleOnce(box);
    if (modal) {
        box->exec();
        box->deleteLater();
        return;
    }
    // A message box is application modal unless told otherwise; this one holds nothing up.
    box->setWindowModality(Qt::NonModal);
    QObject::connect(box, &QDialog::finished, box, &QObject::deleteLater);
    box->show();
}

} // namespace MessageHelpers

/*
 * The program's concrete application: it owns the device factory for its whole life and names the
 * organisation and application. It loads the built-in translation catalogues and builds the main
 * window from the desktop layer or, without one, a plain window.
 */
#include "app/nuvexopcapplication.h"

#include "app/desktop.h"

#include "core/settings.h"
#include "model/devicefactory.h"

#include <QCloseEvent>
#include <QTranslator>

NuvexOpcApplication::NuvexOpcApplication(int &argc, char **argv)
    : Application(argc, argv)
{
    factory = new DeviceFactory();
    setOrganizationName(QString::fromLatin1(AppSettings::productOrganization));
    setApplicationName(QString::fromLatin1(AppSettings::productApplication));
    setApplicationDisplayName(QStringLiteral("%1 %2").arg(applicationName(), version()));
    setOrganizationDomain(QStringLiteral("velmora.com"));
    // The accent colour of the widgets is set by the desktop layer when it is installed.
}

NuvexOpcApplication::~NuvexOpcApplication()
{
    delete factory;
}

void NuvexOpcApplication::installTranslations()
{
    for (const char *file : {":/ru_ru.qm", ":/server_ru.qm", ":/qtbase_ru.qm"}) {
        auto *translator = new QTranslator(this);
        // A catalogue that fails to load or install is deleted at once; the installed ones stay
        // children of the application.
        if (!translator->load(QString::fromLatin1(file)) || !installTranslator(translator))
            delete translator;
    }
}

DeviceFactory *NuvexOpcApplication::deviceFactory() const
{
    return factory;
}

QWidget *NuvexOpcApplication::createMainWidget()
{
    if (Desktop *ui = desktop())
        return ui->createMainWidget();
    return new PlainMainWidget();
}

PlainMainWidget::PlainMainWidget(QWidget *parent)
    : QWidget(parent)
{
    setWindowTitle(QCoreApplication::applicationName());
}

void PlainMainWidget::closeEvent(QCloseEvent *event)
{
    QWidget::closeEvent(event);
    // A close that was ignored emits nothing, so the application still counts the window as open.
    if (event->isAccepted())
        emit wasClose();
}

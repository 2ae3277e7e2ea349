// The desktop user interface as the application object sees it.

#include "app/desktop.h"

#include "ui/dialoghelpers.h"
#include "ui/editdevicedialog.h"
#include "ui/mainsettingsdialog.h"
#include "ui/messagehelpers.h"
#include "ui/nuvexopcmainwidget.h"
#include "ui/widgethelpers.h"

#include <QStringList>
#include <QTimer>

namespace {

// Wires the application object's desktop hooks to this program's widgets, settings helpers and
// message boxes. The two dialog hooks are set before any main widget exists.
class UiDesktop : public Desktop
{
public:
    UiDesktop()
    {
        WidgetHelpers::setAccentColor(QColor(0, 36, 105));
        // Each dialog is built on the stack, run modally with exec and destroyed when exec
        // returns. The main widget reaches it only through this static hook.
        NuvexOpcMainWidget::deviceDialog = [](HardDevice *device, QWidget *parent) {
            EditDeviceDialog dialog(device, parent);
            dialog.exec();
        };
        NuvexOpcMainWidget::settingsDialog = [](QWidget *parent) {
            MainSettingsDialog dialog(parent);
            dialog.exec();
        };
    }

    QWidget *createMainWidget() override { return new NuvexOpcMainWidget(); }
    void loadSettings() override { DialogHelpers::loadSettings(); }
    void saveSettings() override { DialogHelpers::saveSettings(); }

    void showNotices(QWidget *mainWidget, const QStringList &notices) override
    {
        // Not modal: nothing waits for the operator's answer. After the window is up, over it.
        const QString text = NuvexOpcMainWidget::tr("At the start the program found problems with its files:")
            + QStringLiteral("\n\n") + notices.join(QStringLiteral("\n\n"));
        // A zero-time single shot runs once the event loop is running, so the warning comes after
        // the main window is up. With the main widget as the context object, the call is dropped
        // if that widget is destroyed first.
        QTimer::singleShot(0, mainWidget, [mainWidget, text] {
            MessageHelpers::warning(text, false, mainWidget);
        });
    }
};

} // namespace

std::unique_ptr<Desktop> makeDesktop()
{
    return std::make_unique<UiDesktop>();
}

// The desktop user interface as the application object sees it.

#include "app/desktop.h"

#include "ui/dialoghelpers.h"
#include "ui/editdevicedialog.h"
#include "ui/mainsettingsdialog.h"
#include "ui/nuvexopcmainwidget.h"
#include "ui/widgethelpers.h"

namespace {

class UiDesktop : public Desktop
{
public:
    UiDesktop()
    {
        WidgetHelpers::setAccentColor(QColor(0, 36, 105));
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
};

} // namespace

std::unique_ptr<Desktop> makeDesktop()
{
    return std::make_unique<UiDesktop>();
}

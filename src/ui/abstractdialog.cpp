#include "ui/abstractdialog.h"

#include "ui/widgethelpers.h"

#include <QSettings>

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
    settings->setValue(QStringLiteral("geometry"), saveGeometry());
}

void AbstractDialog::restoreSettings(QSettings *settings)
{
    const QVariant geometry = settings->value(QStringLiteral("geometry"));
    if (geometry.isValid())
        restoreGeometry(geometry.toByteArray());
}

void AbstractDialog::saveState()
{
    WidgetHelpers::withWidgetSettings(settingsName, [this](QSettings *settings) { saveSettings(settings); });
}

void AbstractDialog::restoreState()
{
    WidgetHelpers::withWidgetSettings(settingsName, [this](QSettings *settings) { restoreSettings(settings); });
}

void AbstractDialog::showEvent(QShowEvent *event)
{
    QDialog::showEvent(event);
    restoreState();
}

/*
 * Saves the window geometry under the "main" widget settings on close and restores it on the first
 * show.
 */
#include "ui/mainwidget.h"

#include "ui/savedgeometry.h"
#include "ui/widgethelpers.h"

#include <QCloseEvent>
#include <QSettings>

MainWidget::MainWidget(QWidget *parent)
    : QWidget(parent)
{
}

void MainWidget::saveSettings(QSettings *settings) const
{
    settings->setValue(QStringLiteral("geometry"), saveGeometry());
}

void MainWidget::restoreSettings(QSettings *settings)
{
    const QVariant geometry = settings->value(QStringLiteral("geometry"));
    // Geometry is restored only from a valid stored value that SavedGeometry accepts, then kept on
    // screen. m_restored is set either way, so a later show does not try again.
    if (geometry.isValid() && SavedGeometry::restore(this, geometry.toByteArray()))
        SavedGeometry::keepOnScreen(this, geometry.toByteArray());
    m_restored = true;
}

void MainWidget::saveState() const
{
    WidgetHelpers::withWidgetSettings(QStringLiteral("main"), [this](QSettings *settings) { saveSettings(settings); });
}

void MainWidget::restoreState()
{
    WidgetHelpers::withWidgetSettings(QStringLiteral("main"), [this](QSettings *settings) { restoreSettings(settings); });
}

void MainWidget::closeEvent(QCloseEvent *event)
{
    saveState();
    QWidget::closeEvent(event);
    // Emitted after the geometry is saved and the base close handling has run.
    emit wasClose();
}

void MainWidget::showEvent(QShowEvent *event)
{
    QWidget::showEvent(event);
    if (!m_restored)
        restoreState();
}

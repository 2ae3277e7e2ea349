/*
 * Holds a settings page's tab name and passes each text edit on as a validation request.
 */
#include "ui/propertywidget.h"

PropertyWidget::PropertyWidget(const QString &pageName, QWidget *parent)
    : QWidget(parent)
    , name(pageName)
{
}

void PropertyWidget::validateTextWasChanged(const QString &)
{
    emit validateContentChanged();
}

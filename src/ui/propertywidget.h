#pragma once

// The base of the settings dialog's pages: the page's tab name and a validation hook.

#include <QString>
#include <QWidget>

class PropertyWidget : public QWidget
{
    Q_OBJECT
public:
    PropertyWidget(const QString &name, QWidget *parent = nullptr);

    virtual bool isValid() const { return true; }

    const QString name;

signals:
    void validateContentChanged();

public slots:
    void validateTextWasChanged(const QString &text);
};

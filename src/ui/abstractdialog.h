#pragma once

// The base of the program's dialogs: a settings name under "widgets" where the dialog's geometry
// is restored from at every show and saved to when the dialog is destroyed.

#include <QDialog>
#include <QString>

class QSettings;

class AbstractDialog : public QDialog
{
public:
    AbstractDialog(const QString &settingsName, const QString &title, QWidget *parent = nullptr);
    ~AbstractDialog() override;

    virtual void saveSettings(QSettings *settings);
    virtual void restoreSettings(QSettings *settings);

    void saveState();
    void restoreState();

    const QString settingsName;

protected:
    void showEvent(QShowEvent *event) override;
};

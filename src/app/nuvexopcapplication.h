#pragma once

#include "app/application.h"

#include <QWidget>

class NuvexOpcApplication : public Application
{
public:
    NuvexOpcApplication(int &argc, char **argv);
    ~NuvexOpcApplication() override;

    DeviceFactory *deviceFactory() const override;
    QWidget *createMainWidget() override;
    // Installs the program's catalogues whatever the locale (a catalogue that is not built in is
    // skipped); they belong to the application and go with it.
    void installTranslations();

    DeviceFactory *factory = nullptr;
};

// The main window of a process without the desktop layer (the application object's own tests): a
// plain top-level window that reports its closing the same way, so the quit rules work alike.
class PlainMainWidget : public QWidget
{
    Q_OBJECT
public:
    explicit PlainMainWidget(QWidget *parent = nullptr);

signals:
    void wasClose();

protected:
    void closeEvent(QCloseEvent *event) override;
};

#pragma once

// The tray icon: opens the main window or ends the program. Its texts are made before the
// translators are installed, so they keep their English source texts.

#include <QSystemTrayIcon>

class QAction;
class QMenu;

class Tray : public QSystemTrayIcon
{
    Q_OBJECT
public:
    explicit Tray(QObject *parent = nullptr);
    ~Tray() override;

    QAction *openAction = nullptr;
    QAction *exitAction = nullptr;

signals:
    void close();
    void open();

public slots:
    void onActivated(QSystemTrayIcon::ActivationReason reason);

private:
    QMenu *m_menu = nullptr;
};

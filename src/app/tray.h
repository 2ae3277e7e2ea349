#pragma once

// The tray icon: opens the main window or ends the program. It is made before the translators are
// installed; its entries are named again whenever the catalogues change.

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

    bool eventFilter(QObject *watched, QEvent *event) override;

signals:
    void close();
    void open();

public slots:
    void onActivated(QSystemTrayIcon::ActivationReason reason);

private:
    void retranslate();

    QMenu *m_menu = nullptr;
};

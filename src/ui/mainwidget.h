#pragma once

// A top-level window that restores its geometry at its first show (wholly on the screen, whatever
// screen it was left on) and saves it when it closes, under "widgets" / "main", and reports its
// closing.

#include <QWidget>

class QSettings;

class MainWidget : public QWidget
{
    Q_OBJECT
public:
    explicit MainWidget(QWidget *parent = nullptr);

    virtual void saveSettings(QSettings *settings) const;
    virtual void restoreSettings(QSettings *settings);

    void saveState() const;
    void restoreState();
    bool isRestored() const { return m_restored; }

signals:
    void wasClose();

protected:
    void closeEvent(QCloseEvent *event) override;
    void showEvent(QShowEvent *event) override;

private:
    bool m_restored = false;
};

#pragma once

// The base of the program's dialogs: a settings name under "widgets" where the dialog's geometry
// is restored from at every show and saved to when the dialog is destroyed. With nothing stored, a
// dialog comes up centred on its main window, wholly on the screen and wide enough for the title
// bar to show its title whole. A restored dialog lies wholly on the screen, whatever screen it was
// left on. Keys typed before the dialog has the keyboard reach it.

#include <QDialog>
#include <QElapsedTimer>
#include <QRect>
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

    void setVisible(bool visible) override;

    // What a window manager's title bar takes beside the title, in pixels: its buttons, the window
    // menu's icon and the frame.
    static constexpr int titleBarButtonsWidth = 120;

protected:
    void showEvent(QShowEvent *event) override;
    void moveEvent(QMoveEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void centreOnParent();
    // The title as the title bar shows it: Qt's platforms end it with the application's display
    // name, unless it ends with that already.
    QString shownTitle() const;
    void widenToTitle(int widest);
    QByteArray shownGeometry() const;
    bool keepTopEdge(const QByteArray &bytes);

    // The geometry as the dialog was last shown, taken when it is hidden.
    QByteArray m_shownGeometry;
    bool m_geometryRestored = false;
    // Where the dialog asked to be shown, how far from there the window system last reported it
    // right after the show, and whether it was moved later (see shownGeometry).
    QPoint m_askedPlace;
    QPoint m_lastPlaceError;
    bool m_operatorMoved = false;
    QElapsedTimer m_shownAt;
    static constexpr int placeWaitMs = 2000;
};

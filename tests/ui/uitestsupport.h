#pragma once

// What the desktop tests share: answering the modal box or dialog that the code under test is
// about to run. (The leak checker's suppression of Qt's offscreen platform is the program's own,
// linked into these tests by their build.)

#include "core/settings.h"

#include <QAbstractButton>
#include <QApplication>
#include <QMessageBox>
#include <QTimer>
#include <QWidget>

#include <functional>

// The product's names, which select the settings store, as the application object sets them.
inline void setProductNames()
{
    QCoreApplication::setOrganizationName(QString::fromLatin1(AppSettings::productOrganization));
    QCoreApplication::setApplicationName(QString::fromLatin1(AppSettings::productApplication));
}

// Once a modal widget is up, hands it to the function (which answers it); gives up after the bound.
// The flag, when given, is set once the wait is over: whether a modal widget was seen.
inline void whenModal(std::function<void(QWidget *)> answer, bool *seen = nullptr, int giveUpMs = 10000)
{
    auto *timer = new QTimer(qApp);
    QObject::connect(timer, &QTimer::timeout, [timer, tries = 0, answer, seen, giveUpMs]() mutable {
        QWidget *modal = QApplication::activeModalWidget();
        if (modal || ++tries > giveUpMs / 10) {
            timer->stop();
            timer->deleteLater();
            if (seen)
                *seen = modal != nullptr;
            if (modal)
                answer(modal);
        }
    });
    timer->start(10);
}

// Presses the given button of the message box that comes up next.
inline void answerMessageBox(QMessageBox::StandardButton button, QString *text = nullptr)
{
    whenModal([button, text](QWidget *modal) {
        auto *box = qobject_cast<QMessageBox *>(modal);
        if (!box) {
            modal->close();
            return;
        }
        if (text)
            *text = box->text();
        box->button(button)->click();
    });
}

#include "ui/messagehelpers.h"

#include <QApplication>
#include <QCoreApplication>

namespace MessageHelpers {

namespace {

QString tr(const char *text)
{
    return QCoreApplication::translate("MessageHelpers", text);
}

} // namespace

QString title(const QString &kind)
{
    return QStringLiteral("%1 - %2").arg(kind, QStringLiteral("Ostrivo"));
}

void information(const QString &text, bool modal)
{
    show(QMessageBox::Information, title(tr("Message")), text, modal);
}

void warning(const QString &text, bool modal, QWidget *parent)
{
    show(QMessageBox::Warning, title(tr("Warning")), text, modal, parent);
}

void error(const QString &text, bool modal)
{
    show(QMessageBox::Critical, title(tr("Error")), text, modal);
}

bool question(const QString &text)
{
    return QMessageBox::question(QApplication::activeWindow(), title(tr("Message")), text,
                                 QMessageBox::Yes | QMessageBox::No, QMessageBox::NoButton)
        == QMessageBox::Yes;
}

void show(QMessageBox::Icon icon, const QString &boxTitle, const QString &text, bool modal, QWidget *parent)
{
    auto *box = new QMessageBox(icon, boxTitle, text, QMessageBox::Ok, parent ? parent : QApplication::activeWindow());
    if (modal) {
        box->exec();
        box->deleteLater();
        return;
    }
    // A message box is application modal unless told otherwise; this one holds nothing up.
    box->setWindowModality(Qt::NonModal);
    QObject::connect(box, &QDialog::finished, box, &QObject::deleteLater);
    box->show();
}

} // namespace MessageHelpers

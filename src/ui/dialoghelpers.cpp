/*
 * Keeps two process-wide values, the user folder and the recent-file list. loadSettings fills them
 * from the "dialogs" group and saveSettings writes them back. The dialog functions read and move
 * the folder in between. Both the open and save dialogs use Qt's own widget dialog rather than the
 * platform one. They start in the caller's folder or in the user folder, and only move the user
 * folder when the caller named none.
 */
#include "ui/dialoghelpers.h"

#include "core/settings.h"

#include <QApplication>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QRegularExpression>

namespace DialogHelpers {

namespace {

QString g_userDir;
QStringList g_recent;

QString tr(const char *text)
{
    return QCoreApplication::translate("DialogHelpers", text);
}

QString startFolder(const QString &folder)
{
    return folder.isEmpty() ? g_userDir : folder;
}

void rememberFolder(const QString &chosen, const QString &folder)
{
    // A cancelled dialog gives an empty path and leaves the folder alone, and so does a call that
    // named its own folder.
    if (!chosen.isEmpty() && folder.isEmpty())
        g_userDir = QFileInfo(chosen).absolutePath();
}

} // namespace

void loadSettings()
{
    AppSettings settings;
    settings.beginGroup(QStringLiteral("dialogs"));
    g_userDir = settings.value(QStringLiteral("user-dir")).toString();
    g_recent = settings.value(QStringLiteral("recent")).toStringList();
    settings.endGroup();
    if (g_userDir.isEmpty())
        g_userDir = QDir::homePath();
}

void saveSettings()
{
    AppSettings settings;
    settings.beginGroup(QStringLiteral("dialogs"));
    settings.setValue(QStringLiteral("user-dir"), g_userDir);
    settings.setValue(QStringLiteral("recent"), g_recent);
    settings.endGroup();
}

QString userDir()
{
    return g_userDir;
}

void setUserDir(const QString &dir)
{
    g_userDir = dir;
}

QStringList recentFiles()
{
    return g_recent;
}

void addRecentFile(const QString &path)
{
    // Removing first keeps each path once: a path already listed moves to the front, and an
    // eleventh entry pushes the oldest off the end.
    g_recent.removeAll(path);
    g_recent.prepend(path);
    while (g_recent.size() > maxRecentFiles)
        g_recent.removeLast();
}

QString extensionFromFilter(const QString &filter)
{
    static const QRegularExpression suffix(QStringLiteral("\\*.\\w+"));
    const QRegularExpressionMatch match = suffix.match(filter);
    // Only the first suffix counts, and mid(2) drops the leading "*.", so "Images (*.png *.jpg)"
    // gives "png".
    return match.hasMatch() ? match.captured(0).mid(2) : QString();
}

QString dialogFilter(const QString &filter, bool addAllFiles)
{
    // ";;" separates filters in a Qt file dialog, so the catch-all becomes a second choice after
    // the caller's filter.
    return addAllFiles ? QStringLiteral("%1;;%2").arg(filter, tr("All files (*.*)")) : filter;
}

QString openFileName(const QString &filter, bool addAllFiles, const QString &folder)
{
    const QString chosen = QFileDialog::getOpenFileName(QApplication::activeWindow(), tr("Open File"),
                                                        startFolder(folder), dialogFilter(filter, addAllFiles),
                                                        nullptr, QFileDialog::DontUseNativeDialog);
    rememberFolder(chosen, folder);
    return chosen;
}

QString saveFileName(const QString &filter, bool addAllFiles, const QString &folder)
{
    QFileDialog dialog(QApplication::activeWindow(), tr("Save File"), startFolder(folder),
                       dialogFilter(filter, addAllFiles));
    dialog.setOption(QFileDialog::DontUseNativeDialog);
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix(extensionFromFilter(dialog.selectedNameFilter()));
    // The suffix follows the filter the operator picks, so a name typed without a suffix gets the
    // one of the filter shown at that moment.
    QObject::connect(&dialog, &QFileDialog::filterSelected, &dialog,
                     [&dialog](const QString &selected) { dialog.setDefaultSuffix(extensionFromFilter(selected)); });
    QString chosen;
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
        chosen = dialog.selectedFiles().constFirst();
    rememberFolder(chosen, folder);
    return chosen;
}

} // namespace DialogHelpers

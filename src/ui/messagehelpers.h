#pragma once

// Message boxes with the uniform title "Message - Ostrivo", parented to the active window.

#include <QMessageBox>
#include <QString>

namespace MessageHelpers {

// "%1 - %2" with the translated kind and the application name.
QString title(const QString &kind);

void information(const QString &text, bool modal = true);
// The parent, when given, takes the place of the active window.
void warning(const QString &text, bool modal = true, QWidget *parent = nullptr);
void error(const QString &text, bool modal = true);
// True when the operator answers Yes; no default button.
bool question(const QString &text);
// Modal: runs the box, then deletes it later. Not modal: returns at once; the box deletes itself
// when the operator presses Ok.
void show(QMessageBox::Icon icon, const QString &title, const QString &text, bool modal = true, QWidget *parent = nullptr);

} // namespace MessageHelpers

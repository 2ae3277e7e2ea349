#pragma once

// Builders of the layouts, editors, buttons, actions, separators and labels of every screen, and
// the process-wide accent colour in which icons are tinted. Everything is built without a parent
// unless one is an argument.

#include <QColor>
#include <QPixmap>
#include <QRect>
#include <QString>

#include <functional>

class QAction;
class QFrame;
class QGridLayout;
class QHBoxLayout;
class QLabel;
class QLineEdit;
class QObject;
class QSettings;
class QSpinBox;
class QToolButton;
class QVBoxLayout;

namespace WidgetHelpers {

// A negative margin or spacing keeps the style's value.
QHBoxLayout *hBoxLayout(int margin, int spacing);
QVBoxLayout *vBoxLayout(int margin, int spacing);
QGridLayout *gridLayout(int margin, int spacing);

QSpinBox *spinBox(int value, int min, int max, const QString &toolTip);
// Device names: ASCII letters, digits, blanks and a few punctuation characters.
QLineEdit *nameEdit();
QToolButton *toolButton(const QString &iconFile, const QString &toolTip);
QAction *action(const QString &text, const QString &toolTip, const QString &iconFile, QObject *parent, bool enabled = true);
QAction *action(const QString &text, const QString &iconFile, QObject *parent, bool enabled = true);
QFrame *hSeparator();
QFrame *vSeparator();
QLabel *label(int fixedWidth, const QString &toolTip, const QString &text);

// The icon file in the accent colour.
QPixmap accentPixmap(const QString &fileName);
// The rectangle (a window's frame) moved into the area as far as it must be; where it is larger
// than the area, its top left corner wins.
QRect movedInto(QRect rect, const QRect &area);
// Runs the function on the application settings positioned in group "widgets" / name, where the
// windows keep their geometry.
void withWidgetSettings(const QString &name, const std::function<void(QSettings *)> &function);

void setAccentColor(const QColor &color);
QColor accentColor();

} // namespace WidgetHelpers

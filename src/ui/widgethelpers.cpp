/*
 * Builds the common layouts, spin boxes, name edits, tool buttons, actions, separators and labels,
 * and tints every icon through accentPixmap with one file-wide accent colour. It also clamps a
 * window rectangle into an area and opens the application settings at a widget's own group. The
 * three layout builders share one template, and both action overloads end in the same builder.
 */
#include "ui/widgethelpers.h"

#include "core/settings.h"
#include "ui/imagehelpers.h"

#include <QAction>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QIcon>
#include <QLabel>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>

namespace WidgetHelpers {

namespace {

// Icons are tinted when they are built, so a later setAccentColor changes only icons made after
// it.
QColor g_accent(97, 163, 117);

// QGridLayout has the same setContentsMargins and setSpacing as the box layouts, so one template
// serves all three.
template <class Layout>
Layout *boxLayout(int margin, int spacing)
{
    auto *layout = new Layout();
    if (margin >= 0)
        layout->setContentsMargins(margin, margin, margin, margin);
    if (spacing >= 0)
        layout->setSpacing(spacing);
    return layout;
}

QFrame *separator(QFrame::Shape shape)
{
    auto *frame = new QFrame();
    frame->setFrameStyle(shape | QFrame::Sunken);
    return frame;
}

} // namespace

QHBoxLayout *hBoxLayout(int margin, int spacing)
{
    return boxLayout<QHBoxLayout>(margin, spacing);
}

QVBoxLayout *vBoxLayout(int margin, int spacing)
{
    return boxLayout<QVBoxLayout>(margin, spacing);
}

QGridLayout *gridLayout(int margin, int spacing)
{
    return boxLayout<QGridLayout>(margin, spacing);
}

QSpinBox *spinBox(int value, int min, int max, const QString &toolTip)
{
    auto *box = new QSpinBox();
    // The range is set before the value; in the other order, spinBox(500, 0, 1000, ...) would
    // first clamp 500 to the default maximum of 99.
    box->setRange(min, max);
    box->setValue(value);
    box->setToolTip(toolTip);
    return box;
}

QLineEdit *nameEdit()
{
    auto *edit = new QLineEdit();
    // The anchors and '+' require the whole text, one character or more, to come from the listed
    // set.
    static const QRegularExpression pattern(QStringLiteral("^[0-9a-zA-Z_ \\-.!#@&%*$~=+\\[\\]\\(\\)\\{\\},<>]+$"));
    // The validator is the edit's child, so it is deleted with the edit.
    edit->setValidator(new QRegularExpressionValidator(pattern, edit));
    return edit;
}

QToolButton *toolButton(const QString &iconFile, const QString &toolTip)
{
    auto *button = new QToolButton();
    button->setIcon(QIcon(accentPixmap(iconFile)));
    button->setToolTip(toolTip);
    return button;
}

QAction *action(const QString &text, const QString &iconFile, QObject *parent, bool enabled)
{
    auto *act = new QAction(text, parent);
    // An empty file name leaves the action without an icon.
    if (!iconFile.isEmpty())
        act->setIcon(QIcon(accentPixmap(iconFile)));
    act->setEnabled(enabled);
    return act;
}

QAction *action(const QString &text, const QString &toolTip, const QString &iconFile, QObject *parent, bool enabled)
{
    QAction *act = action(text, iconFile, parent, enabled);
    act->setToolTip(toolTip);
    return act;
}

QFrame *hSeparator()
{
    return separator(QFrame::HLine);
}

QFrame *vSeparator()
{
    return separator(QFrame::VLine);
}

QLabel *label(int fixedWidth, const QString &toolTip, const QString &text)
{
    auto *lbl = new QLabel(text);
    lbl->setFixedWidth(fixedWidth);
    lbl->setAlignment(Qt::AlignCenter);
    // An empty tool tip is not set.
    if (!toolTip.isEmpty())
        lbl->setToolTip(toolTip);
    return lbl;
}

QPixmap accentPixmap(const QString &fileName)
{
    return ImageHelpers::tintedPixmap(QPixmap(fileName), g_accent);
}

QRect movedInto(QRect rect, const QRect &area)
{
    // Right and bottom are clamped before left and top. For example, with area x 0..99 and a rect
    // at left 50, width 200: moving the right to 99 puts the left at -100, and the left test then
    // moves it to 0.
    if (rect.right() > area.right())
        rect.moveRight(area.right());
    if (rect.bottom() > area.bottom())
        rect.moveBottom(area.bottom());
    if (rect.left() < area.left())
        rect.moveLeft(area.left());
    if (rect.top() < area.top())
        rect.moveTop(area.top());
    return rect;
}

void withWidgetSettings(const QString &name, const std::function<void(QSettings *)> &function)
{
    // Keys end up under "widgets/<name>/". The groups are closed in reverse order after the
    // function returns, so a group the function leaves open would be closed in their place.
    AppSettings settings;
    settings.beginGroup(QStringLiteral("widgets"));
    settings.beginGroup(name);
    function(&settings);
    settings.endGroup();
    settings.endGroup();
}

void setAccentColor(const QColor &color)
{
    g_accent = color;
}

QColor accentColor()
{
    return g_accent;
}

} // namespace WidgetHelpers

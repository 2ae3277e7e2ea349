#include "ui/ipaddressedit.h"

#include "ui/widgethelpers.h"

#include <QAction>
#include <QClipboard>
#include <QContextMenuEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

namespace {

const QString octetPattern = QStringLiteral("^(0|[0-9]|[0-9][0-9]|1[0-9][0-9]|2([0-4][0-9]|5[0-5]))$");

// Shared by every address edit of the process; never released, as widgets may outlive any owner.
QValidator *octetValidator()
{
    static QValidator *validator = new QRegularExpressionValidator(QRegularExpression(octetPattern));
    return validator;
}

} // namespace

IpAddressEdit::IpAddressEdit(QWidget *parent) : QFrame(parent)
{
    setFrameShape(QFrame::Panel);
    setFrameShadow(QFrame::Sunken);
    QHBoxLayout *layout = WidgetHelpers::hBoxLayout(0, 0);
    for (int i = 0; i < 4; ++i) {
        auto *edit = new QLineEdit(this);
        edit->setFrame(false);
        edit->setAlignment(Qt::AlignCenter);
        edit->setFixedWidth(30);
        edit->installEventFilter(this);
        edit->setValidator(octetValidator());
        // Every text recomputes the address; only the operator's typing moves the cursor on, so
        // an address the program fills in takes no focus away from where the operator is.
        connect(edit, &QLineEdit::textChanged, this, &IpAddressEdit::updateAddress);
        connect(edit, &QLineEdit::textEdited, this, &IpAddressEdit::editTextChanged);
        m_edits[i] = edit;
        layout->addWidget(edit);
        if (i < 3) {
            // The dots take the edits' background, so the four edits read as one field.
            auto *dot = new QLabel(QStringLiteral("."), this);
            dot->setAutoFillBackground(true);
            QPalette palette = dot->palette();
            const QBrush base = m_edits[0]->palette().base();
            for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled})
                palette.setBrush(group, QPalette::Window, base);
            dot->setPalette(palette);
            layout->addWidget(dot);
        }
    }
    setLayout(layout);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    setFixedHeight(m_edits[0]->sizeHint().height());
}

IpAddressEdit::IpAddressEdit(uint32_t address, QWidget *parent) : IpAddressEdit(parent)
{
    setAddress(address);
}

QString IpAddressEdit::text() const
{
    return QStringLiteral("%1.%2.%3.%4")
            .arg(m_address >> 24)
            .arg((m_address >> 16) & 0xFF)
            .arg((m_address >> 8) & 0xFF)
            .arg(m_address & 0xFF);
}

bool IpAddressEdit::setText(const QString &text)
{
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4)
        return false;
    // An octet the operator could not type is refused rather than cut to its low byte.
    static const QRegularExpression octet(octetPattern);
    for (const QString &part : parts) {
        if (!octet.match(part).hasMatch())
            return false;
    }
    for (int i = 0; i < 4; ++i)
        m_edits[i]->setText(parts.at(i));
    return true;
}

void IpAddressEdit::setAddress(uint32_t address)
{
    m_address = address;
    for (int i = 0; i < 4; ++i)
        m_edits[i]->setText(QString::number((address >> (24 - 8 * i)) & 0xFF));
}

void IpAddressEdit::updateAddress()
{
    uint32_t address = 0;
    for (int i = 0; i < 4; ++i) {
        bool ok = false;
        const uint octet = m_edits[i]->text().toUInt(&ok);
        address += (ok ? octet & 0xFF : 0) << (24 - 8 * i);
    }
    if (address != m_address) {
        m_address = address;
        emit changed(address);
    }
}

void IpAddressEdit::editTextChanged(const QString &text)
{
    const int index = indexOf(sender());
    if (index < 0)
        return;
    if ((text.size() == 3 || text == QLatin1String("0")) && index < 3) {
        focusOctet(index + 1, false);
        // The operator may type the dot that ends this octet all the same.
        m_movedOnTo = index + 1;
    }
    updateAddress();
}

bool IpAddressEdit::pasteAddress(const QString &text)
{
    const QString address = text.trimmed();
    // A single octet is pasted into its edit, where the validator judges it.
    if (!address.contains(QLatin1Char('.')))
        return false;
    if (setText(address))
        focusOctet(3, true);
    return true;
}

bool IpAddressEdit::eventFilter(QObject *watched, QEvent *event)
{
    const int index = indexOf(watched);
    if (index < 0)
        return false;
    if (event->type() == QEvent::MouseButtonPress || event->type() == QEvent::FocusOut) {
        m_movedOnTo = -1;
        return false;
    }
    if (event->type() == QEvent::ContextMenu) {
        showContextMenu(m_edits[index], static_cast<QContextMenuEvent *>(event)->globalPos());
        return true;
    }
    if (event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    const bool movedOnHere = m_movedOnTo == index;
    m_movedOnTo = -1;
    // Pasted text is taken before the octet's validator, which refuses a dotted address.
    if (key->matches(QKeySequence::Paste))
        return pasteAddress(QGuiApplication::clipboard()->text());
    const QLineEdit *edit = m_edits[index];
    switch (key->key()) {
    case Qt::Key_Left:
    case Qt::Key_Backspace:
        if (edit->cursorPosition() == 0 && !edit->hasSelectedText() && index > 0)
            focusOctet(index - 1, true);
        break;
    case Qt::Key_Right:
        if (edit->cursorPosition() == edit->text().size() && index < 3)
            focusOctet(index + 1, false);
        break;
    case Qt::Key_Period:
    case Qt::Key_Comma:
        // The dot that ends an octet the edit has already left moves no further.
        if (index < 3 && !movedOnHere)
            focusOctet(index + 1, false);
        break;
    default:
        break;
    }
    return false;
}

// The octet's own menu, whose Paste goes through pasteAddress as Ctrl+V does.
void IpAddressEdit::showContextMenu(QLineEdit *edit, const QPoint &globalPos)
{
    QPointer<QMenu> menu = edit->createStandardContextMenu();
    // The entry is known by the shortcut its text ends with, whatever language the text is in.
    const QString shortcut = QLatin1Char('\t') + QKeySequence(QKeySequence::Paste).toString(QKeySequence::NativeText);
    for (QAction *action : menu->actions()) {
        if (action->text().endsWith(shortcut)) {
            disconnect(action, &QAction::triggered, edit, nullptr);
            connect(action, &QAction::triggered, edit, [this, edit] {
                if (!pasteAddress(QGuiApplication::clipboard()->text()))
                    edit->paste();
            });
        }
    }
    menu->exec(globalPos);
    delete menu.data();
}

QSize IpAddressEdit::sizeHint() const
{
    return QSize(120, m_edits[0]->sizeHint().height());
}

void IpAddressEdit::showEvent(QShowEvent *event)
{
    QFrame::showEvent(event);
    for (QLineEdit *edit : m_edits)
        edit->deselect();
}

int IpAddressEdit::indexOf(QObject *edit) const
{
    for (int i = 0; i < 4; ++i) {
        if (m_edits[i] == edit)
            return i;
    }
    return -1;
}

void IpAddressEdit::focusOctet(int index, bool atEnd)
{
    QLineEdit *edit = m_edits[index];
    edit->setFocus(Qt::OtherFocusReason);
    const int size = edit->text().size();
    if (atEnd)
        edit->setCursorPosition(size);
    else
        // Going on, the octet's text is selected with the cursor before it, so typing replaces it.
        edit->setSelection(size, -size);
}

#include "ui/ipaddressedit.h"

#include "ui/widgethelpers.h"

#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QLineEdit>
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
        connect(edit, &QLineEdit::textChanged, this, &IpAddressEdit::editTextChanged);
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
    if ((text.size() == 3 || text == QLatin1String("0")) && index < 3)
        focusOctet(index + 1, false);
    updateAddress();
}

bool IpAddressEdit::eventFilter(QObject *watched, QEvent *event)
{
    const int index = indexOf(watched);
    if (index < 0 || event->type() != QEvent::KeyPress)
        return false;
    const auto *key = static_cast<QKeyEvent *>(event);
    const QLineEdit *edit = m_edits[index];
    switch (key->key()) {
    case Qt::Key_Left:
    case Qt::Key_Backspace:
        if (edit->cursorPosition() == 0 && index > 0)
            focusOctet(index - 1, true);
        break;
    case Qt::Key_Right:
        if (edit->cursorPosition() == edit->text().size() && index < 3)
            focusOctet(index + 1, false);
        break;
    case Qt::Key_Period:
    case Qt::Key_Comma:
        if (index < 3)
            focusOctet(index + 1, false);
        break;
    default:
        break;
    }
    return false;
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
    edit->setCursorPosition(atEnd ? edit->text().size() : 0);
}

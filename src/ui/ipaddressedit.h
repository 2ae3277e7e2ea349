#pragma once

// A compact IPv4 address field: four one-octet edits separated by dots that keep the address as a
// 32-bit number (first octet most significant) and move the cursor between the octets as the
// operator types.

#include <QFrame>

#include <cstdint>

class QLineEdit;

class IpAddressEdit : public QFrame
{
    Q_OBJECT
public:
    explicit IpAddressEdit(QWidget *parent = nullptr);
    IpAddressEdit(uint32_t address, QWidget *parent = nullptr);

    bool eventFilter(QObject *watched, QEvent *event) override;
    QSize sizeHint() const override;

    QString text() const;
    // Takes a dotted address of four octets from 0 to 255; any other text (a host name, "any",
    // an octet above 255) changes nothing. Returns whether the text was taken.
    bool setText(const QString &text);
    void setAddress(uint32_t address);
    uint32_t address() const { return m_address; }
    void updateAddress();

    QLineEdit *octetEdit(int index) const { return m_edits[index]; }
    // Pasted text: a dotted address fills all four octets (anything else with a dot changes
    // nothing); true when the text was taken here, false when it goes to the octet as typed.
    bool pasteAddress(const QString &text);

signals:
    void changed(uint32_t ip4);

public slots:
    // The operator's typing in an octet: a full octet, or "0", moves on to the next one.
    void editTextChanged(const QString &text);

protected:
    void showEvent(QShowEvent *event) override;

private:
    int indexOf(QObject *edit) const;
    void showContextMenu(QLineEdit *edit, const QPoint &globalPos);
    void focusOctet(int index, bool atEnd);

    QLineEdit *m_edits[4] = {};
    uint32_t m_address = 0;
    // The octet the edit has just moved on to by itself after a full octet; -1 after any other key.
    int m_movedOnTo = -1;
};

#pragma once

// The category of the Modbus protocol: the transactions of the Modbus engine in readable form,
// each request with its address range and values, each accepted reply and each exception reply.
// "<--" and "<<" mark requests, "-->" and ">>" what the device answered.

#include "log/logentity.h"

#include <QtGlobal>

class ModbusLogEntity : public LogEntity
{
public:
    enum Kind { Enable = 1 };

    static constexpr int initialMask = Enable;

    explicit ModbusLogEntity(Log *owner);

    void applyMask(const sets::Log &settings) override;
    void saveMask(sets::Log &settings) const override;

    int kindCount() const override;
    QString kindIcon(int kindFlag) const override;
    QString kindText(int kindFlag) const override;

    // Text of a Modbus exception code; "uncknown" for codes outside 1 to 8.
    static QString exceptionText(int code);

    // name is the device whose transaction it is; addresses are written in decimal after "$".
    void readBitsRequested(const QString &name, bool coils, quint16 address, quint16 count) const;
    void readRegistersRequested(const QString &name, bool holding, quint16 address, quint16 count) const;
    // data: (count - 1) / 8 + 1 packed bytes, least significant bit first.
    void writeCoilsRequested(const QString &name, quint16 address, quint16 count, const char *data) const;
    // data: count 16-bit registers in host byte order.
    void writeRegistersRequested(const QString &name, quint16 address, quint16 count, const char *data) const;
    void identifyRequested(const QString &name) const;
    // count bits of packed data.
    void bitsReceived(const QString &name, const char *data, int count) const;
    // count registers in host byte order.
    void registersReceived(const QString &name, const char *data, int count) const;
    void coilsWritten(const QString &name, quint16 address, quint16 count) const;
    void registersWritten(const QString &name, quint16 address, quint16 count) const;
    void identifyReceived(const QString &name, const char *data, int length) const;
    void exception(const QString &name, int code) const;
    // A whole frame that answers no pending request of the device (another transaction, another
    // unit, a late reply), dropped: its bytes in hex.
    void replyDropped(const QString &name, const char *data, int length) const;
    // "%1 >> stale reply dropped: %2 [%3]": bytes that came before the pending request left (a
    // line holds it for its silence), so they answer an earlier one. One line for all that came
    // while one sending was held: the first length bytes of them in hex (followed by "..." when
    // there were more), and the count of all.
    void staleReplyDropped(const QString &name, const char *data, int length, int total) const;
    // "%1 << request not sent: %2": a sending that the line held for its silence was withdrawn
    // before it left, and why.
    void requestNotSent(const QString &name, const QString &reason) const;
    // A queued write that was never sent, because the device lost its slave before its turn.
    void writeDropped(const QString &name, const QString &tag) const;
};

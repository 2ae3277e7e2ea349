#pragma once

// An OPC item that triggers a device command when a client writes it: an interrogation, a read of
// one information object, or a clock synchronisation. Always "uint32" with value 0 and quality
// 192; never active and never polled.

#include "model/tag.h"

class CmdTag : public Tag
{
    Q_OBJECT

public:
    enum Command {
        InterrogateAll = 0,
        // 1 to 16: interrogation of that group
        ReadByAddress = 17,
        TimeSynchronisation = 18,
    };

    explicit CmdTag(QObject *parent = nullptr);
    CmdTag(int command, QObject *parent);
    CmdTag(int command, const QString &name, Node *parent);
    ~CmdTag() override;

    bool fromJson(const QJsonObject &object, Multiplicity *out) override;
    bool knowsJsonKey(const QString &key) const override;
    void jsonKeys(JsonKeys &keys) const override;
    Node *clone(Node *into) const override;
    void setActive(bool active) override;
    bool isCommand() const override { return true; }
    void writeValue(const VARIANT &value) override;

    int command() const { return m_command; }
    void setCommand(int command) { m_command = command; }

private:
    void resetCommandValue();
    void publishZero();
    void publishActive();

    int m_command = -1;
};

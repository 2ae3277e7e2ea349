#pragma once

// A device interface that records every call its connection makes, in order.

#include "model/deviceinterface.h"

#include <QStringList>

#include <functional>

class FakeOwner : public DeviceInterface
{
public:
    explicit FakeOwner(const QString &name = QStringLiteral("dev1")) : DeviceInterface(nullptr), m_name(name) {}

    QString deviceName() const override { return m_name; }
    void pollStep() override { events << QStringLiteral("poll"); }
    // The protocol side is not exercised by the connection tests.
    int timeout() const override { return 0; }
    void setTimeout(int) override {}
    void writeTag(Tag *, const VARIANT &) override {}
    void executeCommand(int, const VARIANT &) override {}
    void startPolling() override {}
    void stopPolling() override {}
    void poll() override {}
    void testPoll() override {}
    void onReadyRead() override
    {
        events << QStringLiteral("readyRead");
        if (readHook)
            readHook();
    }
    void onNotConnected(bool failed) override
    {
        events << QStringLiteral("notConnected %1").arg(failed);
        if (notConnectedHook)
            notConnectedHook();
    }
    void onConnectionStateChanged(int oldState, int newState) override
    {
        events << QStringLiteral("state %1->%2").arg(oldState).arg(newState);
        if (stateHook)
            stateHook(oldState, newState);
    }

    QStringList take()
    {
        QStringList out = events;
        events.clear();
        return out;
    }

    QStringList events;
    std::function<void()> readHook;
    std::function<void()> notConnectedHook;
    std::function<void(int, int)> stateHook;

private:
    QString m_name;
};

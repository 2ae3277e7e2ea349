/*
 * Stands in for the device that owns a connection, recording each callback the connection makes as
 * one text line in events. The ready-read, not-connected and state-change callbacks then run an
 * optional hook, so a test can act from inside the call. take returns the lines so far and empties
 * the list, so a test can check one step at a time.
 */
#pragma once

// A connection owner that records every call its connection makes, in order.

#include "connections/connectionowner.h"

#include <QStringList>

#include <functional>

class FakeOwner : public ConnectionOwner
{
public:
    explicit FakeOwner(const QString &name = QStringLiteral("dev1"))
        : m_name(name)
    {
    }

    QString deviceName() const override { return m_name; }
    quint16 clientPort() const override { return 0; }
    void triggerPoll() override { events << QStringLiteral("poll"); }
    void onReadyRead() override
    {
        events << QStringLiteral("readyRead");
        if (readHook)
            readHook();
    }
    void onNotConnected(bool failed) override
    {
        // arg on a bool prints 1 or 0, so a failed loss reads "notConnected 1".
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

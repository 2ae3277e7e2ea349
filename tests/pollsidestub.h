#pragma once

// A device interface whose poll side does nothing, for tests that drive only its connection or its
// protocol engine.

#include "model/deviceinterface.h"

template <class Interface>
class PollSideStub : public Interface
{
public:
    using Interface::Interface;

    int timeout() const override { return 0; }
    void setTimeout(int) override {}
    void writeTag(Tag *, const VARIANT &) override {}
    void executeCommand(int, const VARIANT &) override {}
    void startPolling() override {}
    void stopPolling() override {}
    void poll() override {}
    void testPoll() override {}
};

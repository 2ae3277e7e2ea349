#pragma once

// An OPC client inside the process for the demonstration run: COM servers on this platform are
// reached only from within their own process, so the demo's client subscribes from here to every
// item, as an OPC client program would on Windows. Made only when OSTRIVO_DEMO_CLIENT names an
// update rate in milliseconds.

#include <memory>

class OpcDaClient;

class DemoClient
{
public:
    DemoClient();
    ~DemoClient();

    // The update rate that OSTRIVO_DEMO_CLIENT asks for; 0 when no demo client is wanted.
    static int requestedRate();

    // Connects to the running server and subscribes to every enabled tag. False on failure.
    bool connect(int updateRateMs);
    // Releases the client object before the server stops.
    void release();

private:
    std::unique_ptr<OpcDaClient> m_client;
};

/*
 * Holds one in-process OPC client for the demonstration run. connect drops any earlier client,
 * opens a new one to the running server and adds an active group at the requested rate. It then
 * subscribes every root tag that has an item id.
 */
#include "app/democlient.h"

#include "model/appdevices.h"
#include "model/tag.h"
#include "opc/server.h"
#include "platform/opcclient.h"

#include <QByteArray>

DemoClient::DemoClient() = default;

DemoClient::~DemoClient()
{
    release();
}

int DemoClient::requestedRate()
{
    bool ok = false;
    const int rate = qEnvironmentVariableIntValue("OSTRIVO_DEMO_CLIENT", &ok);
    return ok && rate > 0 ? rate : 0;
}

bool DemoClient::connect(int updateRateMs)
{
    release();
    Server *server = Server::instance();
    if (!server || !Server::isRunning())
        return false;
    OpcDaClient *raw = nullptr;
    if (FAILED(OpcDaClient::connect(server->serverInfo()->clsid, L"demo", &raw)) || !raw)
        return false;
    m_client.reset(raw);
    DWORD group = 0;
    // A failed group leaves no half-made client behind.
    if (FAILED(m_client->addGroup(true, DWORD(updateRateMs), &group))) {
        release();
        return false;
    }
    std::vector<std::string> ids;
    for (Tag *tag : appDevices.root().tags()) {
        if (tag && !tag->itemId().isEmpty())
            ids.push_back(tag->itemId().toStdString());
    }
    std::vector<DWORD> items;
    std::vector<HRESULT> errors;
    // A device list without item ids returns false, though the client stays connected.
    return !ids.empty() && SUCCEEDED(m_client->addItems(group, ids, items, errors));
}

void DemoClient::release()
{
    if (m_client) {
        m_client->release();
        m_client.reset();
    }
}

/*
 * Exercises the platform's COM runtime. It checks per-thread initialisation counting and
 * apartment-model conflicts, and the class-object table with its cookies and reference counts. It
 * also checks the server process reference count and the client call scope that
 * CoQueryClientBlanket reads. Tests that depend on a thread's COM or call state run on a new
 * std::thread and join it before checking anything further.
 */
#include "platform/comruntime.h"
#include "testcase.h"

#include <QtTest>

#include <thread>

namespace {

// A minimal IUnknown whose reference count is a plain public field, so the test can watch the
// class table take and drop references. It also answers IID_IClassFactory, which lets
// CoGetClassObject hand it back as a factory.
class Counted : public IUnknown
{
public:
    HRESULT QueryInterface(REFIID riid, void **ppv) override
    {
        if (riid == IID_IUnknown || riid == IID_IClassFactory) {
            *ppv = this;
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }
    ULONG AddRef() override { return ++refs; }
    // Release never deletes, because the object lives on the test's stack; refs starts at 1 for
    // that owner.
    ULONG Release() override { return --refs; }
    ULONG refs = 1;
};

// The two class ids differ only in their last byte, so a lookup of clsidB checks that ids are
// compared in full.
const CLSID clsidA = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 8}};
const CLSID clsidB = {0x11111111, 0x2222, 0x3333, {1, 2, 3, 4, 5, 6, 7, 9}};

} // namespace

class TestComRuntime : public TestCase
{
    Q_OBJECT
private slots:
    void initialisation()
    {
        // A new thread starts with no COM state, so the counts below begin at zero whatever the
        // test thread has set up.
        std::thread([] {
            QVERIFY(!platform::isComInitialized());
            QCOMPARE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_OK);
            // The same model again is counted and gives S_FALSE, so two CoUninitialize calls are
            // needed: still initialised after the first, uninitialised after the second.
            QCOMPARE(CoInitializeEx(nullptr, COINIT_MULTITHREADED), S_FALSE);
            // A conflicting model is refused and not counted; the two uninitialise calls that
            // follow are enough to clear the state.
            QCOMPARE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), RPC_E_CHANGED_MODE);
            CoUninitialize();
            QVERIFY(platform::isComInitialized());
            CoUninitialize();
            QVERIFY(!platform::isComInitialized());
            // After a full uninitialise the other model is allowed.
            QCOMPARE(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED), S_OK);
            CoUninitialize();
        }).join();
    }

    void classTable()
    {
        Counted object;
        DWORD cookie = 0;
        // Registration takes a reference, so refs goes from 1 to 2. A nonzero cookie is expected
        // because 0 is used below as one that never matches.
        QCOMPARE(CoRegisterClassObject(clsidA, &object, CLSCTX_SERVER, REGCLS_MULTIPLEUSE, &cookie), S_OK);
        QVERIFY(cookie != 0);
        QCOMPARE(object.refs, ULONG(2));
        QCOMPARE(platform::registeredClassObjectCount(), 1);

        void *ppv = nullptr;
        // The lookup goes through Counted::QueryInterface, which adds a reference; the Release
        // that follows brings refs back to 2.
        QCOMPARE(CoGetClassObject(clsidA, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &ppv), S_OK);
        QCOMPARE(ppv, static_cast<void *>(static_cast<IUnknown *>(&object)));
        static_cast<IUnknown *>(ppv)->Release();
        QCOMPARE(CoGetClassObject(clsidA, CLSCTX_LOCAL_SERVER, nullptr, IID_IDispatch, &ppv), E_NOINTERFACE);
        QCOMPARE(CoGetClassObject(clsidB, CLSCTX_LOCAL_SERVER, nullptr, IID_IClassFactory, &ppv), REGDB_E_CLASSNOTREG);
        QVERIFY(!ppv);

        // Revoking drops the registration's reference, 2 to 1. A revoked cookie and cookie 0 are
        // both reported as not registered.
        QCOMPARE(CoRevokeClassObject(cookie), S_OK);
        QCOMPARE(object.refs, ULONG(1));
        QCOMPARE(CoRevokeClassObject(cookie), CO_E_OBJNOTREG);
        QCOMPARE(CoRevokeClassObject(0), CO_E_OBJNOTREG);
        QCOMPARE(platform::registeredClassObjectCount(), 0);
        // A null object is refused, and the cookie, still holding the earlier value, is written
        // back to 0.
        QCOMPARE(CoRegisterClassObject(clsidA, nullptr, CLSCTX_SERVER, REGCLS_MULTIPLEUSE, &cookie), E_INVALIDARG);
        QCOMPARE(cookie, DWORD(0));
    }

    void serverProcessCount()
    {
        // Earlier code may have left references, so the checks are relative to start.
        const ULONG start = platform::serverProcessReferences();
        QCOMPARE(CoAddRefServerProcess(), start + 1);
        QCOMPARE(CoReleaseServerProcess(), start);
        // Drains the count to zero so the next release tests the floor.
        while (platform::serverProcessReferences() > 0)
            CoReleaseServerProcess();
        // Never below zero.
        QCOMPARE(CoReleaseServerProcess(), ULONG(0));
    }

    void clientBlanket_data()
    {
        QTest::addColumn<bool>("inCall");
        QTest::addColumn<QString>("identity");
        QTest::addColumn<int>("result");
        QTest::addColumn<QString>("privs");
        // Outside a call the handle is expected to come back null, since the row's privs is a null
        // QString.
        QTest::newRow("no call") << false << QString() << int(RPC_E_NO_CONTEXT) << QString();
        QTest::newRow("user") << true << "HOST\\user" << int(S_OK) << "HOST\\user";
        QTest::newRow("no identity") << true << QString() << int(S_OK) << QString();
    }

    void clientBlanket()
    {
        QFETCH(bool, inCall);
        QFETCH(QString, identity);
        QFETCH(int, result);
        QFETCH(QString, privs);
        const std::wstring id = identity.toStdWString();
        std::thread([&] {
            std::unique_ptr<platform::ClientCallScope> scope;
            if (inCall)
                scope.reset(new platform::ClientCallScope(identity.isNull() ? nullptr : id.c_str()));
            // A non-null marker, so the comparison proves that the call wrote the handle, even
            // when it writes null.
            RPC_AUTHZ_HANDLE handle = reinterpret_cast<void *>(1);
            QCOMPARE(int(CoQueryClientBlanket(nullptr, nullptr, nullptr, nullptr, nullptr, &handle, nullptr)), result);
            QCOMPARE(handle ? QString::fromWCharArray(static_cast<const wchar_t *>(handle)) : QString(), privs);
        }).join();
        // The scope belongs to the thread that set it.
        RPC_AUTHZ_HANDLE handle = nullptr;
        QCOMPARE(CoQueryClientBlanket(nullptr, nullptr, nullptr, nullptr, nullptr, &handle, nullptr), RPC_E_NO_CONTEXT);
    }
};

QTEST_GUILESS_MAIN(TestComRuntime)
#include "tst_comruntime.moc"

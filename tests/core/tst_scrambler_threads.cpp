#include "core/cryptfile.h"
#include "core/settings.h"
#include "testcase.h"
#include "testsupport.h"

#include <QtTest>

#include <atomic>
#include <thread>
#include <vector>

// The key is built at the first use in the process. Here that first use happens on several
// threads at once, each reading a scrambled file; every one must see the key from the store.
class TestScramblerThreads : public TestCase
{
    Q_OBJECT
private slots:
    void firstUseOnSeveralThreads()
    {
        TestEnvironment env;
        QCoreApplication::setOrganizationName(QStringLiteral("Velmora"));
        QCoreApplication::setApplicationName(QStringLiteral("Ostrivo"));

        QByteArray table(Scrambler::keySize, Qt::Uninitialized);
        for (int i = 0; i < table.size(); ++i)
            table[i] = char(0xa5 ^ (i * 7));
        {
            AppSettings s;
            s.setValue(Scrambler::keySettingName(), QString::fromLatin1(table.toHex()));
        }

        // Scrambled by hand, so the scrambler is not used before the threads start.
        const QByteArray plain = QByteArray("[{\"name\": \"COM1\", \"baudrate\": 9600}]").repeated(5);
        QByteArray stored = plain;
        for (int i = 0; i < stored.size(); ++i)
            stored[i] = char(stored.at(i) ^ ~table.at(i % Scrambler::keySize));
        const QString path = env.path(QStringLiteral("data/sps.bin"));
        {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
            QCOMPARE(f.write(stored), qint64(stored.size()));
        }

        const int threads = 8;
        std::atomic<int> ready{0};
        std::atomic<int> good{0};
        std::vector<std::thread> workers;
        for (int t = 0; t < threads; ++t) {
            workers.emplace_back([&] {
                ++ready;
                while (ready.load() < threads) {
                    // start together, so several threads are first
                }
                CryptFile f(path);
                if (f.open(QIODevice::ReadOnly) && f.readAll() == plain)
                    ++good;
            });
        }
        for (std::thread &w : workers)
            w.join();
        QCOMPARE(good.load(), threads);
    }
};

QTEST_GUILESS_MAIN(TestScramblerThreads)
#include "tst_scrambler_threads.moc"

#pragma once

// The hold of a serial line for the scripted connections of the protocol tests: while holding is
// set, each write is kept (heldBytes) until the test lets it leave (holding cleared) or the engine
// withdraws it, which then never leaves; the reasons given are kept in withdrawn.

#include <QString>
#include <QStringList>

struct HeldLine
{
    // What sendDelay answers: how long a frame written now would wait for a silence of the line.
    int delay = 0;
    // What was sent has not left yet: it waits for the line's silence.
    bool holding = false;
    // The size of the write held while holding is set (0 once withdrawn).
    int heldBytes = 0;
    // How often the held frame was asked to be dropped, and the reasons of those withdrawn.
    int heldDrops = 0;
    QStringList withdrawn;

    void wrote(int len) { heldBytes = holding ? len : 0; }
    int withdraw(const char *reason)
    {
        ++heldDrops;
        if (!holding || heldBytes == 0)
            return 0;
        const int n = heldBytes;
        heldBytes = 0;
        withdrawn << QString::fromLatin1(reason);
        return n;
    }
    bool holdsUnsent() const { return holding && heldBytes > 0; }
};

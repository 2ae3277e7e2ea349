#pragma once

// The base of the log categories: a category formats the events of one part of the program into
// lines of its owning log and decides, by a mask of enabled event kinds, which of them are written.

#include <QString>

#include <atomic>
#include <initializer_list>
#include <utility>

class Log;

namespace sets {
class Log;
}

class LogEntity
{
public:
    LogEntity(Log *owner, int mask);

    LogEntity(const LogEntity &) = delete;
    LogEntity &operator=(const LogEntity &) = delete;

    // Describe the category's event kinds to a user interface: a label and an icon per kind bit.
    virtual int kindCount() const;
    virtual QString kindIcon(int kindFlag) const;
    virtual QString kindText(int kindFlag) const;

    // True when the owner's writer runs and no stop is requested; otherwise the "show-log" switch.
    bool isActive() const;
    // isActive and the kind bit set in the mask: a message of that kind is written.
    bool isEnabled(int kindFlag) const;

    void addLine(const QString &text) const;
    void addDetailLine(const QString &text) const;
    // The owner's recursive line mutex, held around a header line and its detail lines.
    void lock() const;
    void unlock() const;

    // "%1 %2" with label and text.
    void addLabelled(const QString &label, const QString &text) const;
    // "%1 %2" with label and text, as a notice: to the diagnostic output and the log file whatever
    // the log settings (see Log::addNotice). For what the operator must know, such as a damaged
    // file of theirs; not for the events of a running device.
    void addNotice(const QString &label, const QString &text) const;
    // "%1: %2".
    void addColon(const QString &a, const QString &b) const;
    // "%1 %2 %3".
    void addSpaced3(const QString &a, const QString &b, const QString &c) const;
    // "%1: %2 : %3".
    void addColon3(const QString &a, const QString &b, const QString &c) const;

    // The category's switches in the log settings: applying sets or clears exactly the switched
    // bits of the mask and keeps any other bit; saving sets each switch from its bit.
    virtual void applyMask(const sets::Log &settings);
    virtual void saveMask(sets::Log &settings) const;

    // Index of the lowest set bit; -1 for 0.
    static int flagIndex(int flag);

    // Labels of labelled entries.
    static const char *const messageLabel;
    static const char *const warningLabel;
    static const char *const errorLabel;
    static const char *const debugLabel;

    Log *const log;
    // Written by the settings step on the GUI thread, read by messages on any thread.
    std::atomic<int> mask;

protected:
    // Categories are members of the application's log, never deleted through this base.
    ~LogEntity() = default;

    // Sets or clears each (bit, on) pair in the mask, keeping every other bit.
    void setBits(std::initializer_list<std::pair<int, bool>> bits);
    bool hasBit(int bit) const { return (mask.load(std::memory_order_relaxed) & bit) != 0; }

    // A kind's entry of a table of count entries; empty for a flag outside it.
    static QString tableText(const char *context, const char *const *table, int count, int kindFlag,
                             bool translate);
};

// The category of lines that belong to no part in particular; it has no kinds.
class BaseLogEntity : public LogEntity
{
public:
    explicit BaseLogEntity(Log *owner)
        : LogEntity(owner, 0)
    {
    }
};

#pragma once

// The category of the IEC 60870-5-101/104 protocol: application layer, and link or transport layer.

#include "log/logentity.h"

class Iec60870LogEntity : public LogEntity
{
public:
    enum Kind { Application = 1, Link = 2 };

    // Both layers; the settings applied at start-up turn the link layer off by default.
    static constexpr int initialMask = Application | Link;

    explicit Iec60870LogEntity(Log *owner);

    void applyMask(const sets::Log &settings) override;
    void saveMask(sets::Log &settings) const override;

    int kindCount() const override;
    QString kindIcon(int kindFlag) const override;
    QString kindText(int kindFlag) const override;
};

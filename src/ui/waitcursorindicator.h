#pragma once

// The wait cursor with nesting: shown from the first start to the last stop.

class WaitCursorIndicator
{
public:
    explicit WaitCursorIndicator(bool start = false);
    virtual ~WaitCursorIndicator();

    // The process-wide indicator, never deleted.
    static WaitCursorIndicator *instance();

    void start();
    void stop();
    int count() const { return m_count; }

private:
    static void showWait();
    static void restore();

    int m_count = 0;
};

#include "ui/waitcursorindicator.h"

#include <QApplication>
#include <QCursor>

WaitCursorIndicator::WaitCursorIndicator(bool start)
{
    if (start) {
        m_count = 1;
        showWait();
    }
}

WaitCursorIndicator::~WaitCursorIndicator()
{
    if (m_count > 0)
        restore();
}

WaitCursorIndicator *WaitCursorIndicator::instance()
{
    static WaitCursorIndicator *indicator = new WaitCursorIndicator();
    return indicator;
}

void WaitCursorIndicator::start()
{
    if (m_count++ == 0)
        showWait();
}

void WaitCursorIndicator::stop()
{
    if (m_count == 0)
        return;
    if (--m_count == 0)
        restore();
}

// The change shows before the caller's long work starts; clicks queued meanwhile stay queued, so
// they cannot run the waiting action a second time from inside it.
void WaitCursorIndicator::showWait()
{
    QApplication::setOverrideCursor(QCursor(Qt::WaitCursor));
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

void WaitCursorIndicator::restore()
{
    QApplication::restoreOverrideCursor();
    QCoreApplication::processEvents(QEventLoop::ExcludeUserInputEvents);
}

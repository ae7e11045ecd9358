#pragma once

// Helpers for the UI layer's tests: turning the event loop until something happens.

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QThread>

#include <functional>

namespace korvan::ui::testing {

// Processes events until `done` holds or `timeout_ms` passes; answers whether it held.
inline bool run_until(const std::function<bool()>& done, int timeout_ms = 2000) {
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > timeout_ms) {
            return false;
        }
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

} // namespace korvan::ui::testing

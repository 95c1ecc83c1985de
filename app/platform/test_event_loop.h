#pragma once

// Runs the event loop of a test until an asynchronous operation is done.

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <optional>

#include "core/task.h"

namespace app::test {

// Keeps the event loop running until `done()` or the limit; false when the
// limit passed first.
template <typename Done>
bool spinUntil(Done done, int limitMs = 20000) {
  QDeadlineTimer deadline(limitMs);
  while (!done()) {
    if (deadline.hasExpired()) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents, 20);
  }
  return true;
}

// The task's value; aborts the test program when it does not finish.
template <typename T>
T runTask(Task<T> task) {
  std::optional<T> value;
  startTask(std::move(task), [&value](T v) { value = std::move(v); });
  if (!spinUntil([&value] { return value.has_value(); })) {
    ADD_FAILURE() << "the operation did not finish";
    std::abort();
  }
  return std::move(*value);
}

}  // namespace app::test

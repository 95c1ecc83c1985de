#pragma once

// Developer messages that are neither shown nor logged: they go to the
// console (standard error). Tests replace the sink to read them.

#include <QString>

#include <functional>

namespace app {

void consoleLine(const QString& line);

using ConsoleSink = std::function<void(const QString&)>;
// Replaces the sink and answers the previous one; an empty sink restores
// standard error.
ConsoleSink setConsoleSink(ConsoleSink sink);

}  // namespace app

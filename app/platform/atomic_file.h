#pragma once

// File reads and writes that the stores build on: reads are bounded, writes
// replace a file atomically so a crash never leaves half of one.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include <optional>
#include <sys/types.h>

#include "platform/store_result.h"

namespace app {

// The whole file, or nullopt when it does not exist. A file larger than
// `maxBytes` is an error.
StoreResult<std::optional<QByteArray>> readWholeFile(const QString& path, qsizetype maxBytes);

// Writes `data` to a new temporary file beside `path` created with `mode`
// (umask applies), flushes it to disk, renames it over `path` and flushes the
// folder. The folder is created when missing. On failure `path` is unchanged
// and the temporary file is gone.
StoreStatus writeFileAtomically(const QString& path, QByteArrayView data, mode_t mode);

// Renames `path` to `path` + ".unreadable-" + the UTC time (and a counter
// when that name is taken). The new path, or an error.
StoreResult<QString> keepAside(const QString& path);

}  // namespace app

#pragma once

// File helpers for the tests of the stores: they look at and prepare the
// files on disk the way another program (or an earlier run) would.

#include <gtest/gtest.h>

#include <QByteArray>
#include <QFile>
#include <QString>

namespace app::test {

// The file's bytes; empty when it cannot be read.
inline QByteArray readFile(const QString& path) {
  QFile file(path);
  if (!file.open(QIODevice::ReadOnly)) return {};
  return file.readAll();
}

// Replaces the file with `data`; a failure fails the calling test.
inline void writeFile(const QString& path, const QByteArray& data) {
  QFile file(path);
  ASSERT_TRUE(file.open(QIODevice::WriteOnly)) << path.toStdString();
  ASSERT_EQ(file.write(data), data.size()) << path.toStdString();
}

}  // namespace app::test

#pragma once

// Loopback ports for tests.

#include <gtest/gtest.h>

#include <QHostAddress>
#include <QTcpServer>

namespace app::test {

// A loopback port that nothing listens on: bound, then closed again.
inline quint16 closedLoopbackPort() {
  QTcpServer closed;
  if (!closed.listen(QHostAddress::LocalHost, 0)) {
    ADD_FAILURE() << "no loopback port to close: " << closed.errorString().toStdString();
    return 0;
  }
  const quint16 port = closed.serverPort();
  closed.close();
  return port;
}

}  // namespace app::test

/*
 * Wraps QHostInfo's callback-based lookup in a Task. The callback hands the awaiting coroutine
 * either the resolved address list or a Failure carrying the resolver's error text.
 */
#include "platform/host_lookup.h"

#include <QCoreApplication>
#include <QHostInfo>

namespace app {

Task<HostAddresses> lookupHostAddresses(QString name) {
  co_return co_await awaitCallback<HostAddresses>([name](auto deliver) {
    QHostInfo::lookupHost(name, QCoreApplication::instance(), [deliver](const QHostInfo& info) {
      if (info.error() == QHostInfo::NoError) {
        deliver(Success<QList<QHostAddress>>{info.addresses()});
      } else {
        deliver(Failure{Exception(info.errorString())});
      }
    });
  });
}

}  // namespace app

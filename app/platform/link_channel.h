#pragma once

// The local channel that hands deep links to the running program. Only the
// holder of the instance lock (program_instance.h) listens on it, at a
// socket in a folder that is this user's alone: the runtime folder
// (XDG_RUNTIME_DIR) when it is private, else a 0700 folder of the user's own
// in the temporary folder, else, when another user took that name first,
// the folder "run" in the data folder. The listener looks every few seconds
// whether its socket is still there and its own (a cleaner of the temporary
// folder may delete it, or its folder), and listens again where it can.
//
// On the channel a sender writes one link text of at most kMaxLinkBytes
// bytes, ended by a newline, and the listener answers one newline once it
// has taken the line. Only texts of the xxkelvra scheme are passed on as
// links; the one other line taken is kShowRequest, a start without a link
// asking the running program to bring its window to the front. The peer's
// user is checked on both ends.

#include <QDeadlineTimer>
#include <QObject>
#include <QString>

#include <chrono>
#include <functional>
#include <optional>

#include <sys/types.h>

#include "core/result.h"
#include "platform/file_descriptor.h"

class QLocalSocket;
class QSocketNotifier;
class QTimer;

namespace app {

// The private folder of this user's link channel, whose socket is
// `socketName`: a folder whose path with the socket's is too long for a
// socket address, or holds a line break, is passed over as well.
struct RuntimeFolder {
  QString path;     // empty when no private folder could be had
  QString problem;  // why the folders before it were passed over, or why there is none
};
// Where that folder may be, in the order tried, as one start found them.
struct RuntimePlaces {
  QString runtime;    // XDG_RUNTIME_DIR; empty when unset
  QString temporary;  // the temporary folder, for "kelvravpn-<uid>" in it
  QString data;       // the data folder, for "run" in it; empty: appDataFolder() when needed
  static RuntimePlaces ofThisProcess();
};
RuntimeFolder privateRuntimeFolder(const QString& socketName, const RuntimePlaces& places);
RuntimeFolder privateRuntimeFolder(const QString& socketName);

// Whether the process at the other end of a connected local socket runs as
// this process's user.
bool peerIsSameUser(int socketDescriptor);

struct LinkChannelLimits {
  std::chrono::milliseconds connectionDeadline{2000};  // a connection's whole life
  int maxOpenConnections = 8;                          // further ones wait in the backlog
  std::chrono::milliseconds retryDelay{200};           // after a failed accept or listen
  // How long a later start waits for an instance that is starting (has not
  // named or opened its channel yet) or ending (has closed it), longer than
  // an ending instance's disconnect takes.
  std::chrono::milliseconds handOverWait{15000};
  // How often the listener looks whether its socket is still at its path
  // and its own: one lstat, nothing a running program would notice.
  std::chrono::milliseconds socketCheck{2000};
};

class LinkChannel : public QObject {
  Q_OBJECT

 public:
  static constexpr qsizetype kMaxLinkBytes = 16 * 1024;
  static inline const QString kSocketName = QStringLiteral("kelvravpn-links");
  // Not a link of the scheme, so never taken for one.
  static inline const QString kShowRequest = QStringLiteral("show");

  using Limits = LinkChannelLimits;

  explicit LinkChannel(QString socketPath, Limits limits = Limits{}, QObject* parent = nullptr);
  ~LinkChannel() override;

  // Listens at the socket path, replacing whatever is there: only the holder
  // of the instance lock listens. After a failure here or later, listening
  // starts again on its own after Limits::retryDelay; false with the reason
  // in `error` when this first attempt failed. Once the socket is found gone
  // from its path, or something else there, the channel listens again (and
  // logs why).
  bool listen(QString* error = nullptr);
  // Where to listen once the socket was lost, asked before each attempt
  // until one succeeds: a path (the same one or another), or empty while
  // there is no place (asked again later). Without one, the channel listens
  // at its path again.
  using Relocation = std::function<QString()>;
  void setRelocation(Relocation relocate) { _relocate = std::move(relocate); }
  bool isListening() const { return _listener.get() >= 0; }
  int openConnections() const { return _openConnections; }
  const QString& socketPath() const { return _path; }

  // Hands `link` to the instance listening at `socketPath`, once its
  // listener has been found to run as this user; the failure says why the
  // link was not taken within `timeout`.
  static VoidResult send(const QString& link, const QString& socketPath,
                         std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));
  // Asks the instance listening at `socketPath` to bring its window to the
  // front, as send() hands a link.
  static VoidResult requestShow(const QString& socketPath,
                                std::chrono::milliseconds timeout = std::chrono::milliseconds(2000));

  // One attempt at handing a line over within `deadline`; `waited` is the
  // whole time given, for the messages. `retry` tells that the line did not
  // reach a listener and nothing of it was taken (nothing listens yet, or the
  // listener closed before it read the line), so a later attempt may succeed.
  struct Delivery {
    VoidResult result;
    bool retry = false;
  };
  static Delivery deliver(const QString& link, const QString& socketPath, const QDeadlineTimer& deadline,
                          std::chrono::milliseconds waited);
  static Delivery deliverShowRequest(const QString& socketPath, const QDeadlineTimer& deadline,
                                     std::chrono::milliseconds waited);

 signals:
  void linkReceived(const QString& link);
  void showRequested();

 private:
  void acceptPending();
  void serve(int descriptor);
  void readFrom(QLocalSocket* socket);
  void closeListener();
  void retryLater();
  void checkSocket();
  bool socketIsOurs() const;

  // The socket file this channel bound, told apart from whatever may take
  // its name later.
  struct BoundSocket {
    dev_t device;
    ino_t inode;
  };

  QString _path;
  Limits _limits;
  FileDescriptor _listener;
  std::optional<BoundSocket> _bound;
  QSocketNotifier* _notifier = nullptr;
  QTimer* _retry = nullptr;
  QTimer* _watch = nullptr;
  Relocation _relocate;
  // Where the socket was lost from, until the channel listens again; each
  // attempt meanwhile asks _relocate first.
  std::optional<QString> _lostFrom;
  int _openConnections = 0;
  int _failedListens = 0;
};

}  // namespace app

#pragma once

// The lock that decides which start of the program runs: the data folder's,
// an exclusive lock on the folder itself and on the file "kelvravpn.lock" in
// it, so one instance runs per data folder whatever the environment of each
// start and whatever lies at that name (a link, a folder, a file that cannot
// be made on a full disk). Its holder listens on the link channel
// (link_channel.h) and writes the socket's path into the lock file, and
// every later start on the same data folder hands its link to the socket
// named there (or says why it cannot) and ends, so two instances never work
// on the same files. A later start that finds the holder starting (nothing
// named yet, or not listening yet) or ending ("ending" in the lock file)
// waits for it a while. When the holder's channel listens again at another
// place, the lock file names the new one.

#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

#include "platform/file_descriptor.h"
#include "platform/link_channel.h"

namespace app {

// What a start of the program does about the other instances of its user.
struct StartDecision {
  enum class Kind {
    run,             // this start is the instance (message: what it runs without, if anything)
    handedOver,      // the running instance took the link; this start ends
    alreadyRunning,  // another instance runs and there is no link; it was asked to show its window; this start ends
    refused,         // another instance runs and the link did not reach it; this start ends
  };
  Kind kind;
  QString message;    // why this start ends
  QStringList notes;  // what is worth a log line either way
};

// The instance lock and, while this start is the instance, the channel.
class ProgramInstance {
 public:
  static inline const QString kLockName = QStringLiteral("kelvravpn.lock");

  // The lock in `dataFolder` (appDataFolder() when empty); while this start
  // is the instance, the channel in `channelFolder` (privateRuntimeFolder()
  // when empty).
  explicit ProgramInstance(QString dataFolder = QString(), QString channelFolder = QString(),
                           LinkChannel::Limits limits = LinkChannel::Limits{});
  ~ProgramInstance();

  // The name of the channel's socket of the instance on `dataFolder`,
  // "kelvravpn-links-<device>-<inode>" of the folder; empty when there is
  // no such folder.
  static QString socketNameFor(const QString& dataFolder);

  StartDecision start(const QString& launchLink);
  // Closes the channel and tells later starts that this instance is ending,
  // so they wait for the lock, which stays held until this object goes.
  void end();
  // The channel while this start is the instance, else null.
  LinkChannel* channel() const { return _channel.get(); }

 private:
  void becomeTheInstance(FileDescriptor folderLock, FileDescriptor lock, bool writable, StartDecision& decision);
  QString placeChannelAgain(const QString& socketName);

  QString _dataFolder;
  QString _channelFolder;
  // Where the channel's folder was looked for, kept for a lost socket's new
  // place; none when the folder was given.
  std::optional<RuntimePlaces> _places;
  QString _published;  // the socket path the lock file names
  LinkChannel::Limits _limits;
  FileDescriptor _folderLock;
  FileDescriptor _lock;
  bool _lockWritable = false;
  std::unique_ptr<LinkChannel> _channel;
};

}  // namespace app

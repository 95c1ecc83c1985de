#pragma once

// Where a symbolic link at a stored file's name leads (a dotfile manager's
// link of the user's own), followed hop by hop. A link that lies in a
// folder another user can write, or that belongs to another user, is that
// user's to turn: followed, it would let them point the program's reads and
// writes at any file of this user. So a chain is followed only while every
// hop (each link, and the entry at its end) is this user's or root's and
// lies in a folder no other user can write, and the folder that holds the
// end stays open, so nothing renamed on the way later moves it.

#include <QByteArray>
#include <QString>

#include <sys/stat.h>

#include "platform/file_descriptor.h"

namespace app {

// Whether the entry `entry` in the folder `folder` may be relied on: both
// this user's or root's, and the folder writable by its owner alone, or
// sticky (as /tmp is), where only an entry's owner may rename it. An empty
// text when it may; else why not.
QString untrustedHopProblem(const struct stat& folder, const struct stat& entry);

struct LinkChainEnd {
  enum class Kind {
    found,    // the entry `name` of `folder`, the end of the chain (no link)
    missing,  // no entry `name` in `folder`, a folder that is there
    nowhere,  // a folder on the way is not there or cannot be looked at now (a disk not mounted)
    refused,  // a hop another user could change: nothing is read or written through it
  };
  Kind kind = Kind::nowhere;
  FileDescriptor folder;  // found and missing: the folder that holds the end (O_PATH)
  QByteArray name;        // found and missing: the end's name in it
  QString path;           // found and missing: where the end is, for messages
  QString problem;        // nowhere and refused: why, naming the hop
};

// Follows the chain that starts at the entry `path` (absolute; the folder
// that holds it is taken as it is): at most 40 links, as the system does.
LinkChainEnd followLinkChain(const QString& path);

}  // namespace app

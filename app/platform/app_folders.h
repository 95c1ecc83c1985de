#pragma once

// The per-user folders the program keeps its files in. Tests redirect them
// with QStandardPaths::setTestModeEnabled or give the stores a folder of
// their own.

#include <QString>
#include <QStringList>

namespace app {

// The base data folder, then the organization name and then the application
// name of QCoreApplication, each cleaned by cleanFolderName; an empty
// organization name leaves out that level, an empty application name is
// replaced by the program's file name without its extension. Empty when it
// cannot be made.
//
// The folder is the user's alone: missing folders on the way are created
// with mode 0700, and the first call of a run makes sure of the rest. The
// modes of folders that exist above the program's own levels stay as they
// are. Each of the program's own levels must be a folder of this user (a
// symbolic link of the user's own is followed, and never set aside) and is
// set to 0700; what
// another user put in its place is set aside as "<name>.foreign-<UTC time>"
// (or ".unusable-" for the user's own non-folder) and replaced by a new
// folder. What is root's stays where it is, and so does, in a run as root,
// what is anybody's; then there is no data folder. Then mendDataFolder.
// What it changed is logged. Empty, with nothing touched, while
// dataFolderRefusal has a reason.
QString appDataFolder();

// Why this run must leave the data folder alone, in one line; empty when it
// may use it. Run as root, the folder the program's levels are (or would be)
// made in and every level that exists must be root's; run as a user, that
// folder must be the user's or root's (and, when levels are still to be
// made, one the user may write in), and no level root's. A level that is
// this user's own link counts as the folder it leads to, which must be this
// user's; one that leads nowhere is refused as well. So a run as root with
// another user's home (sudo -E), and a user's run on a folder root made,
// leave the folder to its owner instead of setting it aside. Looks only.
QString dataFolderRefusal();

// Makes the entries of `folder`, a folder of this user, private again:
//   - an entry of another user (root's count as the user's) is set aside as
//     "<name>.foreign-<UTC time>" without being opened or followed: while the
//     folder was open to others, anyone may have planted files or links there;
//   - the user's own regular files that others may read or write become
//     owner-only;
//   - temporary files of writers that were killed are deleted
//     (removeStaleTemporaryFiles).
// The folder itself becomes 0700 first. One line per change, for the log.
QStringList mendDataFolder(const QString& folder);

// Renames the entry `name` of the folder `dirFd` (at `folder`) to
// "<name>.<tag>-<UTC time>" (and a counter when that is taken), never
// replacing anything; one line in `changes` either way. Whether it moved.
bool setEntryAside(int dirFd, const QString& folder, const QString& name, const char* tag, QStringList& changes);

// The user's Documents folder (log file and log exports).
QString documentsFolder();

// A folder name made safe: each of < > : " / \ | ? * becomes '_', trailing
// white space and full stops are removed, and the result is cut to 255
// characters.
QString cleanFolderName(const QString& name);

}  // namespace app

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
// base's own folders below the home folder are made unwritable for others
// (they could otherwise swap the levels below); each of the program's own
// levels must be a folder of this user (a symbolic link of the user's own is
// followed) and is set to 0700, and anything else in its place is set aside
// as "<name>.foreign-<UTC time>" (or ".unusable-" for the user's own
// non-folder) and replaced by a new folder; then mendDataFolder. What it
// changed is logged.
QString appDataFolder();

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

// The user's Documents folder (log file and log exports).
QString documentsFolder();

// A folder name made safe: each of < > : " / \ | ? * becomes '_', trailing
// white space and full stops are removed, and the result is cut to 255
// characters.
QString cleanFolderName(const QString& name);

}  // namespace app

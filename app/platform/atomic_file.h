#pragma once

// File reads and writes that the stores build on: reads are bounded, writes
// replace a file atomically so a crash never leaves half of one, and what the
// program keeps for the user is the user's alone (folders 0700, files 0600,
// whatever the umask).

#include <QByteArray>
#include <QByteArrayView>
#include <QFile>
#include <QString>
#include <QStringView>

#include <memory>
#include <optional>
#include <sys/types.h>

#include "platform/store_result.h"

namespace app {

// Whose files a read accepts. A private file must be a regular file (not a
// symbolic link) of this user, or of the administrator, who may place one
// for the user; a file another user could have planted is refused.
enum class FileOwner { anyone, thisUser };

// Whether files of `owner` count as this user's own: the user's, or root's.
bool isTrustedOwner(uid_t owner);

// The whole file, or nullopt when it does not exist. A file larger than
// `maxBytes` is an error, and so is something else than a regular file in
// its place and, for FileOwner::thisUser, a file that is not this user's
// (see FileOwner); such a file that others may read is made owner-only. For
// FileOwner::thisUser a symbolic link is followed only when this user (or
// root) made it, which says where the user keeps the file, and only while
// every hop of its chain is this user's or root's in a folder no other user
// can write (followLinkChain); a chain that fails that is refused as
// another user's link is. A file that is there but cannot be opened or read
// now (a mode, too many open files, an I/O error, such a link into a folder
// that is not there) is an error marked StoreError::unavailable; such a
// link to no file in a folder that is there is a missing file. Never waits
// for a FIFO.
StoreResult<std::optional<QByteArray>> readWholeFile(const QString& path, qsizetype maxBytes,
                                                     FileOwner owner = FileOwner::anyone);

// Writes `data` to a new temporary file beside `path` with exactly `mode`
// (the umask does not widen or narrow it), flushes it to disk, renames it
// over `path` and flushes the folder. Missing folders are created with mode
// 0700. On failure `path` is unchanged and the temporary file is gone. When
// `path` is a symbolic link this user (or root) made, the file it leads to
// is written so (made in the folder it names), and the link stays; such a
// link into a folder that is not there is not replaced (an error marked
// StoreError::unavailable), and one whose chain another user could turn
// (see readWholeFile) is neither replaced nor written through (an error).
//
// The temporary file is "<path>.tmp-<pid>-<random>", so that a file left by
// a writer that was killed can be told from one being written.
StoreStatus writeFileAtomically(const QString& path, QByteArrayView data, mode_t mode);

// Creates `folder` and every missing folder above it with mode 0700; the
// folders that exist are left as they are.
bool makePrivateFolders(const QString& folder);

// Flushes a folder's entries to disk: a rename or a new link in it lasts
// only from then on. Best effort; a folder that cannot be opened is skipped.
void syncFolder(const QString& folder);

// Renames `path` to `path` + ".unreadable-" + the UTC time (and a counter
// when that name is taken). The new path, or an error.
StoreResult<QString> keepAside(const QString& path);

// Writes `data` beside `path` as a new file `path` + "." + `label` + "-" +
// the UTC time (and a counter when that name is taken), mode 0600, flushed;
// never replaces a file. The new path, or an error.
StoreResult<QString> keepCopy(const QString& path, QStringView label, QByteArrayView data);

// Whether `name` is a temporary file that a killed writer of the data folder
// left behind: "preferences.json.tmp-<pid>-<random>" or
// "secure_store.dat.tmp-<pid>-<random>" of writeFileAtomically, or
// "secure_store.key.new-<pid>" of the key file's creation, whose process
// <pid> is not running. Nothing else is, whatever it is called: a user's
// "notes.tmp-backup" stays.
bool isStaleTemporaryName(QStringView name);
// Deletes the regular files in `folder` that isStaleTemporaryName names.
void removeStaleTemporaryFiles(const QString& folder);

// Opens `path` for appending, creating it with mode 0600; a file that others
// may read is made owner-only. Null when it cannot be opened, or when it is a
// symbolic link or not a regular file of this user.
std::unique_ptr<QFile> openPrivateAppendFile(const QString& path);

}  // namespace app

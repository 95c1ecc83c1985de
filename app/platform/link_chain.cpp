#include "platform/link_chain.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cerrno>
#include <climits>
#include <cstring>
#include <deque>

#include <fcntl.h>
#include <unistd.h>

#include "platform/atomic_file.h"

namespace app {

namespace {

// As the system follows links: more than this many on one way is a loop.
constexpr int kMaxLinks = 40;

QString errnoText(int error) { return QString::fromLocal8Bit(std::strerror(error)); }

std::deque<QByteArray> componentsOf(const QByteArray& path) {
  std::deque<QByteArray> components;
  for (const QByteArray& part : path.split('/')) {
    if (!part.isEmpty() && part != ".") components.push_back(part);
  }
  return components;
}

}  // namespace

QString untrustedHopProblem(const struct stat& folder, const struct stat& entry) {
  if (!isTrustedOwner(entry.st_uid)) return QStringLiteral("it belongs to user %1").arg(entry.st_uid);
  if (!isTrustedOwner(folder.st_uid)) return QStringLiteral("its folder belongs to user %1").arg(folder.st_uid);
  if ((folder.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (folder.st_mode & S_ISVTX) == 0) {
    return QStringLiteral("its folder is open to other users (mode %1)")
        .arg(folder.st_mode & 07777, 4, 8, QLatin1Char('0'));
  }
  return {};
}

LinkChainEnd followLinkChain(const QString& path) {
  LinkChainEnd end;
  const auto stop = [&end](LinkChainEnd::Kind kind, const QString& problem) {
    end.kind = kind;
    end.problem = problem;
    end.folder.close();
    return std::move(end);
  };
  // What the call before could not do at `at` (errno read at once) leads
  // nowhere now.
  const auto lost = [&stop](const QString& at, int cause = errno) {
    return stop(LinkChainEnd::Kind::nowhere, at + QStringLiteral(": ") + errnoText(cause));
  };
  const QFileInfo start(path);
  if (start.fileName().isEmpty()) return stop(LinkChainEnd::Kind::nowhere, path + QStringLiteral(": no file name"));
  QString where = start.absolutePath();  // the folder being looked in, for the messages
  FileDescriptor folder(::open(QFile::encodeName(where).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (folder.get() < 0) return lost(where);
  std::deque<QByteArray> pending{QFile::encodeName(start.fileName())};
  int links = 0;
  QByteArray name;
  while (!pending.empty()) {
    name = std::move(pending.front());
    pending.pop_front();
    const bool last = pending.empty();
    if (name == "..") {
      FileDescriptor up(::openat(folder.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      if (up.get() < 0) {
        const int cause = errno;
        return lost(where + QStringLiteral("/.."), cause);
      }
      folder = std::move(up);
      where = QFileInfo(where).path();
      if (last) return lost(where, EISDIR);
      continue;
    }
    const QString hop = (where == u"/" ? where : where + u'/') + QFile::decodeName(name);
    struct stat entry {};
    if (::fstatat(folder.get(), name.constData(), &entry, AT_SYMLINK_NOFOLLOW) != 0) {
      const int cause = errno;
      if (cause == ENOENT && last) break;  // a file still to be made in a folder that is there
      return lost(hop, cause);
    }
    struct stat holder {};
    if (::fstat(folder.get(), &holder) != 0) return lost(where);
    // Folders on the way need no such look: the end's folder stays open,
    // and one that another user swaps meanwhile leads to a hop of theirs.
    if (S_ISLNK(entry.st_mode) || last) {
      if (const QString problem = untrustedHopProblem(holder, entry); !problem.isEmpty()) {
        return stop(LinkChainEnd::Kind::refused, QStringLiteral("not followed to %1: %2").arg(hop, problem));
      }
    }
    if (S_ISLNK(entry.st_mode)) {
      if (++links > kMaxLinks) return lost(hop, ELOOP);
      QByteArray target(PATH_MAX, '\0');
      const ssize_t length = ::readlinkat(folder.get(), name.constData(), target.data(), target.size());
      if (length < 0) return lost(hop);
      target.truncate(length);
      if (target.isEmpty()) return lost(hop, ENOENT);
      if (target.startsWith('/')) {
        FileDescriptor root(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
        if (root.get() < 0) return lost(QStringLiteral("/"));
        folder = std::move(root);
        where = QStringLiteral("/");
      }
      std::deque<QByteArray> leads = componentsOf(target);
      // A link to a folder ("dir/" or "/") leads to no file.
      if (leads.empty() || target.endsWith('/')) return lost(hop, EISDIR);
      pending.insert(pending.begin(), leads.begin(), leads.end());
      continue;
    }
    if (last) {
      end.kind = LinkChainEnd::Kind::found;
      end.folder = std::move(folder);
      end.name = name;
      end.path = hop;
      return end;
    }
    FileDescriptor next(::openat(folder.get(), name.constData(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (next.get() < 0) return lost(hop);
    folder = std::move(next);
    where = hop;
  }
  // The end is missing; the folder it would be made in must be one no
  // other user can write either.
  struct stat holder {};
  if (::fstat(folder.get(), &holder) != 0) return lost(where);
  struct stat wouldBe = holder;  // the file this user would make there
  wouldBe.st_uid = ::geteuid();
  if (const QString problem = untrustedHopProblem(holder, wouldBe); !problem.isEmpty()) {
    return stop(LinkChainEnd::Kind::refused, QStringLiteral("not followed into %1: %2").arg(where, problem));
  }
  end.kind = LinkChainEnd::Kind::missing;
  end.folder = std::move(folder);
  end.name = name;
  end.path = (where == u"/" ? where : where + u'/') + QFile::decodeName(name);
  return end;
}

}  // namespace app

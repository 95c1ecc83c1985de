/*
 * Seals and opens bytes with AES-256-GCM under a per-user key kept in one file. Every protect and
 * unprotect call loads the key anew through loadKey into a Key that wipes itself on leaving scope.
 * protect may create the key (createKey writes a temporary file and links it into place), while
 * unprotect only reads an existing one. readKey accepts only this user's regular file of exactly
 * kKeyBytes, and read failures other than ENOENT come back marked unavailable, so callers can tell
 * "key gone" from "key unreadable now".
 */
#include "platform/data_protector.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/atomic_file.h"
#include "platform/file_descriptor.h"

namespace app {

namespace {

// These four bytes head every sealed buffer and are also fed to the cipher as additional
// authenticated data, so altering them makes the tag check fail.
constexpr char kMagic[] = {'V', 'K', 'P', '1'};
constexpr int kMagicBytes = sizeof kMagic;

// Key bytes wiped when they go out of scope.
struct Key {
  std::array<unsigned char, UserKeyProtector::kKeyBytes> bytes{};
  ~Key() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct CipherContextFree {
  void operator()(EVP_CIPHER_CTX* context) const { EVP_CIPHER_CTX_free(context); }
};
using CipherContext = std::unique_ptr<EVP_CIPHER_CTX, CipherContextFree>;

// Takes the earliest queued OpenSSL error and clears the rest, so a later call never reports a
// stale one; an empty queue gives "no detail".
StoreError sslError(const char* what) {
  const unsigned long code = ERR_get_error();
  ERR_clear_error();
  char text[256] = "no detail";
  if (code != 0) ERR_error_string_n(code, text, sizeof text);
  return StoreError{QStringLiteral("%1: %2").arg(QLatin1StringView(what), QLatin1StringView(text))};
}

// Only a key file that is not there is known to be lost; any other failure
// to read it may pass (a mode taken away for a while, too many open files,
// an I/O error).
StoreError keyFileError(const char* what, const QString& path, int error) {
  return StoreError{QStringLiteral("%1 %2: %3")
                        .arg(QLatin1StringView(what), path, QString::fromLocal8Bit(std::strerror(error))),
                    error != ENOENT};
}


// unprotect uses ExistingOnly so that opening data never makes a new key; protect uses
// CreateWhenMissing.
enum class LoadMode { ExistingOnly, CreateWhenMissing };

StoreStatus readKey(const QString& path, Key& key) {
  // O_NONBLOCK: a FIFO in the key's place must not hold the open until some
  // writer comes.
  FileDescriptor fd(::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
  if (fd.get() < 0) return keyFileError("cannot open the key file", path, errno);
  struct stat info {};
  if (::fstat(fd.get(), &info) != 0) return keyFileError("cannot inspect the key file", path, errno);
  // The true flag marks a wrong owner or file type as unavailable rather than as a lost key.
  if (!S_ISREG(info.st_mode) || info.st_uid != ::geteuid()) {
    return StoreError{QStringLiteral("the key file %1 is not a file of this user").arg(path), true};
  }
  // Someone widened the mode: take it back to owner-only rather than refuse
  // the secrets the key protects.
  if ((info.st_mode & 077) != 0) ::fchmod(fd.get(), 0600);
  // The loop below reads exactly 32 bytes, so without this check a 33-byte file would silently
  // give its first 32.
  if (info.st_size != UserKeyProtector::kKeyBytes) {
    return StoreError{QStringLiteral("the key file %1 has the wrong size").arg(path), true};
  }
  std::size_t got = 0;
  while (got < key.bytes.size()) {
    const ssize_t n = ::read(fd.get(), key.bytes.data() + got, key.bytes.size() - got);
    if (n < 0 && errno == EINTR) continue;
    // A read of 0 means the file ended early (it shrank after fstat) and is reported as EIO, which
    // keyFileError marks unavailable.
    if (n <= 0) return keyFileError("cannot read the key file", path, n < 0 ? errno : EIO);
    got += static_cast<std::size_t>(n);
  }
  return Done{};
}

StoreStatus createKey(const QString& path, Key& key) {
  if (!makePrivateFolders(QFileInfo(path).absolutePath())) {
    return StoreError{QStringLiteral("cannot create the folder of %1").arg(path)};
  }
  if (RAND_bytes(key.bytes.data(), static_cast<int>(key.bytes.size())) != 1) {
    return sslError("cannot make a key");
  }
  // Written under a temporary name and linked into place, so that a crash
  // never leaves a short key file and two processes never both win.
  const QByteArray finalPath = QFile::encodeName(path);
  // The pid suffix gives the ".new-<pid>" form that isStaleTemporaryName recognises. The unlink
  // below removes a leftover from an earlier process with the same pid, so that the O_EXCL create
  // can succeed.
  const QByteArray tempPath = finalPath + ".new-" + QByteArray::number(::getpid());
  ::unlink(tempPath.constData());
  {
    FileDescriptor fd(::open(tempPath.constData(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600));
    if (fd.get() < 0) return keyFileError("cannot create the key file", path, errno);
    ::fchmod(fd.get(), 0600);  // whatever the umask
    const QByteArrayView bytes(key.bytes.data(), static_cast<qsizetype>(key.bytes.size()));
    if (const int error = fd.writeAll(bytes); error != 0) {
      ::unlink(tempPath.constData());
      return keyFileError("cannot write the key file", path, error);
    }
    if (::fsync(fd.get()) != 0) {
      const int error = errno;
      ::unlink(tempPath.constData());
      return keyFileError("cannot flush the key file", path, error);
    }
  }
  // Unlike rename, link fails with EEXIST when the key already exists, so a key made by another
  // process is never replaced.
  int linked = ::link(tempPath.constData(), finalPath.constData());
  int linkError = errno;
  if (linked != 0 && linkError != EEXIST) {
    // File systems without hard links: a rename that refuses to replace
    // gives the same guarantee.
    linked = ::renameat2(AT_FDCWD, tempPath.constData(), AT_FDCWD, finalPath.constData(), RENAME_NOREPLACE);
    linkError = errno;
  }
  ::unlink(tempPath.constData());
  // The temporary name is already gone here; on success the key remains under its final name
  // alone.
  if (linked != 0) {
    // Another process made the key first: use that one.
    if (linkError == EEXIST) return readKey(path, key);
    return keyFileError("cannot store the key file", path, linkError);
  }
  // Makes the new name durable, so a crash cannot lose the key after data has been sealed under
  // it.
  syncFolder(QFileInfo(path).absolutePath());
  return Done{};
}

StoreStatus loadKey(const QString& path, Key& key, LoadMode mode) {
  if (path.isEmpty()) return StoreError{QStringLiteral("no key file for the secure store")};
  // A dangling symbolic link does not count as missing: it goes to readKey, whose O_NOFOLLOW open
  // fails with ELOOP, giving an unavailable error instead of a new key. If two processes race past
  // this check, createKey's EEXIST path settles it.
  if (mode == LoadMode::CreateWhenMissing && !QFileInfo::exists(path) && !QFileInfo(path).isSymLink()) {
    return createKey(path, key);
  }
  return readKey(path, key);
}

}  // namespace

UserKeyProtector::UserKeyProtector(QString keyFilePath) : _keyFilePath(std::move(keyFilePath)) {}

StoreResult<QByteArray> UserKeyProtector::protect(QByteArrayView plain) {
  // The 256 MiB cap keeps plain.size() and the sealed length within the int that the EVP calls
  // take.
  if (plain.size() > 256 * 1024 * 1024) return StoreError{QStringLiteral("the data is too large to seal")};
  Key key;
  if (StoreStatus loaded = loadKey(_keyFilePath, key, LoadMode::CreateWhenMissing); !loaded) {
    // The unavailable flag is passed through so that a caller can tell an unreadable key from a
    // refusal.
    return StoreError{loaded.error(), loaded.unavailable()};
  }
  // Layout is magic, nonce, ciphertext, then tag: a 10-byte input gives 4 + 12 + 10 + 16 = 42
  // bytes.
  QByteArray sealed(kMagicBytes + kNonceBytes + plain.size() + kTagBytes, '\0');
  auto* out = reinterpret_cast<unsigned char*>(sealed.data());
  std::memcpy(out, kMagic, kMagicBytes);
  unsigned char* nonce = out + kMagicBytes;
  if (RAND_bytes(nonce, kNonceBytes) != 1) return sslError("cannot make a nonce");

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  // The update with a null output feeds the magic bytes as additional authenticated data, not as
  // ciphertext.
  if (!context || EVP_EncryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_EncryptUpdate(context.get(), nullptr, &length, out, kMagicBytes) != 1) {
    return sslError("cannot start encrypting");
  }
  unsigned char* body = nonce + kNonceBytes;
  int written = 0;
  // An empty input skips the update, giving a 32-byte sealed buffer that still carries a valid
  // tag.
  if (plain.size() > 0) {
    if (EVP_EncryptUpdate(context.get(), body, &length, reinterpret_cast<const unsigned char*>(plain.data()),
                          static_cast<int>(plain.size())) != 1) {
      return sslError("cannot encrypt");
    }
    written = length;
  }
  if (EVP_EncryptFinal_ex(context.get(), body + written, &length) != 1) return sslError("cannot encrypt");
  written += length;
  // GCM produces exactly as many bytes as it consumes, so the tag is written into the 16 bytes
  // reserved right after the ciphertext.
  if (written != plain.size() ||
      EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_GET_TAG, kTagBytes, body + written) != 1) {
    return sslError("cannot seal");
  }
  return sealed;
}

StoreResult<QByteArray> UserKeyProtector::unprotect(QByteArrayView sealed) {
  const qsizetype overhead = kMagicBytes + kNonceBytes + kTagBytes;
  // Foreign or truncated input is refused before the key file is touched, so a missing key cannot
  // mask it.
  if (sealed.size() < overhead || std::memcmp(sealed.data(), kMagic, kMagicBytes) != 0) {
    return StoreError{QStringLiteral("the data is not sealed by this protector")};
  }
  // Large enough for every file the secure store accepts, and keeps the
  // length within the cipher interface's int.
  if (sealed.size() > 256 * 1024 * 1024) return StoreError{QStringLiteral("the sealed data is too large")};
  Key key;
  if (StoreStatus loaded = loadKey(_keyFilePath, key, LoadMode::ExistingOnly); !loaded) {
    return StoreError{loaded.error(), loaded.unavailable()};
  }
  const auto* in = reinterpret_cast<const unsigned char*>(sealed.data());
  const unsigned char* nonce = in + kMagicBytes;
  const unsigned char* body = nonce + kNonceBytes;
  // The size cap above keeps this cast within int; the tag is the last 16 bytes.
  const int bodyLength = static_cast<int>(sealed.size() - overhead);
  const unsigned char* tag = body + bodyLength;

  CipherContext context(EVP_CIPHER_CTX_new());
  int length = 0;
  if (!context || EVP_DecryptInit_ex(context.get(), EVP_aes_256_gcm(), nullptr, key.bytes.data(), nonce) != 1 ||
      EVP_DecryptUpdate(context.get(), nullptr, &length, in, kMagicBytes) != 1) {
    return sslError("cannot start decrypting");
  }
  // GCM output length equals the body length, so this buffer holds the whole plaintext.
  QByteArray plain(bodyLength, '\0');
  auto* out = reinterpret_cast<unsigned char*>(plain.data());
  int written = 0;
  if (bodyLength > 0) {
    if (EVP_DecryptUpdate(context.get(), out, &length, body, bodyLength) != 1) return sslError("cannot decrypt");
    written = length;
  }
  // The expected tag must be set before DecryptFinal, which is where it is compared.
  if (EVP_CIPHER_CTX_ctrl(context.get(), EVP_CTRL_GCM_SET_TAG, kTagBytes, const_cast<unsigned char*>(tag)) != 1) {
    return sslError("cannot decrypt");
  }
  if (EVP_DecryptFinal_ex(context.get(), out + written, &length) != 1) {
    // Never hand out bytes that failed authentication.
    OPENSSL_cleanse(plain.data(), static_cast<std::size_t>(plain.size()));
    // Clears the queue so that this mismatch is not reported again by a later sslError call.
    ERR_clear_error();
    return StoreError{QStringLiteral("the sealed data does not match the key or was changed")};
  }
  return plain;
}

}  // namespace app

#pragma once

// Protection of the secure store's bytes for the current user.
//
// UserKeyProtector seals data with AES-256-GCM under a per-user key of 32
// random bytes kept in its own file, created on first protection with mode
// 0600 (owner read/write only) and never written again. Sealed form:
//   "VKP1" | 12-byte random nonce | ciphertext | 16-byte tag
// with the four magic bytes as additional authenticated data. Any change to
// the sealed bytes, or another key, makes unprotect fail.
//
// The key file is read on every call, so a key removed or replaced while the
// program runs is noticed at once instead of sealing data under a key that is
// gone. A missing key file is created only when protecting; one that exists
// but cannot be read or has the wrong size is an error and is left alone.
//
// A failed unprotect says which it was: with a key that could be read, the
// data does not open (changed, cut short, sealed under another key, not
// sealed by this protector, or the key file is gone); or the key could not
// be read now (it cannot be opened, is not this user's regular file, has the
// wrong size, or a read fails), so nothing is known about the data, and the
// error is marked StoreError::unavailable.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

#include "platform/store_result.h"

namespace app {

class DataProtector {
 public:
  virtual ~DataProtector() = default;
  virtual StoreResult<QByteArray> protect(QByteArrayView plain) = 0;
  virtual StoreResult<QByteArray> unprotect(QByteArrayView sealed) = 0;
};

class UserKeyProtector final : public DataProtector {
 public:
  static constexpr QStringView kKeyFileName = u"secure_store.key";
  static constexpr int kKeyBytes = 32;
  static constexpr int kNonceBytes = 12;
  static constexpr int kTagBytes = 16;

  explicit UserKeyProtector(QString keyFilePath);

  const QString& keyFilePath() const noexcept { return _keyFilePath; }

  StoreResult<QByteArray> protect(QByteArrayView plain) override;
  StoreResult<QByteArray> unprotect(QByteArrayView sealed) override;

 private:
  QString _keyFilePath;
};

}  // namespace app

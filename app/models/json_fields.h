#pragma once

#include <QString>

#include <limits>
#include <optional>

#include "core/ordered_json.h"
#include "models/enumerations.h"

namespace app {

// Reads the typed members of a stored JSON object. A missing or null member
// leaves the target at its default; a member of the wrong JSON type records
// the first error, which the caller turns into a failed read.
class JsonFieldReader {
 public:
  explicit JsonFieldReader(const json::Object& object) : _object(object) {}

  // A member that must be present as a string.
  void requiredText(QStringView key, QString& out);
  // False when the member is absent or null (nothing was read).
  bool text(QStringView key, QString& out);
  bool optionalText(QStringView key, std::optional<QString>& out);
  // A whole number outside the 32-bit range leaves `out` at its default.
  void integer(QStringView key, int& out);
  void integer(QStringView key, long long& out);
  void boolean(QStringView key, bool& out);
  // The value whose name is the stored string; an unknown name keeps `out`.
  // False when nothing matched (absent, null or unknown).
  template <typename E>
  bool enumeration(QStringView key, E& out) {
    QString name;
    if (!text(key, name)) return false;
    if (auto value = fromValueName<E>(name)) {
      out = *value;
      return true;
    }
    return false;
  }

  const std::optional<QString>& error() const { return _error; }

 private:
  // The member, or null when absent or JSON null.
  const json::Value* present(QStringView key) const;
  void fail(QStringView key, const char* expected);

  const json::Object& _object;
  std::optional<QString> _error;
};

}  // namespace app

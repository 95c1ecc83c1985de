#pragma once

#include <QString>
#include <QStringList>

#include <limits>
#include <optional>

#include "core/ordered_json.h"
#include "models/enumerations.h"

namespace app {

// Reads the typed members of a stored JSON object. A missing or null member
// leaves the target at its default; a member of the wrong JSON type records
// the first error, which the caller turns into a failed read, or, for a
// reader made with WrongType::keepDefault, leaves the target at its default
// and is noted in defaulted() (required members still fail the read).
class JsonFieldReader {
 public:
  enum class WrongType { fail, keepDefault };

  // How a failed read is worded: "\"hub\" is not a string" by default. Stored
  // connection settings and account answers name their record first and call a
  // string a text ("account information: \"hub\" is not a text"); those
  // messages reach the start-up log, so both wordings are kept.
  struct Wording {
    QString subject;  // put before the message with ": " when not empty
    QLatin1String text{"a string"};
  };

  explicit JsonFieldReader(const json::Object& object) : _object(object) {}
  JsonFieldReader(const json::Object& object, Wording wording) : _object(object), _wording(std::move(wording)) {}
  JsonFieldReader(const json::Object& object, WrongType wrongType) : _object(object), _wrongType(wrongType) {}

  // A member that must be present as a string.
  void requiredText(QStringView key, QString& out);
  // False when the member is absent or null (nothing was read).
  bool text(QStringView key, QString& out);
  bool optionalText(QStringView key, std::optional<QString>& out);
  // A whole number outside the 32-bit range leaves `out` at its default
  // (noted in defaulted()).
  void integer(QStringView key, int& out);
  void integer(QStringView key, long long& out);
  void boolean(QStringView key, bool& out);
  // False when the member is absent or null (nothing was read).
  bool object(QStringView key, json::Object& out);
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
  // The members that kept their default because their stored value could
  // not be used ("\"mtu\" is not an integer"), in reading order.
  const QStringList& defaulted() const { return _defaulted; }

 private:
  // The member, or null when absent or JSON null.
  const json::Value* present(QStringView key) const;
  void fail(QStringView key, QLatin1String expected);
  // A member of the wrong type: an error, or a note under keepDefault.
  void wrongType(QStringView key, QLatin1String expected);

  const json::Object& _object;
  Wording _wording;
  WrongType _wrongType = WrongType::fail;
  std::optional<QString> _error;
  QStringList _defaulted;
};

}  // namespace app

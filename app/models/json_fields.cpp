/*
 * Implements JsonFieldReader's typed getters. Each looks a member up, treats absent or JSON null
 * as nothing read, and on a wrong type goes through wrongType. That either records the first error
 * through fail or adds a note to the defaulted list. Nothing throws, so callers check error() once
 * all reads are done.
 */
#include "models/json_fields.h"

namespace app {

const json::Value* JsonFieldReader::present(QStringView key) const {
  const json::Value* value = _object.find(key);
  if (value == nullptr || value->isNull()) return nullptr;
  return value;
}

void JsonFieldReader::fail(QStringView key, QLatin1String expected) {
  // Only the first error is kept, so the message names the earliest bad member and later failures
  // are ignored.
  if (_error) return;
  _error = QStringLiteral("\"%1\" is not %2").arg(key, expected);
  if (!_wording.subject.isEmpty()) _error->prepend(_wording.subject + QStringLiteral(": "));
}

void JsonFieldReader::wrongType(QStringView key, QLatin1String expected) {
  if (_wrongType == WrongType::fail) {
    fail(key, expected);
    return;
  }
  _defaulted.append(QStringLiteral("\"%1\" is not %2").arg(key, expected));
}

void JsonFieldReader::requiredText(QStringView key, QString& out) {
  // Uses find rather than present, so a null member fails just like an absent one. The failure
  // goes straight to fail, even under keepDefault.
  const json::Value* value = _object.find(key);
  if (value == nullptr || !value->isString()) {
    fail(key, _wording.text);
    return;
  }
  out = value->toString();
}

bool JsonFieldReader::text(QStringView key, QString& out) {
  const json::Value* value = present(key);
  if (value == nullptr) return false;
  if (!value->isString()) {
    wrongType(key, _wording.text);
    return false;
  }
  out = value->toString();
  return true;
}

bool JsonFieldReader::optionalText(QStringView key, std::optional<QString>& out) {
  QString value;
  if (!text(key, value)) return false;
  // `out` is assigned only after a successful read, so an absent, null or wrong-typed member
  // leaves it unchanged.
  out = std::move(value);
  return true;
}

void JsonFieldReader::integer(QStringView key, int& out) {
  // Starting from `out` means an absent, null or wrong-typed member leaves `wide` at a value that
  // already fits in int. The range check then passes and `out` is unchanged.
  long long wide = out;
  integer(key, wide);
  // A whole number beyond 32 bits cannot be this field's value: the field
  // keeps its default and the rest of the record is still read, so one odd
  // value never costs the user the whole record.
  if (wide < std::numeric_limits<int>::min() || wide > std::numeric_limits<int>::max()) {
    _defaulted.append(QStringLiteral("\"%1\" is out of range").arg(key));
    return;
  }
  out = static_cast<int>(wide);
}

void JsonFieldReader::integer(QStringView key, long long& out) {
  const json::Value* value = present(key);
  if (value == nullptr) return;
  if (!value->isInteger()) {
    wrongType(key, QLatin1String("an integer"));
    return;
  }
  out = value->toInteger();
}

void JsonFieldReader::boolean(QStringView key, bool& out) {
  const json::Value* value = present(key);
  if (value == nullptr) return;
  if (!value->isBool()) {
    wrongType(key, QLatin1String("a boolean"));
    return;
  }
  out = value->toBool();
}

bool JsonFieldReader::object(QStringView key, json::Object& out) {
  const json::Value* value = present(key);
  if (value == nullptr) return false;
  if (!value->isObject()) {
    wrongType(key, QLatin1String("an object"));
    return false;
  }
  out = value->toObject();
  return true;
}

}  // namespace app

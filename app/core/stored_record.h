#pragma once

// A record read from a stored JSON text keeps that text "as stored": a save
// writes it back byte for byte while the record is what was read from it,
// and once the record changes, the object as read with only the members
// that changed written anew. So values this version cannot use (read as
// their defaults), members it does not know and the escapes and white space
// of everything unchanged stay as they were.

#include <QString>
#include <QStringList>
#include <QStringView>

#include <optional>
#include <utility>

#include "core/ordered_json.h"

namespace app {

template <typename T>
struct StoredRecord {
  // The stored value that held the text (a list entry, a secure entry),
  // as read: written back as it was, escapes and all, while nothing changed.
  json::Value stored;
  // The text's object, read keeping its source text.
  json::Object object;
  // The keys the object gives more than once, which a rewrite gives once.
  QStringList repeatedKeys;
  // What was read from it.
  T read;
};

// Rewrites in `object` the members whose stored form differs between `then`
// and `now`: in place, added at the end, or taken out when `form` gives
// none; every other member stays as it was. `form(field, record)` gives the
// stored form of one of `fields` (each with a `key`), nullopt when the
// member is not written. True when something changed.
template <typename T, typename Fields, typename Form>
bool rewriteChangedMembers(json::Object& object, const T& then, const T& now, const Fields& fields, Form form) {
  bool changed = false;
  for (const auto& field : fields) {
    std::optional<json::Value> before = form(field, then);
    std::optional<json::Value> after = form(field, now);
    if (before == after) continue;
    changed = true;
    if (after) {
      object.insert(field.key.toString(), std::move(*after));
    } else {
      object.remove(field.key);
    }
  }
  return changed;
}

// A stored text read keeping its source text: its object, or why not.
inline std::optional<json::Object> parseStoredObject(const QString& text, QString* error,
                                                     QStringList* repeatedKeys) {
  json::ParseDetails details;
  details.keepSourceText = true;
  json::ParseError parseError;
  std::optional<json::Value> value = json::parse(text, &parseError, &details);
  if (!value || !value->isObject()) {
    *error = value ? QStringLiteral("not a JSON object") : parseError.message;
    return std::nullopt;
  }
  *repeatedKeys = std::move(details.repeatedKeys);
  return value->toObject();
}

}  // namespace app

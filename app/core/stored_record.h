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

#include <memory>
#include <optional>
#include <utility>

#include "core/ordered_json.h"
#include "core/result.h"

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

// Keeps in `record.stored` what the record was read from: `object`, the
// stored value `entry` that held its text (none for an object read some
// other way) and the keys the text repeats; the record as it stands is what
// was read.
template <typename T>
void keepAsStored(T& record, json::Object object, json::Value entry = {}, QStringList repeatedKeys = {}) {
  T asRead = record;
  asRead.stored.reset();
  record.stored = std::make_shared<const StoredRecord<T>>(
      StoredRecord<T>{std::move(entry), std::move(object), std::move(repeatedKeys), std::move(asRead)});
}

// `read(object)` of a stored text, which must hold a JSON object (a format
// error says why not), read keeping its source text; the text, and
// `entry`, the stored value that held it, are kept as stored.
template <typename T, typename Read>
Result<T> readStoredText(const QString& text, json::Value entry, Read read) {
  json::ParseDetails details;
  details.keepSourceText = true;
  json::ParseError error;
  std::optional<json::Value> value = json::parse(text, &error, &details);
  if (!value || !value->isObject()) {
    return Failure{Exception::format(value ? QStringLiteral("not a JSON object") : error.message)};
  }
  Result<T> result = read(value->toObject());
  if (Success<T>* success = result.asSuccess()) {
    if (!entry.isString()) entry = json::Value(text);
    keepAsStored(success->value, value->toObject(), std::move(entry), std::move(details.repeatedKeys));
  }
  return result;
}

// The stored form of `record` over `fields` (each with a `key`), where
// `form(field, record)` gives one member's stored form, nullopt when it is
// not written. A record made in code gives each field in table order. One
// read gives the object it was read from with the members whose stored form
// changed since written anew: in place, added at the end, or taken out;
// every other member stays as it was. `changed` tells whether one did.
template <typename T, typename Fields, typename Form>
json::Object storedForm(const T& record, const Fields& fields, Form form, bool* changed = nullptr) {
  if (!record.stored) {
    json::Object object;
    for (const auto& field : fields) {
      if (std::optional<json::Value> member = form(field, record)) object.insert(field.key.toString(), std::move(*member));
    }
    if (changed) *changed = true;
    return object;
  }
  json::Object object = record.stored->object;
  bool any = false;
  for (const auto& field : fields) {
    std::optional<json::Value> before = form(field, record.stored->read);
    std::optional<json::Value> after = form(field, record);
    if (before == after) continue;
    any = true;
    if (after) {
      object.insert(field.key.toString(), std::move(*after));
    } else {
      object.remove(field.key);
    }
  }
  if (changed) *changed = any;
  return object;
}

}  // namespace app

#pragma once

// JSON values whose objects keep their members in insertion order.
//
// The stored forms of the program (preferences.json, secure_store.dat, the
// profile and connection-settings texts) are compared byte for byte by the
// files' other readers and by tests, and their key order is part of the
// format; QJsonObject sorts its keys, so it cannot write them.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <cstddef>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

namespace app::json {

class Object;
class Value;
using Array = std::vector<Value>;

class Value {
 public:
  enum class Kind { Null, Bool, Integer, Double, String, Array, Object };

  Value() noexcept = default;
  Value(std::nullptr_t) noexcept {}
  Value(bool value) noexcept : kind_(Kind::Bool), bool_(value) {}
  Value(int value) noexcept : kind_(Kind::Integer), integer_(value) {}
  Value(long value) noexcept : kind_(Kind::Integer), integer_(value) {}
  Value(long long value) noexcept : kind_(Kind::Integer), integer_(value) {}
  Value(double value) noexcept : kind_(Kind::Double), double_(value) {}
  Value(QString value) : kind_(Kind::String), string_(std::move(value)) {}
  Value(QStringView value) : Value(value.toString()) {}
  Value(const char* utf8) : Value(QString::fromUtf8(utf8)) {}
  Value(Array value);
  Value(Object value);
  // An array of strings, the form of the preference store's string lists.
  static Value fromStringList(const QStringList& list);

  Value(const Value& other);
  Value(Value&& other) noexcept;
  Value& operator=(const Value& other);
  Value& operator=(Value&& other) noexcept;
  ~Value();

  Kind kind() const noexcept { return kind_; }
  bool isNull() const noexcept { return kind_ == Kind::Null; }
  bool isBool() const noexcept { return kind_ == Kind::Bool; }
  bool isInteger() const noexcept { return kind_ == Kind::Integer; }
  bool isDouble() const noexcept { return kind_ == Kind::Double; }
  // An integer or a double.
  bool isNumber() const noexcept { return isInteger() || isDouble(); }
  bool isString() const noexcept { return kind_ == Kind::String; }
  bool isArray() const noexcept { return kind_ == Kind::Array; }
  bool isObject() const noexcept { return kind_ == Kind::Object; }

  // Each accessor gives its kind's zero value (false, 0, "", empty) for a
  // value of another kind; callers check the kind first where it matters.
  bool toBool() const noexcept { return isBool() && bool_; }
  long long toInteger() const noexcept;
  double toDouble() const noexcept;
  const QString& toString() const noexcept;
  const Array& toArray() const noexcept;
  const Object& toObject() const noexcept;
  // The strings of an array of strings; nullopt when this is not an array or
  // holds anything but strings.
  std::optional<QStringList> toStringList() const;

  // Mutable access; a value of another kind is first replaced by an empty
  // array or object.
  Array& asArray();
  Object& asObject();

  friend bool operator==(const Value& a, const Value& b);

 private:
  Kind kind_ = Kind::Null;
  bool bool_ = false;
  long long integer_ = 0;
  double double_ = 0.0;
  QString string_;
  std::unique_ptr<Array> array_;
  std::unique_ptr<Object> object_;
};

// A JSON object as an ordered list of members. Inserting an existing key
// replaces its value in place; inserting a new key appends it.
class Object {
 public:
  using Member = std::pair<QString, Value>;
  using const_iterator = std::vector<Member>::const_iterator;

  Object() = default;
  Object(std::initializer_list<Member> members);

  bool isEmpty() const noexcept { return members_.empty(); }
  qsizetype size() const noexcept { return static_cast<qsizetype>(members_.size()); }
  const_iterator begin() const noexcept { return members_.begin(); }
  const_iterator end() const noexcept { return members_.end(); }

  bool contains(QStringView key) const noexcept { return find(key) != nullptr; }
  // nullptr when the key is absent.
  const Value* find(QStringView key) const noexcept;
  Value* find(QStringView key) noexcept;
  // The member's value, or null when absent.
  Value value(QStringView key) const;
  QStringList keys() const;

  void insert(const QString& key, Value value);
  // Removes the key; a later insert of it appends it at the end.
  bool remove(QStringView key);

  friend bool operator==(const Object& a, const Object& b) { return a.members_ == b.members_; }

 private:
  std::vector<Member> members_;
};

// The compact text (no insignificant white space) of a value. Non-ASCII
// characters are written as they are; quote, backslash and control
// characters are escaped. A double that is not finite is written as null,
// since JSON has no form for it.
QString encode(const Value& value);
QByteArray encodeUtf8(const Value& value);

struct ParseError {
  QString message;
  qsizetype offset = 0;  // in UTF-16 units of the decoded text
};

// Limits that keep hostile input from exhausting the stack or memory.
inline constexpr int kMaxDepth = 256;

// Parses one JSON text (RFC 8259) with white space around it. Duplicate keys
// keep their first position and their last value. Numbers without fraction or
// exponent that fit 64 bits are integers, all others doubles.
std::optional<Value> parse(QStringView text, ParseError* error = nullptr);
// The same for UTF-8 bytes, which must be valid UTF-8.
std::optional<Value> parseUtf8(QByteArrayView utf8, ParseError* error = nullptr);

}  // namespace app::json

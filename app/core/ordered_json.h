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

#include <QHashFunctions>

#include <cstddef>
#include <memory>
#include <optional>
#include <unordered_map>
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
  Value(bool value) noexcept : _kind(Kind::Bool), _bool(value) {}
  Value(int value) noexcept : _kind(Kind::Integer), _integer(value) {}
  Value(long value) noexcept : _kind(Kind::Integer), _integer(value) {}
  Value(long long value) noexcept : _kind(Kind::Integer), _integer(value) {}
  Value(double value) noexcept : _kind(Kind::Double), _double(value) {}
  Value(QString value) : _kind(Kind::String), _string(std::move(value)) {}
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

  Kind kind() const noexcept { return _kind; }
  bool isNull() const noexcept { return _kind == Kind::Null; }
  bool isBool() const noexcept { return _kind == Kind::Bool; }
  bool isInteger() const noexcept { return _kind == Kind::Integer; }
  bool isDouble() const noexcept { return _kind == Kind::Double; }
  // An integer or a double.
  bool isNumber() const noexcept { return isInteger() || isDouble(); }
  bool isString() const noexcept { return _kind == Kind::String; }
  bool isArray() const noexcept { return _kind == Kind::Array; }
  bool isObject() const noexcept { return _kind == Kind::Object; }

  // Each accessor gives its kind's zero value (false, 0, "", empty) for a
  // value of another kind; callers check the kind first where it matters.
  bool toBool() const noexcept { return isBool() && _bool; }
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
  Kind _kind = Kind::Null;
  bool _bool = false;
  long long _integer = 0;
  double _double = 0.0;
  QString _string;
  std::unique_ptr<Array> _array;
  std::unique_ptr<Object> _object;
};

// A JSON object as an ordered list of members. Inserting an existing key
// replaces its value in place; inserting a new key appends it.
//
// Objects with more than a few members also keep an index from key to
// position, so that finding and inserting stay constant-time and reading an
// object of n members costs O(n), not O(n^2): stored files and backend
// answers of a few megabytes may hold hundreds of thousands of keys.
class Object {
 public:
  using Member = std::pair<QString, Value>;
  using const_iterator = std::vector<Member>::const_iterator;

  // Below this size a linear search is cheaper than keeping the index.
  static constexpr std::size_t kIndexFrom = 16;

  Object() = default;
  Object(std::initializer_list<Member> members);

  bool isEmpty() const noexcept { return _members.empty(); }
  qsizetype size() const noexcept { return static_cast<qsizetype>(_members.size()); }
  const_iterator begin() const noexcept { return _members.begin(); }
  const_iterator end() const noexcept { return _members.end(); }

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

  friend bool operator==(const Object& a, const Object& b) { return a._members == b._members; }

 private:
  struct KeyHash {
    using is_transparent = void;
    // Seeded per process, so that keys chosen to collide cannot bring the
    // quadratic cost back. Deliberately not noexcept: the standard library
    // then keeps each key's hash in its node and compares hashes before it
    // touches a key's characters, which keeps large objects cache-friendly.
    std::size_t operator()(QStringView key) const { return qHash(key, QHashSeed::globalSeed()); }
  };
  struct KeyEqual {
    using is_transparent = void;
    bool operator()(QStringView a, QStringView b) const noexcept { return a == b; }
  };

  // The position of the key's member, or nullopt.
  std::optional<std::size_t> position(QStringView key) const noexcept;
  void rebuildIndex();

  std::vector<Member> _members;
  // Key to position in _members; empty while the object is small.
  std::unordered_map<QString, std::size_t, KeyHash, KeyEqual> _index;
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

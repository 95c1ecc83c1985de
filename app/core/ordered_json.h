#pragma once

// JSON values whose objects keep their members in insertion order.
//
// The stored forms of the program (preferences.json, secure_store.dat, the
// profile and connection-settings texts) are compared byte for byte by the
// files' other readers and by tests, and their key order is part of the
// format; QJsonObject sorts its keys, so it cannot write them.
//
// A text read with ParseDetails::keepSourceText writes back as it was read
// wherever nobody changed it: each value keeps the text it came from (a
// number no double holds exactly, an escape, a number written with an
// exponent), and each object member the white space and key text around its
// value, and each array the white space and commas between its items. Only
// what the program changes takes the program's own compact form. A stored
// file another program or an earlier version wrote thus loses none of its
// bytes to a save of one entry. A key such a text gives more than once is
// one member (its first place, its last value) and is written once.

#include <QByteArray>
#include <QByteArrayView>
#include <QString>
#include <QStringList>
#include <QStringView>

#include <QHashFunctions>

#include <cstddef>
#include <iterator>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

namespace app::json {

class Object;
class Value;
using Array = std::vector<Value>;

namespace detail {
struct Reader;
struct Writer;
}  // namespace detail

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
  // array or object. The value no longer writes the text it was read from;
  // an array read with its text that is edited in place keeps that text's
  // white space by position: before its first item, between items where it
  // had items on both sides, and after its last.
  Array& asArray();
  Object& asObject();

  // The text this value was read from (see ParseDetails::keepSourceText);
  // empty for a value made or changed by the program.
  QStringView sourceText() const noexcept;

  // Compares the values, never their texts: 1.0 read from "1e0" equals 1.0.
  friend bool operator==(const Value& a, const Value& b);

 private:
  friend struct detail::Reader;
  friend struct detail::Writer;

  Kind _kind = Kind::Null;
  bool _bool = false;
  long long _integer = 0;
  double _double = 0.0;
  QString _string;
  std::unique_ptr<Array> _array;
  std::unique_ptr<Object> _object;
  // The whole text read (shared, not copied) and where this value stood in
  // it; _sourceSize is 0 when the value has no text of its own.
  QString _source;
  qsizetype _sourceFrom = 0;
  qsizetype _sourceSize = 0;
  // Of an array read with its text: where in it the opening bracket or
  // comma and the white space before each item, and the white space and
  // closing bracket after the last, stood.
  std::shared_ptr<const std::vector<std::pair<qsizetype, qsizetype>>> _separators;
};

// A JSON object as an ordered list of members. Inserting an existing key
// replaces its value in place; inserting a new key appends it.
//
// Objects with more than a few members also keep an index from key to
// position, so that finding, inserting and removing stay constant-time and
// reading an object of n members costs O(n), not O(n^2): stored files and
// backend answers of a few megabytes may hold hundreds of thousands of keys.
// A removal in an indexed object leaves a gap that later removals close in
// one pass once gaps are the majority, so no position has to move per
// removal.
class Object {
 public:
  using Member = std::pair<QString, Value>;

 private:
  struct Slot {
    Member member;
    // Where the member's key and the white space around its value stood in
    // the text it was read from: from after the "{" or "," before it to the
    // value, and from the value to the next "," or "}". A size of -1: none.
    qsizetype leadFrom = 0;
    qsizetype leadSize = -1;
    qsizetype trailFrom = 0;
    qsizetype trailSize = 0;
    bool removed = false;
  };

 public:
  // Visits the members in order.
  class const_iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = Member;
    using difference_type = std::ptrdiff_t;
    using pointer = const Member*;
    using reference = const Member&;

    const_iterator() = default;
    reference operator*() const { return _at->member; }
    pointer operator->() const { return &_at->member; }
    const_iterator& operator++() {
      ++_at;
      skipRemoved();
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator before = *this;
      ++*this;
      return before;
    }
    friend bool operator==(const const_iterator& a, const const_iterator& b) { return a._at == b._at; }

   private:
    friend class Object;
    using Base = std::vector<Slot>::const_iterator;
    const_iterator(Base at, Base end) : _at(at), _end(end) { skipRemoved(); }
    void skipRemoved() {
      while (_at != _end && _at->removed) ++_at;
    }
    Base _at;
    Base _end;
  };

  // Below this size a linear search is cheaper than keeping the index.
  static constexpr std::size_t kIndexFrom = 16;

  Object() = default;
  Object(std::initializer_list<Member> members);

  bool isEmpty() const noexcept { return size() == 0; }
  qsizetype size() const noexcept { return static_cast<qsizetype>(_slots.size() - _removedCount); }
  const_iterator begin() const noexcept { return const_iterator(_slots.begin(), _slots.end()); }
  const_iterator end() const noexcept { return const_iterator(_slots.end(), _slots.end()); }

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

  friend bool operator==(const Object& a, const Object& b);

 private:
  friend struct detail::Reader;
  friend struct detail::Writer;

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

  // The position of the key's slot, or nullopt.
  std::optional<std::size_t> position(QStringView key) const noexcept;
  void buildIndex();
  // Drops the slots of removed members and moves the index along.
  void closeGaps();

  std::vector<Slot> _slots;
  std::size_t _removedCount = 0;  // slots of removed members, only while indexed
  bool _indexed = false;
  // Key to position in _slots; used once the object has grown to kIndexFrom.
  std::unordered_map<QString, std::size_t, KeyHash, KeyEqual> _index;
  // The text the members were read from, when they keep their layout.
  QString _source;
};

// The compact text (no insignificant white space) of a value. Non-ASCII
// characters are written as they are; quote, backslash and control
// characters are escaped. A double that is not finite is written as null,
// since JSON has no form for it. What keeps the text it was read from is
// written as that text (see ParseDetails::keepSourceText).
QString encode(const Value& value);
QString encode(const Object& object);
QByteArray encodeUtf8(const Value& value);
QByteArray encodeUtf8(const Object& object);

struct ParseError {
  QString message;
  qsizetype offset = 0;  // in UTF-16 units of the decoded text
};

// How parse() reads, and what it noticed on the way.
struct ParseDetails {
  // In: every value keeps the text it was read from, and every object member
  // its key text and the white space around its value, so that encode()
  // writes back unchanged what the program does not change. Costs a few
  // words per value; the text itself is shared, not copied.
  bool keepSourceText = false;
  // Out: the keys that the top-level object holds more than once (only the
  // last of their values is read, and a write gives the key once), each
  // named once.
  QStringList repeatedKeys;
};

// Limits that keep hostile input from exhausting the stack or memory.
inline constexpr int kMaxDepth = 256;

// Parses one JSON text (RFC 8259) with white space around it. Duplicate keys
// keep their first position and their last value. Numbers without fraction or
// exponent that fit 64 bits are integers, all others doubles.
std::optional<Value> parse(QStringView text, ParseError* error = nullptr, ParseDetails* details = nullptr);
// The same for UTF-8 bytes, which must be valid UTF-8.
std::optional<Value> parseUtf8(QByteArrayView utf8, ParseError* error = nullptr, ParseDetails* details = nullptr);

}  // namespace app::json

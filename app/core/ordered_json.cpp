/*
 * Reads and writes JSON whose objects keep member order, with a mode that writes untouched parts
 * back byte for byte. The Parser walks UTF-16 text by position and, when keeping source text,
 * records through detail::Reader each value's span, each member's lead and trail spans and each
 * array's separator spans, all in one shared copy of the text. detail::Writer writes a recorded
 * span where one remains and the compact form elsewhere. Object keeps members in slots, adds a
 * hash index from kIndexFrom members on, and in indexed objects closes removal gaps in batches.
 */
#include "core/ordered_json.h"

#include <QSet>
#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace app::json {

namespace {

// Shared empties that the accessors return by reference for a value of another kind.
const QString& emptyString() {
  static const QString empty;
  return empty;
}

const Array& emptyArray() {
  static const Array empty;
  return empty;
}

const Object& emptyObject() {
  static const Object empty;
  return empty;
}

}  // namespace

// The container lives behind a unique_ptr, so a copy of a Value has to copy it explicitly, as the
// copy constructor does.
Value::Value(Array value) : _kind(Kind::Array), _array(std::make_unique<Array>(std::move(value))) {}

Value::Value(Object value)
    : _kind(Kind::Object), _object(std::make_unique<Object>(std::move(value))) {}

Value Value::fromStringList(const QStringList& list) {
  Array array;
  array.reserve(static_cast<std::size_t>(list.size()));
  for (const QString& item : list) array.emplace_back(item);
  return Value(std::move(array));
}

// Copies the array or object deeply but shares the source text (an implicitly shared QString) and
// the separator list, which is const.
Value::Value(const Value& other)
    : _kind(other._kind),
      _bool(other._bool),
      _integer(other._integer),
      _double(other._double),
      _string(other._string),
      _array(other._array ? std::make_unique<Array>(*other._array) : nullptr),
      _object(other._object ? std::make_unique<Object>(*other._object) : nullptr),
      _source(other._source),
      _sourceFrom(other._sourceFrom),
      _sourceSize(other._sourceSize),
      _separators(other._separators) {}

// A moved-from Value keeps its kind but loses its container pointer; toArray and toObject then
// give the static empties, and asArray and asObject make a new container.
Value::Value(Value&& other) noexcept = default;

// Copying first and then move-assigning leaves this value as it was if the copy throws.
Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept = default;

Value::~Value() = default;

// Only an integer gives its number: a double such as 2.0 gives 0, not 2.
long long Value::toInteger() const noexcept {
  if (_kind == Kind::Integer) return _integer;
  return 0;
}

// An integer widens, so 3 gives 3.0; beyond 2^53 the conversion may round.
double Value::toDouble() const noexcept {
  if (_kind == Kind::Double) return _double;
  if (_kind == Kind::Integer) return static_cast<double>(_integer);
  return 0.0;
}

const QString& Value::toString() const noexcept {
  return _kind == Kind::String ? _string : emptyString();
}

const Array& Value::toArray() const noexcept {
  return _kind == Kind::Array && _array ? *_array : emptyArray();
}

const Object& Value::toObject() const noexcept {
  return _kind == Kind::Object && _object ? *_object : emptyObject();
}

// All or nothing: ["a", 1] gives nullopt, not ["a"]; an empty array gives an empty list.
std::optional<QStringList> Value::toStringList() const {
  if (!isArray()) return std::nullopt;
  QStringList list;
  list.reserve(static_cast<qsizetype>(toArray().size()));
  for (const Value& item : toArray()) {
    if (!item.isString()) return std::nullopt;
    list.append(item.toString());
  }
  return list;
}

// The !_array test also catches a moved-from value whose kind is still Array; replacing it drops
// its old items and any separators.
Array& Value::asArray() {
  if (_kind != Kind::Array || !_array) *this = Value(Array{});
  // Whatever the caller changes, the text read no longer describes it; its
  // separators (in _separators) still stand between the items.
  _sourceSize = 0;
  return *_array;
}

Object& Value::asObject() {
  if (_kind != Kind::Object || !_object) *this = Value(Object{});
  // Clearing this value's own text does not touch its members' lead and trail texts, which the
  // Object holds in its own _source.
  _source.clear();
  _sourceSize = 0;
  return *_object;
}

// Empty once the value was changed, or when it was never read with keepSourceText.
QStringView Value::sourceText() const noexcept {
  if (_sourceSize == 0) return {};
  return QStringView(_source).sliced(_sourceFrom, _sourceSize);
}

// Kinds must match, so the integer 1 and the double 1.0 differ; doubles compare with ==, so a NaN
// never equals itself.
bool operator==(const Value& a, const Value& b) {
  if (a._kind != b._kind) return false;
  switch (a._kind) {
    case Value::Kind::Null: return true;
    case Value::Kind::Bool: return a._bool == b._bool;
    case Value::Kind::Integer: return a._integer == b._integer;
    case Value::Kind::Double: return a._double == b._double;
    case Value::Kind::String: return a._string == b._string;
    case Value::Kind::Array: return a.toArray() == b.toArray();
    case Value::Kind::Object: return a.toObject() == b.toObject();
  }
  return false;
}

// Goes through insert, so a key listed twice keeps its first position and its last value.
Object::Object(std::initializer_list<Member> members) {
  for (const Member& member : members) insert(member.first, member.second);
}

// Order counts: {"a":1,"b":2} differs from {"b":2,"a":1}. The iterators skip gaps, so removed
// slots play no part.
bool operator==(const Object& a, const Object& b) {
  if (a.size() != b.size()) return false;
  auto other = b.begin();
  for (const Object::Member& member : a) {
    if (member != *other) return false;
    ++other;
  }
  return true;
}

// The index holds only live keys, so a removed key is never found through it.
std::optional<std::size_t> Object::position(QStringView key) const noexcept {
  if (_indexed) {
    const auto it = _index.find(key);
    if (it == _index.end()) return std::nullopt;
    return it->second;
  }
  // Small objects hold no removed slots.
  for (std::size_t i = 0; i < _slots.size(); ++i) {
    if (_slots[i].member.first == key) return i;
  }
  return std::nullopt;
}

// Positions are slot positions, gaps included, until closeGaps renumbers them. Once set, _indexed
// stays true even after removals shrink the object below kIndexFrom.
void Object::buildIndex() {
  _indexed = true;
  _index.clear();
  _index.reserve(_slots.size());
  for (std::size_t i = 0; i < _slots.size(); ++i) {
    if (!_slots[i].removed) _index.emplace(_slots[i].member.first, i);
  }
}

// moved[i] is the new position of slot i: five slots with 1 and 3 removed give moved = 0,1,1,2,2,
// so slot 4 moves to 2. The entries of removed slots are never read, since the index holds only
// live keys.
void Object::closeGaps() {
  std::vector<std::size_t> moved(_slots.size());
  std::size_t kept = 0;
  for (std::size_t i = 0; i < _slots.size(); ++i) {
    moved[i] = kept;
    if (_slots[i].removed) continue;
    if (kept != i) _slots[kept] = std::move(_slots[i]);
    ++kept;
  }
  _slots.resize(kept);
  _removedCount = 0;
  for (auto& [key, at] : _index) at = moved[at];
}

// An insert or a removal may move the slots, after which a pointer returned here must not be used.
const Value* Object::find(QStringView key) const noexcept {
  const std::optional<std::size_t> at = position(key);
  return at ? &_slots[*at].member.second : nullptr;
}

Value* Object::find(QStringView key) noexcept {
  const std::optional<std::size_t> at = position(key);
  return at ? &_slots[*at].member.second : nullptr;
}

// Returns a copy, deep for arrays and objects; an absent key and a stored null both give a null
// Value, which find or contains tells apart.
Value Object::value(QStringView key) const {
  const Value* found = find(key);
  return found ? *found : Value();
}

QStringList Object::keys() const {
  QStringList keys;
  keys.reserve(size());
  for (const Member& member : *this) keys.append(member.first);
  return keys;
}

void Object::insert(const QString& key, Value value) {
  // In place: the member keeps its key text and the white space around it.
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  // A new key is appended; the append that brings the slots to kIndexFrom (16) builds the whole
  // index, and later appends add one entry each.
  _slots.push_back(Slot{Member(key, std::move(value))});
  if (_indexed) {
    _index.emplace(key, _slots.size() - 1);
  } else if (_slots.size() >= kIndexFrom) {
    buildIndex();
  }
}

// Unindexed objects erase the slot outright, shifting later members, which keeps them gap-free for
// the linear search in position().
bool Object::remove(QStringView key) {
  if (!_indexed) {
    const std::optional<std::size_t> at = position(key);
    if (!at) return false;
    _slots.erase(_slots.begin() + static_cast<std::ptrdiff_t>(*at));
    return true;
  }
  const auto it = _index.find(key);
  if (it == _index.end()) return false;
  // Indexed objects only mark the slot and release its key and value, so no other position in the
  // index changes.
  Slot& slot = _slots[it->second];
  _index.erase(it);
  slot.removed = true;
  slot.member = Member();
  ++_removedCount;
  // Once most slots are gaps, one pass closes them all: each removal pays
  // for a constant share of it.
  if (_removedCount > kIndexFrom && _removedCount * 2 > _slots.size()) closeGaps();
  return true;
}

// ---- writer

namespace {

// Escapes only what JSON requires plus lone surrogates; '/' and non-ASCII characters pass through,
// so a/é is written as is.
void writeString(QString& out, const QString& text) {
  static constexpr char16_t kHex[] = u"0123456789abcdef";
  out.append(u'"');
  for (qsizetype i = 0; i < text.size(); ++i) {
    const QChar ch = text[i];
    const char16_t c = ch.unicode();
    // A surrogate without its partner has no UTF-8 form; escaped, it
    // survives the round trip instead of turning into a replacement.
    const bool lone = (ch.isHighSurrogate() && !(i + 1 < text.size() && text[i + 1].isLowSurrogate())) ||
                      (ch.isLowSurrogate() && !(i > 0 && text[i - 1].isHighSurrogate()));
    if (lone) {
      out.append(u"\\u");
      for (int shift = 12; shift >= 0; shift -= 4) out.append(QChar(kHex[(c >> shift) & 0xF]));
      continue;
    }
    switch (c) {
      case u'"': out.append(u"\\\""); break;
      case u'\\': out.append(u"\\\\"); break;
      case u'\b': out.append(u"\\b"); break;
      case u'\f': out.append(u"\\f"); break;
      case u'\n': out.append(u"\\n"); break;
      case u'\r': out.append(u"\\r"); break;
      case u'\t': out.append(u"\\t"); break;
      default:
        if (c < 0x20) {
          out.append(u"\\u00");
          out.append(QChar(kHex[c >> 4]));
          out.append(QChar(kHex[c & 0xF]));
        } else {
          out.append(ch);
        }
    }
  }
  out.append(u'"');
}

// to_chars with no format writes the shortest text that reads back to the same double: 0.1 gives
// "0.1" and 1e21 gives "1e+21".
void writeDouble(QString& out, double value) {
  if (!std::isfinite(value)) {
    out.append(u"null");
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  // 2.0 comes out as "2", which parse would read as an integer; the check below turns it into
  // "2.0".
  QString text = QString::fromLatin1(buffer, result.ptr - buffer);
  // Keep a double a double when read back.
  if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'E')) text.append(u".0");
  out.append(text);
}

}  // namespace

// Works through the private fields, so it can write a recorded span in place of the text it would
// generate.
struct detail::Writer {
  static void value(QString& out, const Value& value) {
    // A value that still holds its span is written verbatim, children included; edits reach a
    // child only through asArray or asObject on each enclosing value, which clears those spans.
    if (value._sourceSize > 0) {
      out.append(QStringView(value._source).sliced(value._sourceFrom, value._sourceSize));
      return;
    }
    switch (value.kind()) {
      case Value::Kind::Null: out.append(u"null"); break;
      case Value::Kind::Bool: out.append(value.toBool() ? u"true" : u"false"); break;
      case Value::Kind::Integer: out.append(QString::number(value.toInteger())); break;
      case Value::Kind::Double: writeDouble(out, value.toDouble()); break;
      case Value::Kind::String: writeString(out, value.toString()); break;
      case Value::Kind::Array: {
        const Array& items = value.toArray();
        if (value._separators && !items.empty()) {
          // Edited in place: each place keeps the separator it had.
          const QStringView source(value._source);
          const auto& separators = *value._separators;
          // The last pair is the closing text, so an array read with n items has n + 1 pairs and n
          // places before items.
          const std::size_t places = separators.size() - 1;
          for (std::size_t i = 0; i < items.size(); ++i) {
            // Items beyond the original count get a bare comma; with fewer items, the places of
            // dropped items go unused and the closing text still ends the array.
            if (i < places) {
              out.append(source.sliced(separators[i].first, separators[i].second));
            } else {
              // "[ 1 , 2 ]" with a third item appended writes "[ 1 , 2,3 ]".
              out.append(u',');
            }
            Writer::value(out, items[i]);
          }
          out.append(source.sliced(separators[places].first, separators[places].second));
          break;
        }
        // Arrays without recorded separators, and emptied ones, take the compact form, "[]" when
        // empty.
        out.append(u'[');
        bool first = true;
        for (const Value& item : items) {
          if (!first) out.append(u',');
          first = false;
          Writer::value(out, item);
        }
        out.append(u']');
        break;
      }
      case Value::Kind::Object: object(out, value.toObject()); break;
    }
  }

  // A member with a recorded lead (white space, key text, colon) writes that, else a compact
  // "key":; each member but the first gets a comma before it, so { "a" : 1 , "b":2} writes back
  // unchanged.
  static void object(QString& out, const Object& object) {
    const QStringView source(object._source);
    out.append(u'{');
    bool first = true;
    for (std::size_t i = 0; i < object._slots.size(); ++i) {
      const Object::Slot& slot = object._slots[i];
      if (slot.removed) continue;
      if (!first) out.append(u',');
      first = false;
      if (slot.leadSize >= 0) {
        out.append(source.sliced(slot.leadFrom, slot.leadSize));
      } else {
        writeString(out, slot.member.first);
        out.append(u':');
      }
      value(out, slot.member.second);
      if (slot.trailSize > 0) out.append(source.sliced(slot.trailFrom, slot.trailSize));
    }
    out.append(u'}');
  }
};

namespace {

// ---- reader

// For a number text that no double can hold: whether it is too large (rather
// than too close to zero). Decided by its decimal exponent, the position of
// its first significant digit relative to the point plus the written
// exponent, which is saturated so that no exponent text can overflow.
bool exceedsDoubleRange(QByteArrayView number) {
  qsizetype pos = number.startsWith('-') ? 1 : 0;
  long long position = 0;  // 10^(position - 1) <= |mantissa| < 10^position
  bool significant = false;
  bool inFraction = false;
  for (; pos < number.size() && number[pos] != 'e' && number[pos] != 'E'; ++pos) {
    const char c = number[pos];
    if (c == '.') {
      inFraction = true;
    } else if (!significant) {
      if (c != '0') {
        significant = true;
        if (!inFraction) position = 1;
      } else if (inFraction) {
        --position;
      }
    } else if (!inFraction) {
      ++position;
    }
  }
  // A mantissa of zeros only counts as too small.
  if (!significant) return false;
  long long exponent = 0;
  bool negative = false;
  if (pos < number.size()) {
    ++pos;
    if (pos < number.size() && (number[pos] == '+' || number[pos] == '-')) negative = number[pos++] == '-';
    // The cap keeps exponent * 10 + 9 within long long.
    for (; pos < number.size(); ++pos) exponent = std::min(exponent * 10 + (number[pos] - '0'), 1'000'000'000LL);
  }
  // "1e400" gives 1 + 400 > 0, too large; "0.00012e-400" gives -3 - 400, too small.
  return position + (negative ? -exponent : exponent) > 0;
}

}  // namespace

// What the parser sets beyond the public interface: the text values were
// read from and the layout of object members.
struct detail::Reader {
  // Stores the QString handle, whose data is shared, along with this value's span in it.
  static void keepText(Value& value, const QString& source, qsizetype from, qsizetype size) {
    value._source = source;
    value._sourceFrom = from;
    value._sourceSize = size;
  }

  static void keepLayout(Object& object, const QString& source) { object._source = source; }

  // Held as a shared const list, so copies of the array share one list.
  static void keepSeparators(Value& array, std::vector<std::pair<qsizetype, qsizetype>> separators) {
    array._separators = std::make_shared<const std::vector<std::pair<qsizetype, qsizetype>>>(std::move(separators));
  }

  // Appends a member read at the given places of the text, or, for a key the
  // object holds already, gives that member the new value in its first
  // place (where it is written once). False for such a repeated key.
  static bool addMember(Object& object, QString key, Value value, bool keepLayout, qsizetype leadFrom,
                        qsizetype leadSize, qsizetype trailFrom, qsizetype trailSize) {
    if (const std::optional<std::size_t> at = object.position(key)) {
      object._slots[*at].member.second = std::move(value);
      return false;
    }
    object.insert(key, std::move(value));
    // The layout goes on the new last slot after insert; building the index there does not move
    // slots.
    if (keepLayout) {
      Object::Slot& slot = object._slots.back();
      slot.leadFrom = leadFrom;
      slot.leadSize = leadSize;
      slot.trailFrom = trailFrom;
      slot.trailSize = trailSize;
    }
    return true;
  }
};

namespace {

// Recursive descent over UTF-16 units with one position, _pos; each step leaves _pos just past
// what it consumed.
class Parser {
 public:
  // With `keep`, the text as a QString that the values read share.
  Parser(QStringView text, const QString* keep, ParseDetails* details)
      : _text(text), _keep(keep), _details(details) {}

  // The text must hold one value with only JSON white space around it: "1 2" fails at offset 2.
  std::optional<Value> parseDocument(ParseError* error) {
    skipSpace();
    std::optional<Value> value = parseValue(0);
    if (value) {
      skipSpace();
      if (_pos != _text.size()) {
        fail(u"unexpected text after the JSON value");
        value.reset();
      }
    }
    if (!value && error) *error = _error;
    return value;
  }

 private:
  bool atEnd() const { return _pos >= _text.size(); }
  // 0 at the end matches no token start, so callers need no separate end check.
  char16_t peek() const { return atEnd() ? 0 : _text[_pos].unicode(); }

  // Only the first message and its offset are kept; the failures of callers unwinding after it do
  // not overwrite it.
  void fail(QStringView message) {
    if (_error.message.isEmpty()) {
      _error.message = message.toString();
      _error.offset = _pos;
    }
  }

  // Only the four JSON white-space characters; any other, such as a form feed, is an error.
  void skipSpace() {
    while (!atEnd()) {
      const char16_t c = peek();
      if (c != u' ' && c != u'\t' && c != u'\n' && c != u'\r') break;
      ++_pos;
    }
  }

  bool consumeWord(QStringView word) {
    if (_text.sliced(_pos).startsWith(word)) {
      _pos += word.size();
      return true;
    }
    return false;
  }

  // The span starts after any white space the caller skipped and ends just past the value's last
  // character.
  std::optional<Value> parseValue(int depth) {
    const qsizetype start = _pos;
    std::optional<Value> value = parseBareValue(depth);
    if (value && _keep) detail::Reader::keepText(*value, *_keep, start, _pos - start);
    return value;
  }

  std::optional<Value> parseBareValue(int depth) {
    // The top value is at depth 0, so any value 257 levels down fails, scalars included.
    if (depth > kMaxDepth) {
      fail(u"JSON nested too deeply");
      return std::nullopt;
    }
    switch (peek()) {
      case u'{': return parseObject(depth);
      case u'[': return parseArray(depth);
      case u'"': {
        std::optional<QString> text = parseString();
        if (!text) return std::nullopt;
        return Value(std::move(*text));
      }
      case u't':
        if (consumeWord(u"true")) return Value(true);
        break;
      case u'f':
        if (consumeWord(u"false")) return Value(false);
        break;
      case u'n':
        if (consumeWord(u"null")) return Value(nullptr);
        break;
      default:
        if (peek() == u'-' || (peek() >= u'0' && peek() <= u'9')) return parseNumber();
        break;
    }
    // A partial word such as "tru" also ends here.
    fail(atEnd() ? u"unexpected end of JSON text" : u"unexpected character");
    return std::nullopt;
  }

  // The items of an array after its opening bracket, each read by
  // `readItem`, separated by commas, up to the closing bracket.
  template <typename ReadItem>
  bool parseItems(ReadItem readItem) {
    skipSpace();
    if (peek() == u']') {
      ++_pos;
      return true;
    }
    while (true) {
      skipSpace();
      if (!readItem()) return false;
      skipSpace();
      if (peek() == u',') {
        ++_pos;
        continue;
      }
      if (peek() == u']') {
        ++_pos;
        return true;
      }
      fail(u"expected ',' or ']'");
      return false;
    }
  }

  std::optional<Value> parseObject(int depth) {
    ++_pos;  // {
    Object object;
    if (_keep) detail::Reader::keepLayout(object, *_keep);
    // The first lead starts just after '{' and each later one just after a ',', so a lead holds
    // the white space, key text and colon before the value.
    qsizetype memberStart = _pos;
    skipSpace();
    if (peek() == u'}') {
      ++_pos;
      return Value(std::move(object));
    }
    while (true) {
      skipSpace();
      if (peek() != u'"') {
        fail(u"expected a member name");
        return std::nullopt;
      }
      std::optional<QString> key = parseString();
      if (!key) return std::nullopt;
      skipSpace();
      if (peek() != u':') {
        fail(u"expected ':'");
        return std::nullopt;
      }
      ++_pos;
      skipSpace();
      const qsizetype valueStart = _pos;
      std::optional<Value> member = parseValue(depth + 1);
      if (!member) return std::nullopt;
      const qsizetype valueEnd = _pos;
      skipSpace();
      // The trail runs from the value's end over the white space up to the next ',' or '}'.
      const bool first = detail::Reader::addMember(object, *key, std::move(*member), _keep != nullptr, memberStart,
                                                   valueStart - memberStart, valueEnd, _pos - valueEnd);
      // Only repeats in the top-level object are reported, each key once however often it repeats;
      // repeats in nested objects are merged without a report.
      if (!first && depth == 0 && _details && !_repeated.contains(*key)) {
        _repeated.insert(*key);
        _details->repeatedKeys.append(*key);
      }
      if (peek() == u',') {
        ++_pos;
        memberStart = _pos;
        continue;
      }
      if (peek() == u'}') {
        ++_pos;
        return Value(std::move(object));
      }
      fail(u"expected ',' or '}'");
      return std::nullopt;
    }
  }

  std::optional<Value> parseArray(int depth) {
    const qsizetype open = _pos;
    ++_pos;  // [
    Array array;
    // From the bracket or comma before each item to the item, and from the
    // last item to the closing bracket.
    std::vector<std::pair<qsizetype, qsizetype>> separators;
    // For "[ 1 , 2 ]" the pairs cover "[ ", " , " and, added below, " ]".
    qsizetype from = open;
    const bool read = parseItems([&] {
      separators.emplace_back(from, _pos - from);
      std::optional<Value> item = parseValue(depth + 1);
      if (!item) return false;
      array.push_back(std::move(*item));
      from = _pos;
      return true;
    });
    if (!read) return std::nullopt;
    Value value(std::move(array));
    // An empty array records no separators; its own span writes it back.
    if (_keep && !separators.empty()) {
      separators.emplace_back(from, _pos - from);
      detail::Reader::keepSeparators(value, std::move(separators));
    }
    return value;
  }

  std::optional<int> hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return std::nullopt;
  }

  // Any unit from U+0020 up is copied as is, unpaired surrogates included.
  std::optional<QString> parseString() {
    ++_pos;  // "
    QString out;
    while (true) {
      if (atEnd()) {
        fail(u"unterminated string");
        return std::nullopt;
      }
      const char16_t c = peek();
      if (c == u'"') {
        ++_pos;
        return out;
      }
      if (c < 0x20) {
        fail(u"control character in string");
        return std::nullopt;
      }
      if (c != u'\\') {
        out.append(QChar(c));
        ++_pos;
        continue;
      }
      ++_pos;
      // At the end of the text peek gives 0, which falls to the default case.
      const char16_t escape = peek();
      ++_pos;
      switch (escape) {
        case u'"': out.append(u'"'); break;
        case u'\\': out.append(u'\\'); break;
        case u'/': out.append(u'/'); break;
        case u'b': out.append(u'\b'); break;
        case u'f': out.append(u'\f'); break;
        case u'n': out.append(u'\n'); break;
        case u'r': out.append(u'\r'); break;
        case u't': out.append(u'\t'); break;
        case u'u': {
          if (_pos + 4 > _text.size()) {
            fail(u"short \\u escape");
            return std::nullopt;
          }
          int unit = 0;
          for (int i = 0; i < 4; ++i) {
            std::optional<int> digit = hexDigit(_text[_pos + i].unicode());
            if (!digit) {
              fail(u"bad \\u escape");
              return std::nullopt;
            }
            unit = unit * 16 + *digit;
          }
          _pos += 4;
          // Surrogates are kept as units; a pair written as two escapes
          // joins up again in the UTF-16 text by itself.
          out.append(QChar(static_cast<char16_t>(unit)));
          break;
        }
        default:
          // Steps back so the error offset points at the escape letter.
          --_pos;
          fail(u"bad escape in string");
          return std::nullopt;
      }
    }
  }

  // Checks the RFC 8259 grammar first (no leading zeros, digits after '.' and after 'e') and only
  // then converts; in "01" the number ends after the 0 and the 1 is left for the caller to reject.
  std::optional<Value> parseNumber() {
    const qsizetype start = _pos;
    bool integral = true;
    if (peek() == u'-') ++_pos;
    if (peek() == u'0') {
      ++_pos;
    } else if (peek() >= u'1' && peek() <= u'9') {
      while (peek() >= u'0' && peek() <= u'9') ++_pos;
    } else {
      fail(u"bad number");
      return std::nullopt;
    }
    if (peek() == u'.') {
      integral = false;
      ++_pos;
      if (!(peek() >= u'0' && peek() <= u'9')) {
        fail(u"bad number");
        return std::nullopt;
      }
      while (peek() >= u'0' && peek() <= u'9') ++_pos;
    }
    if (peek() == u'e' || peek() == u'E') {
      integral = false;
      ++_pos;
      if (peek() == u'+' || peek() == u'-') ++_pos;
      if (!(peek() >= u'0' && peek() <= u'9')) {
        fail(u"bad number");
        return std::nullopt;
      }
      while (peek() >= u'0' && peek() <= u'9') ++_pos;
    }
    // The grammar admits only ASCII here, so the Latin-1 conversion is exact.
    const QByteArray digits = _text.sliced(start, _pos - start).toLatin1();
    const char* first = digits.constData();
    const char* last = first + digits.size();
    if (integral) {
      long long integer = 0;
      const auto result = std::from_chars(first, last, integer);
      // "9223372036854775807" fits; one more overflows and continues as the double
      // 9.223372036854776e18. "-0" becomes the integer 0, without its sign.
      if (result.ec == std::errc() && result.ptr == last) return Value(integer);
      // Too large for 64 bits: read it as a double, as other JSON readers do.
    }
    double number = 0.0;
    const auto result = std::from_chars(first, last, number);
    // from_chars reports both overflow and underflow as out of range and leaves number unset, so
    // the magnitude is decided separately.
    if (result.ec == std::errc::result_out_of_range) {
      // Too small is zero, too large infinite; the sign stays either way.
      const double magnitude =
          exceedsDoubleRange(digits) ? std::numeric_limits<double>::infinity() : 0.0;
      number = digits.startsWith('-') ? -magnitude : magnitude;
    } else if (result.ec != std::errc() || result.ptr != last) {
      fail(u"bad number");
      return std::nullopt;
    }
    return Value(number);
  }

  QStringView _text;
  // Non-null only with keepSourceText; it points at the QString that parseText keeps alive for the
  // whole parse.
  const QString* _keep;
  ParseDetails* _details;
  // Keys already reported, so each appears only once in repeatedKeys.
  QSet<QString> _repeated;
  qsizetype _pos = 0;
  ParseError _error;
};

// Without keepSourceText the parser reads the view directly and records nothing; with it, one
// QString, the caller's own when given, backs every span.
std::optional<Value> parseText(QStringView view, const QString* owned, ParseError* error, ParseDetails* details) {
  // Cleared even when the parse fails, so the list never carries keys from an earlier call.
  if (details) details->repeatedKeys.clear();
  if (!details || !details->keepSourceText) return Parser(view, nullptr, details).parseDocument(error);
  // The values read share one copy of the text.
  const QString text = owned ? *owned : view.toString();
  return Parser(text, &text, details).parseDocument(error);
}

}  // namespace

QString encode(const Value& value) {
  QString out;
  detail::Writer::value(out, value);
  return out;
}

// The members' recorded leads and trails are still used; only a Value has a span for the whole
// object.
QString encode(const Object& object) {
  QString out;
  detail::Writer::object(out, object);
  return out;
}

QByteArray encodeUtf8(const Value& value) { return encode(value).toUtf8(); }

QByteArray encodeUtf8(const Object& object) { return encode(object).toUtf8(); }

// The view is copied into a QString only when keepSourceText asks for it.
std::optional<Value> parse(QStringView text, ParseError* error, ParseDetails* details) {
  return parseText(text, nullptr, error, details);
}

std::optional<Value> parseUtf8(QByteArrayView utf8, ParseError* error, ParseDetails* details) {
  // No state carries between calls, so the bytes must hold complete UTF-8 on their own.
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(utf8);
  if (decoder.hasError()) {
    // The offset is 0, not the position of the bad byte.
    if (error) *error = ParseError{QStringLiteral("text is not valid UTF-8"), 0};
    return std::nullopt;
  }
  // The decoded text goes in as owned, so keepSourceText shares it instead of copying it again.
  return parseText(text, &text, error, details);
}

}  // namespace app::json

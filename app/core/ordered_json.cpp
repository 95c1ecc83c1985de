#include "core/ordered_json.h"

#include <QStringDecoder>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>
#include <system_error>

namespace app::json {

namespace {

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

Value::Value(Array value) : _kind(Kind::Array), _array(std::make_unique<Array>(std::move(value))) {}

Value::Value(Object value)
    : _kind(Kind::Object), _object(std::make_unique<Object>(std::move(value))) {}

Value Value::fromStringList(const QStringList& list) {
  Array array;
  array.reserve(static_cast<std::size_t>(list.size()));
  for (const QString& item : list) array.emplace_back(item);
  return Value(std::move(array));
}

Value::Value(const Value& other)
    : _kind(other._kind),
      _bool(other._bool),
      _integer(other._integer),
      _double(other._double),
      _string(other._string),
      _array(other._array ? std::make_unique<Array>(*other._array) : nullptr),
      _object(other._object ? std::make_unique<Object>(*other._object) : nullptr) {}

Value::Value(Value&& other) noexcept = default;

Value& Value::operator=(const Value& other) {
  if (this != &other) {
    Value copy(other);
    *this = std::move(copy);
  }
  return *this;
}

Value& Value::operator=(Value&& other) noexcept = default;

Value::~Value() = default;

long long Value::toInteger() const noexcept {
  if (_kind == Kind::Integer) return _integer;
  return 0;
}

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

Array& Value::asArray() {
  if (_kind != Kind::Array || !_array) *this = Value(Array{});
  return *_array;
}

Object& Value::asObject() {
  if (_kind != Kind::Object || !_object) *this = Value(Object{});
  return *_object;
}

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

Object::Object(std::initializer_list<Member> members) {
  for (const Member& member : members) insert(member.first, member.second);
}

std::optional<std::size_t> Object::position(QStringView key) const noexcept {
  if (_members.size() >= kIndexFrom) {
    const auto it = _index.find(key);
    if (it == _index.end()) return std::nullopt;
    return it->second;
  }
  for (std::size_t i = 0; i < _members.size(); ++i) {
    if (_members[i].first == key) return i;
  }
  return std::nullopt;
}

void Object::rebuildIndex() {
  _index.clear();
  if (_members.size() < kIndexFrom) return;
  _index.reserve(_members.size());
  for (std::size_t i = 0; i < _members.size(); ++i) _index.emplace(_members[i].first, i);
}

const Value* Object::find(QStringView key) const noexcept {
  const std::optional<std::size_t> at = position(key);
  return at ? &_members[*at].second : nullptr;
}

Value* Object::find(QStringView key) noexcept {
  const std::optional<std::size_t> at = position(key);
  return at ? &_members[*at].second : nullptr;
}

Value Object::value(QStringView key) const {
  const Value* found = find(key);
  return found ? *found : Value();
}

QStringList Object::keys() const {
  QStringList keys;
  keys.reserve(size());
  for (const Member& member : _members) keys.append(member.first);
  return keys;
}

void Object::insert(const QString& key, Value value) {
  if (Value* existing = find(key)) {
    *existing = std::move(value);
    return;
  }
  _members.emplace_back(key, std::move(value));
  if (_members.size() == kIndexFrom) {
    rebuildIndex();
  } else if (_members.size() > kIndexFrom) {
    _index.emplace(key, _members.size() - 1);
  }
}

bool Object::remove(QStringView key) {
  const std::optional<std::size_t> at = position(key);
  if (!at) return false;
  _members.erase(_members.begin() + static_cast<std::ptrdiff_t>(*at));
  // The members after it moved up by one.
  rebuildIndex();
  return true;
}

// ---- writer

namespace {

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

void writeDouble(QString& out, double value) {
  if (!std::isfinite(value)) {
    out.append(u"null");
    return;
  }
  char buffer[64];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  QString text = QString::fromLatin1(buffer, result.ptr - buffer);
  // Keep a double a double when read back.
  if (!text.contains(u'.') && !text.contains(u'e') && !text.contains(u'E')) text.append(u".0");
  out.append(text);
}

void writeValue(QString& out, const Value& value) {
  switch (value.kind()) {
    case Value::Kind::Null: out.append(u"null"); break;
    case Value::Kind::Bool: out.append(value.toBool() ? u"true" : u"false"); break;
    case Value::Kind::Integer: out.append(QString::number(value.toInteger())); break;
    case Value::Kind::Double: writeDouble(out, value.toDouble()); break;
    case Value::Kind::String: writeString(out, value.toString()); break;
    case Value::Kind::Array: {
      out.append(u'[');
      bool first = true;
      for (const Value& item : value.toArray()) {
        if (!first) out.append(u',');
        first = false;
        writeValue(out, item);
      }
      out.append(u']');
      break;
    }
    case Value::Kind::Object: {
      out.append(u'{');
      bool first = true;
      for (const auto& [key, item] : value.toObject()) {
        if (!first) out.append(u',');
        first = false;
        writeString(out, key);
        out.append(u':');
        writeValue(out, item);
      }
      out.append(u'}');
      break;
    }
  }
}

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
  if (!significant) return false;
  long long exponent = 0;
  bool negative = false;
  if (pos < number.size()) {
    ++pos;
    if (pos < number.size() && (number[pos] == '+' || number[pos] == '-')) negative = number[pos++] == '-';
    for (; pos < number.size(); ++pos) exponent = std::min(exponent * 10 + (number[pos] - '0'), 1'000'000'000LL);
  }
  return position + (negative ? -exponent : exponent) > 0;
}

class Parser {
 public:
  explicit Parser(QStringView text) : _text(text) {}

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
  char16_t peek() const { return atEnd() ? 0 : _text[_pos].unicode(); }

  void fail(QStringView message) {
    if (_error.message.isEmpty()) {
      _error.message = message.toString();
      _error.offset = _pos;
    }
  }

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

  std::optional<Value> parseValue(int depth) {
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
    fail(atEnd() ? u"unexpected end of JSON text" : u"unexpected character");
    return std::nullopt;
  }

  // The items of an object or array after its opening bracket, each read by
  // `readItem`, separated by commas, up to `close`; `expected` names what was
  // wanted when neither follows an item.
  template <typename ReadItem>
  bool parseItems(char16_t close, QStringView expected, ReadItem readItem) {
    skipSpace();
    if (peek() == close) {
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
      if (peek() == close) {
        ++_pos;
        return true;
      }
      fail(expected);
      return false;
    }
  }

  std::optional<Value> parseObject(int depth) {
    ++_pos;  // {
    Object object;
    const bool read = parseItems(u'}', u"expected ',' or '}'", [&] {
      if (peek() != u'"') {
        fail(u"expected a member name");
        return false;
      }
      std::optional<QString> key = parseString();
      if (!key) return false;
      skipSpace();
      if (peek() != u':') {
        fail(u"expected ':'");
        return false;
      }
      ++_pos;
      skipSpace();
      std::optional<Value> member = parseValue(depth + 1);
      if (!member) return false;
      object.insert(*key, std::move(*member));
      return true;
    });
    if (!read) return std::nullopt;
    return Value(std::move(object));
  }

  std::optional<Value> parseArray(int depth) {
    ++_pos;  // [
    Array array;
    const bool read = parseItems(u']', u"expected ',' or ']'", [&] {
      std::optional<Value> item = parseValue(depth + 1);
      if (!item) return false;
      array.push_back(std::move(*item));
      return true;
    });
    if (!read) return std::nullopt;
    return Value(std::move(array));
  }

  std::optional<int> hexDigit(char16_t c) {
    if (c >= u'0' && c <= u'9') return c - u'0';
    if (c >= u'a' && c <= u'f') return c - u'a' + 10;
    if (c >= u'A' && c <= u'F') return c - u'A' + 10;
    return std::nullopt;
  }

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
          --_pos;
          fail(u"bad escape in string");
          return std::nullopt;
      }
    }
  }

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
    const QByteArray digits = _text.sliced(start, _pos - start).toLatin1();
    const char* first = digits.constData();
    const char* last = first + digits.size();
    if (integral) {
      long long integer = 0;
      const auto result = std::from_chars(first, last, integer);
      if (result.ec == std::errc() && result.ptr == last) return Value(integer);
      // Too large for 64 bits: read it as a double, as other JSON readers do.
    }
    double number = 0.0;
    const auto result = std::from_chars(first, last, number);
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
  qsizetype _pos = 0;
  ParseError _error;
};

}  // namespace

QString encode(const Value& value) {
  QString out;
  writeValue(out, value);
  return out;
}

QByteArray encodeUtf8(const Value& value) { return encode(value).toUtf8(); }

std::optional<Value> parse(QStringView text, ParseError* error) {
  return Parser(text).parseDocument(error);
}

std::optional<Value> parseUtf8(QByteArrayView utf8, ParseError* error) {
  QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
  const QString text = decoder.decode(utf8);
  if (decoder.hasError()) {
    if (error) *error = ParseError{QStringLiteral("text is not valid UTF-8"), 0};
    return std::nullopt;
  }
  return parse(text, error);
}

}  // namespace app::json

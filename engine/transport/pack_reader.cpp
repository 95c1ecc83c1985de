// Pack.parse: reads the wire form front to back through a cursor that refuses
// to read past the end. Nothing is allocated for a count or length before the
// input has shown that the bytes behind it exist.

#include <algorithm>
#include <new>
#include <stdexcept>
#include <string>

#include "base/log.h"
#include "transport/log_text.h"
#include "transport/pack.h"

namespace varnel {

namespace {

class ByteCursor {
 public:
  explicit ByteCursor(std::span<const std::uint8_t> bytes) : bytes_(bytes) {}

  std::size_t remaining() const { return bytes_.size() - pos_; }

  bool u32(std::uint32_t& out) {
    if (remaining() < 4) return false;
    out = 0;
    for (int i = 0; i < 4; ++i) out = (out << 8) | bytes_[pos_++];
    return true;
  }
  bool u64(std::uint64_t& out) {
    if (remaining() < 8) return false;
    out = 0;
    for (int i = 0; i < 8; ++i) out = (out << 8) | bytes_[pos_++];
    return true;
  }
  bool take(std::size_t count, std::span<const std::uint8_t>& out) {
    if (remaining() < count) return false;
    out = bytes_.subspan(pos_, count);
    pos_ += count;
    return true;
  }

 private:
  std::span<const std::uint8_t> bytes_;
  std::size_t pos_ = 0;
};

// The fewest input bytes one value of the type occupies.
std::size_t minimumWireSize(PackValueType type) { return type == PackValueType::Int64 ? 8 : 4; }

struct ReadValue {
  std::uint64_t number = 0;
  std::span<const std::uint8_t> bytes;
};

Status readValue(ByteCursor& in, PackValueType type, ReadValue& out) {
  switch (type) {
    case PackValueType::Int: {
      std::uint32_t value = 0;
      if (!in.u32(value)) return EngineError::EndOfStream;
      out.number = value;
      return success();
    }
    case PackValueType::Int64:
      if (!in.u64(out.number)) return EngineError::EndOfStream;
      return success();
    case PackValueType::Data:
    case PackValueType::Str:
    case PackValueType::UniStr: {
      std::uint32_t length = 0;
      if (!in.u32(length)) return EngineError::EndOfStream;
      if (type == PackValueType::Data && length > kPackMaxDataLength) return EngineError::DataTooLarge;
      if (type != PackValueType::Data && length > kPackMaxStrLength) return EngineError::StringTooLong;
      if (!in.take(length, out.bytes)) return EngineError::UnexpectedEof;
      // The writer ends every unistr with one 0x00; exactly that one goes.
      if (type == PackValueType::UniStr && length != 0 && out.bytes.back() == 0) {
        out.bytes = out.bytes.first(length - 1);
      }
      return success();
    }
  }
  return EngineError::InvalidElementType;
}

// A log line holds at most kLogLineMaxLength bytes and escaping never
// shortens text, so a longer name would be cut anyway; not escaping the rest
// keeps a hostile 96 MiB name from costing memory here.
std::string nameForLog(std::string_view name) { return escapeLogText(name.substr(0, kLogLineMaxLength)); }

}  // namespace

Result<Pack> Pack::parse(std::span<const std::uint8_t> bytes) {
  try {
    ByteCursor in(bytes);
    Pack pack;

    std::uint32_t element_count = 0;
    if (!in.u32(element_count)) return EngineError::EndOfStream;
    if (element_count > kPackMaxElements) return EngineError::TooManyElements;
    // An element that survives parsing takes at least 16 input bytes.
    pack.elements_.reserve(std::min<std::size_t>(element_count, in.remaining() / 16));

    for (std::uint32_t e = 0; e < element_count; ++e) {
      std::uint32_t name_field = 0;
      if (!in.u32(name_field)) return EngineError::EndOfStream;
      if (name_field > kPackMaxNameField) return EngineError::StringTooLong;
      if (name_field == 0) return EngineError::InvalidStringLength;
      std::span<const std::uint8_t> name_bytes;
      if (!in.take(name_field - 1, name_bytes)) return EngineError::UnexpectedEof;
      const std::string_view name(reinterpret_cast<const char*>(name_bytes.data()), name_bytes.size());

      std::uint32_t type_code = 0;
      if (!in.u32(type_code)) return EngineError::EndOfStream;
      if (type_code > static_cast<std::uint32_t>(PackValueType::Int64)) {
        logError("Invalid element type %u for '%s'", type_code, nameForLog(name).c_str());
        return EngineError::InvalidElementType;
      }
      const auto type = static_cast<PackValueType>(type_code);

      std::uint32_t value_count = 0;
      if (!in.u32(value_count)) return EngineError::EndOfStream;
      if (value_count > kPackMaxValueNum) {
        logError("Element '%s': type=%u, num_values=%u exceeds MAX_VALUE_NUM", nameForLog(name).c_str(), type_code,
                 value_count);
        return EngineError::TooManyValues;
      }

      PackElement* element = nullptr;
      for (std::uint32_t v = 0; v < value_count; ++v) {
        ReadValue value;
        if (auto read = readValue(in, type, value); !read) return read.error();
        if (element == nullptr) {
          // The element is looked up (and created) only once a value has
          // been read, so a declared-empty element never appears and never
          // conflicts with an earlier one.
          auto found = pack.getOrAddElement(name, type);
          if (!found) return found.error();
          element = *found;
          if (element->valueCount() == 0) {
            // Room for the declared values, but never more than the rest
            // of the input can hold. A merge into an earlier element grows
            // geometrically instead, so repeated names stay linear.
            const std::size_t still_declared = value_count - v - 1;
            const std::size_t can_exist = in.remaining() / minimumWireSize(type);
            element->reserveValues(1 + std::min(still_declared, can_exist));
          }
        }
        if (isBytesType(type)) {
          element->appendBytes(value.bytes);
        } else {
          element->appendNumber(value.number);
        }
      }
    }
    return pack;
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  } catch (const std::length_error&) {
    return EngineError::OutOfMemory;
  }
}

}  // namespace varnel

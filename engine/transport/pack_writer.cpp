// Pack.serialize: the wire form of a Pack. The size is computed first and the
// buffer allocated once, so writing cannot run past its end.

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "transport/pack.h"

namespace varnel {

namespace {

// Writes into a buffer already sized to the measured total, starting at position zero. No write
// checks the end, so every byte written must have been counted by measureElement.
class BigEndianWriter {
 public:
  explicit BigEndianWriter(std::vector<std::uint8_t>& out) : out_(out) {}

  // Writes the low 32 bits, most significant byte first, and drops any higher bits: 0x01020304
  // becomes 01 02 03 04. Sizes, counts and numbers are passed straight in.
  void u32(std::uint64_t value) {
    for (int shift = 24; shift >= 0; shift -= 8) out_[pos_++] = static_cast<std::uint8_t>(value >> shift);
  }
  void u64(std::uint64_t value) {
    for (int shift = 56; shift >= 0; shift -= 8) out_[pos_++] = static_cast<std::uint8_t>(value >> shift);
  }
  // An empty span copies nothing and leaves the position where it was.
  void bytes(std::span<const std::uint8_t> data) {
    if (data.empty()) return;
    std::memcpy(out_.data() + pos_, data.data(), data.size());
    pos_ += data.size();
  }
  void zero() { out_[pos_++] = 0; }
  std::size_t position() const { return pos_; }

 private:
  std::vector<std::uint8_t>& out_;
  std::size_t pos_ = 0;
};

// A Data value that is too long reports DataTooLarge, and either string type reports
// StringTooLong.
EngineError lengthErrorFor(PackValueType type) {
  return type == PackValueType::Data ? EngineError::DataTooLarge : EngineError::StringTooLong;
}

// Bytes of the element on the wire, or the error of a field that does not fit.
Status measureElement(const PackElement& element, std::uint64_t field_limit, std::uint64_t& size) {
  // The name's length prefix is written as its size plus one, so the name must stay below the
  // limit for that prefix to fit.
  if (element.name().size() >= field_limit) return EngineError::StringTooLong;
  const std::size_t count = element.valueCount();
  if (count > field_limit) return EngineError::TooManyValues;

  // Twelve bytes cover the name-length, type and count fields. Example: an Int element named "ab"
  // with two values adds 12 + 2 + 8 = 22.
  size += 12 + element.name().size();
  switch (element.type()) {
    case PackValueType::Int:
      size += 4 * static_cast<std::uint64_t>(count);
      break;
    case PackValueType::Int64:
      size += 8 * static_cast<std::uint64_t>(count);
      break;
    case PackValueType::Data:
    case PackValueType::Str:
    case PackValueType::UniStr: {
      // Each value carries a 4-byte length. A UniStr value also carries a trailing zero byte that
      // counts toward its field, so a UniStr of exactly limit bytes is refused while a Str of the
      // same size passes.
      const bool terminated = element.type() == PackValueType::UniStr;
      for (std::size_t i = 0; i < count; ++i) {
        const std::uint64_t field = element.bytesAt(i).size() + (terminated ? 1 : 0);
        if (field > field_limit) return lengthErrorFor(element.type());
        size += 4 + field;
      }
      break;
    }
  }
  return success();
}

void writeElement(const PackElement& element, BigEndianWriter& out) {
  const auto& name = element.name();
  out.u32(name.size() + 1);
  out.bytes({reinterpret_cast<const std::uint8_t*>(name.data()), name.size()});
  out.u32(static_cast<std::uint32_t>(element.type()));
  const std::size_t count = element.valueCount();
  out.u32(count);
  for (std::size_t i = 0; i < count; ++i) {
    switch (element.type()) {
      case PackValueType::Int:
        out.u32(element.numberAt(i));
        break;
      case PackValueType::Int64:
        out.u64(element.numberAt(i));
        break;
      case PackValueType::Data:
      case PackValueType::Str:
        out.u32(element.bytesAt(i).size());
        out.bytes(element.bytesAt(i));
        break;
      case PackValueType::UniStr:
        out.u32(element.bytesAt(i).size() + 1);
        out.bytes(element.bytesAt(i));
        out.zero();
        break;
    }
  }
}

}  // namespace

Result<std::vector<std::uint8_t>> serializePackWithFieldLimit(const Pack& pack, std::uint64_t field_limit) {
  if (pack.elements().size() > field_limit) return EngineError::TooManyElements;
  // Starts at 4 for the element-count prefix, so the one-element example above comes to 26 bytes
  // in all.
  std::uint64_t size = 4;
  for (const PackElement& element : pack.elements()) {
    if (auto measured = measureElement(element, field_limit, size); !measured) return measured.error();
  }
  // Where size_t is narrower than 64 bits, the measured total may not be addressable.
  if (size > std::numeric_limits<std::size_t>::max()) return EngineError::OutOfMemory;

  std::vector<std::uint8_t> out;
  try {
    // The buffer is allocated only once, here. Either allocation failure becomes OutOfMemory
    // instead of escaping as an exception.
    out.resize(static_cast<std::size_t>(size));
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  } catch (const std::length_error&) {
    return EngineError::OutOfMemory;
  }
  BigEndianWriter writer(out);
  // The writes follow the measuring order field for field, so the writer ends exactly at the end
  // of the buffer.
  writer.u32(pack.elements().size());
  for (const PackElement& element : pack.elements()) writeElement(element, writer);
  return out;
}

Result<std::vector<std::uint8_t>> Pack::serialize() const {
  // A limit of UINT32_MAX keeps every count and length within its 32-bit field.
  return serializePackWithFieldLimit(*this, std::numeric_limits<std::uint32_t>::max());
}

}  // namespace varnel

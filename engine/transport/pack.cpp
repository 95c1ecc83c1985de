/*
 * Implements Pack, a set of named elements in which each name maps to one element of one value
 * type holding any number of values. Names match regardless of ASCII case. index_ maps a folded
 * hash plus the name to the element's position in elements_, and every add goes through
 * getOrAddElement. Numbers live in numbers_, while byte values share one blob_ with end offsets in
 * ends_. The add methods turn allocation failures into OutOfMemory instead of throwing.
 */
#include "transport/pack.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>
#include <new>
#include <stdexcept>

namespace varnel {

namespace {

// Only A to Z are folded; bytes 0x80 and above compare as they are.
constexpr unsigned char foldAscii(unsigned char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<unsigned char>(c - 'A' + 'a') : c;
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

bool isBytesType(PackValueType type) {
  return type == PackValueType::Data || type == PackValueType::Str || type == PackValueType::UniStr;
}

// Example: "Method" and "METHOD" are equal, while names of different lengths never are.
bool packNamesEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (foldAscii(static_cast<unsigned char>(a[i])) != foldAscii(static_cast<unsigned char>(b[i]))) return false;
  }
  return true;
}

bool Pack::FoldedLess::foldedLess(std::string_view a, std::string_view b) {
  // The order is by length first, then by folded bytes, so "zz" sorts before "aaa". Two names that
  // packNamesEqual accepts are neither less nor greater than each other.
  if (a.size() != b.size()) return a.size() < b.size();
  for (std::size_t i = 0; i < a.size(); ++i) {
    const unsigned char x = foldAscii(static_cast<unsigned char>(a[i]));
    const unsigned char y = foldAscii(static_cast<unsigned char>(b[i]));
    if (x != y) return x < y;
  }
  return false;
}

std::uint64_t Pack::foldedHash(std::string_view name) {
  // FNV-1a over the folded bytes; the index stays correct and logarithmic
  // whatever the hash does, it only makes the common case cheap.
  std::uint64_t hash = 0xcbf29ce484222325ULL;
  for (char c : name) {
    hash ^= foldAscii(static_cast<unsigned char>(c));
    hash *= 0x100000001b3ULL;
  }
  return hash;
}

// Byte-typed elements count their end offsets; the others count their numbers.
std::size_t PackElement::valueCount() const {
  return isBytesType(type_) ? ends_.size() : numbers_.size();
}

std::span<const std::uint8_t> PackElement::bytesAt(std::size_t i) const {
  // ends_ holds cumulative end offsets into blob_. After "ab" and "cde", blob_ is "abcde" and
  // ends_ is {2, 5}, so value 1 starts at 2 and is 3 bytes long. `i` must be below valueCount().
  const std::size_t begin = i == 0 ? 0 : ends_[i - 1];
  return std::span<const std::uint8_t>(blob_).subspan(begin, ends_[i] - begin);
}

std::string_view PackElement::textAt(std::size_t i) const {
  const auto bytes = bytesAt(i);
  return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

void PackElement::appendNumber(std::uint64_t value) { numbers_.push_back(value); }

void PackElement::appendBytes(std::span<const std::uint8_t> bytes) {
  // Make room for the offset first: once the bytes are in, nothing can fail,
  // so a failed append leaves the element as it was. Growth stays geometric.
  if (ends_.size() == ends_.capacity()) ends_.reserve(std::max<std::size_t>(8, 2 * ends_.capacity()));
  blob_.insert(blob_.end(), bytes.begin(), bytes.end());
  ends_.push_back(blob_.size());
}

// Reserves in whichever storage the element's type uses; for byte types only the offsets are
// reserved, not blob_.
void PackElement::reserveValues(std::size_t count) {
  if (isBytesType(type_)) {
    ends_.reserve(count);
  } else {
    numbers_.reserve(count);
  }
}

Result<PackElement*> Pack::getOrAddElement(std::string_view name, PackValueType type) {
  const NameProbe probe{foldedHash(name), name};
  // An existing name in any ASCII case returns the same element, but only when the type matches;
  // another type fails with TypeMismatch and adds nothing.
  if (const auto found = index_.find(probe); found != index_.end()) {
    PackElement& element = elements_[found->second];
    if (element.type() != type) return EngineError::TypeMismatch;
    return &element;
  }
  try {
    // The element and its index key keep the spelling of the first add.
    elements_.emplace_back(std::string(name), type);
    try {
      index_.emplace(NameKey{probe.hash, std::string(name)}, elements_.size() - 1);
    } catch (...) {
      elements_.pop_back();
      throw;
    }
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  } catch (const std::length_error&) {
    return EngineError::OutOfMemory;
  }
  return &elements_.back();
}

const PackElement* Pack::findElement(std::string_view name) const {
  const auto found = index_.find(NameProbe{foldedHash(name), name});
  // Returns nullptr when no name matches in any ASCII case.
  return found == index_.end() ? nullptr : &elements_[found->second];
}

Status Pack::addNumber(std::string_view name, PackValueType type, std::uint64_t value) {
  auto element = getOrAddElement(name, type);
  if (!element) return element.error();
  try {
    (*element)->appendNumber(value);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }
  return success();
}

// The 32-bit value is widened into numbers_, and firstInt narrows it back.
Status Pack::addInt(std::string_view name, std::uint32_t value) { return addNumber(name, PackValueType::Int, value); }

Status Pack::addInt64(std::string_view name, std::uint64_t value) {
  return addNumber(name, PackValueType::Int64, value);
}

Status Pack::addBytes(std::string_view name, PackValueType type, std::span<const std::uint8_t> bytes) {
  auto element = getOrAddElement(name, type);
  if (!element) return element.error();
  try {
    (*element)->appendBytes(bytes);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  } catch (const std::length_error&) {
    return EngineError::OutOfMemory;
  }
  return success();
}

Status Pack::addData(std::string_view name, std::span<const std::uint8_t> bytes) {
  return addBytes(name, PackValueType::Data, bytes);
}

Status Pack::addStr(std::string_view name, std::string_view text) {
  return addBytes(name, PackValueType::Str, asBytes(text));
}

Status Pack::addUniStr(std::string_view name, std::string_view text) {
  return addBytes(name, PackValueType::UniStr, asBytes(text));
}

// Returns nothing when the name is absent, has another type, or holds no values; an Int64 element
// is never read as Int. Only the first value is looked at.
std::optional<std::uint32_t> Pack::firstInt(std::string_view name) const {
  const PackElement* element = findElement(name);
  if (element == nullptr || element->type() != PackValueType::Int || element->valueCount() == 0) return std::nullopt;
  return static_cast<std::uint32_t>(element->numberAt(0));
}

std::optional<std::uint64_t> Pack::firstInt64(std::string_view name) const {
  const PackElement* element = findElement(name);
  if (element == nullptr || element->type() != PackValueType::Int64 || element->valueCount() == 0) {
    return std::nullopt;
  }
  return element->numberAt(0);
}

std::optional<std::span<const std::uint8_t>> Pack::firstBytes(std::string_view name, PackValueType type) const {
  const PackElement* element = findElement(name);
  if (element == nullptr || element->type() != type || element->valueCount() == 0) return std::nullopt;
  return element->bytesAt(0);
}

Status Pack::addIp4(std::string_view name, std::uint32_t address) {
  // Each companion name is built in a 64-byte buffer; "@ipv6_scope_id" is
  // the longest suffix (14 bytes), so names over 50 bytes do not fit.
  constexpr std::size_t kCompanionBuffer = 64;
  constexpr std::string_view kLongestSuffix = "@ipv6_scope_id";
  if (name.size() + kLongestSuffix.size() > kCompanionBuffer) return EngineError::OutOfMemory;

  std::string bool_name;
  std::string array_name;
  std::string scope_name;
  try {
    bool_name = std::string(name) + "@ipv6_bool";
    array_name = std::string(name) + "@ipv6_array";
    scope_name = std::string(name) + std::string(kLongestSuffix);
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  }

  static constexpr std::array<std::uint8_t, 16> kNoIpv6{};
  // The companions are added in this order before the address, so if one fails, those already
  // added stay in the pack. The two Int companions get 0, and the array gets sixteen zero bytes.
  if (auto s = addInt(bool_name, 0); !s) return s;
  if (auto s = addData(array_name, kNoIpv6); !s) return s;
  if (auto s = addInt(scope_name, 0); !s) return s;
  return addInt(name, address);
}

// Overwrites the stored bytes and numbers in place with OPENSSL_cleanse. Names, counts and offsets
// stay, so each element keeps its sizes and reads back zeros.
void Pack::wipeValues() {
  for (PackElement& element : elements_) {
    if (!element.blob_.empty()) OPENSSL_cleanse(element.blob_.data(), element.blob_.size());
    if (!element.numbers_.empty()) {
      OPENSSL_cleanse(element.numbers_.data(), element.numbers_.size() * sizeof(std::uint64_t));
    }
  }
}

// With no keys, nothing is added and the function succeeds. Otherwise the flag is set to 1, and
// the 32 bytes are split: the first 16 become the send key and the last 16 the receive key.
Status addUdpAccelerationFields(Pack& pack, std::optional<std::span<const std::uint8_t, 32>> keys) {
  if (!keys) return success();
  if (auto s = pack.addInt("use_udp_acceleration", 1); !s) return s;
  if (auto s = pack.addData("bulk_on_rudp_send_key", keys->first<16>()); !s) return s;
  return pack.addData("bulk_on_rudp_recv_key", keys->last<16>());
}

}  // namespace varnel

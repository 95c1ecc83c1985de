#pragma once

// Pack: the protocol's typed key-value message. Every handshake request and
// answer that is not raw HTTP is one serialized Pack in an HTTP body.

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace varnel {

// The type code carried on the wire; codes 5 and above do not exist.
enum class PackValueType : std::uint32_t {
  Int = 0,     // unsigned 32-bit
  Data = 1,    // byte string
  Str = 2,     // text without terminator
  UniStr = 3,  // UTF-8 text; a 0x00 follows it on the wire only
  Int64 = 4,   // unsigned 64-bit
};

bool isBytesType(PackValueType type);

// Limits the reader enforces; the writer checks none of them.
inline constexpr std::uint32_t kPackMaxElements = 0x20000;
inline constexpr std::uint32_t kPackMaxNameField = 0x6000000;
inline constexpr std::uint32_t kPackMaxValueNum = 65536;
inline constexpr std::uint32_t kPackMaxDataLength = 0x6000000;
inline constexpr std::uint32_t kPackMaxStrLength = 0x6000000;

// ASCII case-insensitive name equality: 'A'..'Z' fold to 'a'..'z', every
// other byte (0x80 and above too) must match exactly.
bool packNamesEqual(std::string_view a, std::string_view b);

// One named element: an ordered list of values that all have its type.
// Numbers and byte strings are held in flat arrays instead of one heap
// object per value, which keeps a large parsed Pack compact.
class PackElement {
 public:
  PackElement(std::string name, PackValueType type) : name_(std::move(name)), type_(type) {}

  // The name exactly as it was first created (its bytes, no terminator).
  const std::string& name() const { return name_; }
  PackValueType type() const { return type_; }
  std::size_t valueCount() const;

  // Value i of an int or int64 element.
  std::uint64_t numberAt(std::size_t i) const { return numbers_[i]; }
  // Value i of a data, str or unistr element; valid until the element changes.
  std::span<const std::uint8_t> bytesAt(std::size_t i) const;
  std::string_view textAt(std::size_t i) const;

 private:
  friend class Pack;

  void appendNumber(std::uint64_t value);
  void appendBytes(std::span<const std::uint8_t> bytes);
  void reserveValues(std::size_t count);

  std::string name_;
  PackValueType type_;
  std::vector<std::uint64_t> numbers_;  // int and int64 values
  std::vector<std::uint8_t> blob_;      // byte values, back to back
  std::vector<std::size_t> ends_;       // end offset of each byte value in blob_
};

class Pack {
 public:
  Pack() = default;
  Pack(Pack&&) noexcept = default;
  Pack& operator=(Pack&&) noexcept = default;
  Pack(const Pack&) = delete;
  Pack& operator=(const Pack&) = delete;

  const std::vector<PackElement>& elements() const { return elements_; }
  bool empty() const { return elements_.empty(); }

  // The element named `name` (case-insensitive) when it has `type`, a new
  // empty one appended at the end when none has that name, TypeMismatch
  // when one has another type. A failure changes nothing.
  Result<PackElement*> getOrAddElement(std::string_view name, PackValueType type);

  // The first element whose name equals `name`, or null.
  const PackElement* findElement(std::string_view name) const;

  // Adding appends one value under the name (creating the element first when
  // needed); TypeMismatch or OutOfMemory. Adding twice gives two values.
  Status addInt(std::string_view name, std::uint32_t value);
  Status addInt64(std::string_view name, std::uint64_t value);
  Status addData(std::string_view name, std::span<const std::uint8_t> bytes);
  Status addStr(std::string_view name, std::string_view text);
  Status addUniStr(std::string_view name, std::string_view text);
  Status addBytes(std::string_view name, PackValueType type, std::span<const std::uint8_t> bytes);

  // An IPv4 value the protocol's way: three companions "@ipv6_bool",
  // "@ipv6_array", "@ipv6_scope_id", then `name` as int `address`, stored
  // unchanged. A name over 50 bytes fails with OutOfMemory and adds nothing.
  Status addIp4(std::string_view name, std::uint32_t address);

  // The readers' view of an element: missing, of another type or without
  // values is absent; otherwise its first value.
  std::optional<std::uint32_t> firstInt(std::string_view name) const;
  std::optional<std::uint64_t> firstInt64(std::string_view name) const;
  std::optional<std::span<const std::uint8_t>> firstBytes(std::string_view name, PackValueType type) const;

  // Overwrites every value with zeros in place (names and types stay), for
  // Packs that carried a credential.
  void wipeValues();

  // The wire form of the whole Pack. Fails with OutOfMemory, or when a count
  // or length does not fit its 32-bit field (the format cannot carry it).
  Result<std::vector<std::uint8_t>> serialize() const;

  // Reads one Pack from the front of `bytes`; trailing bytes are ignored.
  static Result<Pack> parse(std::span<const std::uint8_t> bytes);

 private:
  // The index orders names by a hash of their case-folded bytes, then by
  // length and the folded bytes themselves: most comparisons end on the hash,
  // and even names that collide on purpose cost only a logarithmic number of
  // comparisons, however many elements a peer sends.
  struct NameKey {
    std::uint64_t hash;
    std::string name;
  };
  struct NameProbe {
    std::uint64_t hash;
    std::string_view name;
  };
  struct FoldedLess {
    using is_transparent = void;
    template <class A, class B>
    bool operator()(const A& a, const B& b) const {
      if (a.hash != b.hash) return a.hash < b.hash;
      return foldedLess(a.name, b.name);
    }
    static bool foldedLess(std::string_view a, std::string_view b);
  };
  static std::uint64_t foldedHash(std::string_view name);
  Status addNumber(std::string_view name, PackValueType type, std::uint64_t value);

  std::vector<PackElement> elements_;
  std::map<NameKey, std::size_t, FoldedLess> index_;
};

// The UDP-acceleration offer of a login Pack: nothing without keys, else
// use_udp_acceleration and the send and receive keys (16 bytes each).
Status addUdpAccelerationFields(Pack& pack, std::optional<std::span<const std::uint8_t, 32>> keys);

// Writes `pack` with a smaller field limit than 32 bits, so the refusal of
// overlong counts and lengths can be exercised without gigabytes of data.
Result<std::vector<std::uint8_t>> serializePackWithFieldLimit(const Pack& pack, std::uint64_t field_limit);

}  // namespace varnel

// Byte strings that hold secrets (passwords, private keys). They are wiped
// before their memory goes back to the allocator.
#pragma once

#include <openssl/crypto.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace varnel {

// Wraps a std::string whose bytes are overwritten with OPENSSL_cleanse on destruction and on
// clear(). Copies and moves go through swap, so a replaced value ends up in a temporary that is
// wiped when it is destroyed.
class SecretString {
 public:
  SecretString() = default;
  explicit SecretString(std::string_view text) : value_(text) {}
  SecretString(const SecretString&) = default;
  // Copy-and-swap: the old contents move into copy and are wiped by its destructor.
  SecretString& operator=(const SecretString& other) {
    if (this != &other) {
      SecretString copy(other);
      swap(copy);
    }
    return *this;
  }
  // Swaps with this freshly empty object, so other is left empty.
  SecretString(SecretString&& other) noexcept { swap(other); }
  SecretString& operator=(SecretString&& other) noexcept {
    SecretString taken(std::move(other));
    swap(taken);
    return *this;
  }
  ~SecretString() { wipe(); }

  std::string_view view() const { return value_; }
  const char* c_str() const { return value_.c_str(); }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }
  void swap(SecretString& other) noexcept { value_.swap(other.value_); }
  void clear() {
    wipe();
    value_.clear();
  }

 private:
  void wipe() {
    // Wipes the current size() bytes; an empty string is skipped.
    if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
  }
  std::string value_;
};

// Applies the same wiping scheme as SecretString to raw bytes, with no clear().
class SecretBytes {
 public:
  SecretBytes() = default;
  SecretBytes(const std::uint8_t* data, std::size_t size) : value_(data, data + size) {}
  SecretBytes(const SecretBytes&) = default;
  SecretBytes& operator=(const SecretBytes& other) {
    if (this != &other) {
      SecretBytes copy(other);
      value_.swap(copy.value_);
    }
    return *this;
  }
  SecretBytes(SecretBytes&& other) noexcept { value_.swap(other.value_); }
  // The old bytes end up in taken and are wiped when it goes out of scope.
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    SecretBytes taken(std::move(other));
    value_.swap(taken.value_);
    return *this;
  }
  ~SecretBytes() {
    if (!value_.empty()) OPENSSL_cleanse(value_.data(), value_.size());
  }

  const std::vector<std::uint8_t>& bytes() const { return value_; }
  bool empty() const { return value_.empty(); }
  std::size_t size() const { return value_.size(); }

 private:
  std::vector<std::uint8_t> value_;
};

}  // namespace varnel

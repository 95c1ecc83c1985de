/*
 * Turns a logical adapter name into a short kernel interface name and checks such names. It also
 * keeps a process-wide list of TUN interface indices, each paired with the inode of the calling
 * thread's network namespace and guarded by one mutex. Register adds a pair, unregister removes
 * it, and the query reports whether it is present.
 */
#include "platform/tun_interfaces.h"

#include <sys/stat.h>

#include <algorithm>
#include <mutex>
#include <utility>
#include <vector>

namespace varnel {
namespace {

// An interface index counts within one network namespace: the namespace's
// inode goes with it.
using NamespacedIndex = std::pair<std::uint64_t, std::uint32_t>;

std::uint64_t networkNamespaceOfThisThread() {
  struct stat info {};
  // When stat fails the namespace is 0, so all such indices share that one key.
  if (::stat("/proc/thread-self/ns/net", &info) != 0) return 0;
  return static_cast<std::uint64_t>(info.st_ino);
}

std::mutex& registryMutex() {
  static std::mutex mutex;
  return mutex;
}
std::vector<NamespacedIndex>& registry() {
  static std::vector<NamespacedIndex> indices;
  return indices;
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string kernelInterfaceNameFor(std::string_view logical_name) {
  std::string name;
  bool pending_dash = false;
  // Non-alphanumerics only set pending_dash, and only once name has a character, so no '-' leads
  // or trails. "Varnel VPN" gives "varnel" and then "-vpn".
  for (char c : logical_name) {
    if (!isAsciiAlnum(c)) {
      pending_dash = !name.empty();
      continue;
    }
    if (pending_dash) {
      // A '-' goes in only with room for a character after it: at 14 characters the loop stops, so
      // no name ends in '-'.
      if (name.size() + 1 >= kMaxInterfaceNameLength) break;
      name.push_back('-');
      pending_dash = false;
    }
    if (name.size() >= kMaxInterfaceNameLength) break;
    name.push_back((c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c);
  }
  if (name.empty()) name = "varnel0";
  return name;
}

bool isValidKernelInterfaceName(std::string_view name) {
  if (name.empty() || name.size() > kMaxInterfaceNameLength || name == "." || name == ".." || name[0] == '-') {
    return false;
  }
  for (char c : name) {
    if (!isAsciiAlnum(c) && c != '-' && c != '_' && c != '.') return false;
  }
  return true;
}

void registerTunnelInterface(std::uint32_t index) {
  // Index 0 is never recorded, and the query answers false for it.
  if (index == 0) return;
  const NamespacedIndex key{networkNamespaceOfThisThread(), index};
  std::lock_guard<std::mutex> hold(registryMutex());
  // bad_alloc is caught so nothing throws out of the function.
  try {
    if (std::find(registry().begin(), registry().end(), key) == registry().end()) registry().push_back(key);
  } catch (const std::bad_alloc&) {
    // Unrecorded, the interface is left alone by the host commands.
  }
}

void unregisterTunnelInterface(std::uint32_t index) {
  const NamespacedIndex key{networkNamespaceOfThisThread(), index};
  std::lock_guard<std::mutex> hold(registryMutex());
  // Removes every equal pair; does nothing when the pair is absent.
  std::erase(registry(), key);
}

bool isTunnelInterfaceOfThisProcess(std::uint32_t index) {
  if (index == 0) return false;
  const NamespacedIndex key{networkNamespaceOfThisThread(), index};
  std::lock_guard<std::mutex> hold(registryMutex());
  return std::find(registry().begin(), registry().end(), key) != registry().end();
}

}  // namespace varnel

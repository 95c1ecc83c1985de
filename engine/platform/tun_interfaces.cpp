#include "platform/tun_interfaces.h"

#include <map>
#include <mutex>

namespace varnel {
namespace {

std::mutex& registryLock() {
  static std::mutex lock;
  return lock;
}

std::map<std::string, std::string, std::less<>>& registry() {
  static std::map<std::string, std::string, std::less<>> names;
  return names;
}

bool isAsciiAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

std::string kernelInterfaceNameFor(std::string_view logical_name) {
  std::string name;
  bool pending_dash = false;
  for (char c : logical_name) {
    if (!isAsciiAlnum(c)) {
      pending_dash = !name.empty();
      continue;
    }
    if (pending_dash) {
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

void registerTunnelInterface(std::string_view logical_name, std::string_view kernel_name) {
  std::lock_guard<std::mutex> hold(registryLock());
  registry().insert_or_assign(std::string(logical_name), std::string(kernel_name));
}

void unregisterTunnelInterface(std::string_view logical_name, std::string_view kernel_name) {
  std::lock_guard<std::mutex> hold(registryLock());
  auto found = registry().find(logical_name);
  if (found != registry().end() && found->second == kernel_name) registry().erase(found);
}

std::optional<std::string> tunnelInterfaceFor(std::string_view logical_name) {
  std::lock_guard<std::mutex> hold(registryLock());
  auto found = registry().find(logical_name);
  if (found == registry().end()) return std::nullopt;
  return found->second;
}

}  // namespace varnel

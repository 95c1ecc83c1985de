#include "platform/tun_interfaces.h"

namespace varnel {
namespace {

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

}  // namespace varnel

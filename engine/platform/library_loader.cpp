#include "platform/library_loader.h"

#include <unistd.h>

#include <strings.h>

#include "platform/wintun_api.h"

struct varnel::LoadedLibrary {
  void* (*symbol)(const char* name);
};

namespace varnel {
namespace {

class SystemLibraryLoader final : public LibraryLoader {
 public:
  LoadedLibrary* load(const char* file_name) override {
    if (file_name == nullptr) return nullptr;
    // Library names are matched without regard to case, as the platform
    // whose names these are does.
    if (::strcasecmp(file_name, kWintunLibraryName) != 0) return nullptr;
    // Without the TUN driver the adapter library counts as not installed.
    if (::access("/dev/net/tun", F_OK) != 0) return nullptr;
    return &tun_module_;
  }

  void* symbol(LoadedLibrary* library, const char* name) override {
    return library == nullptr ? nullptr : library->symbol(name);
  }

  void release(LoadedLibrary*) override {}

 private:
  LoadedLibrary tun_module_{&tunWintunSymbol};
};

}  // namespace

LibraryLoader& systemLibraryLoader() {
  static SystemLibraryLoader loader;
  return loader;
}

}  // namespace varnel

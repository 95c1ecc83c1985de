// Loading a library by bare file name and looking up its functions by name.
// This build has no run-time linking of foreign libraries: the system loader
// knows the libraries the engine asks for and hands out the engine's own
// modules that provide them.
#pragma once

namespace varnel {

struct LoadedLibrary;  // opaque; owned by the loader that returned it

class LibraryLoader {
 public:
  virtual ~LibraryLoader() = default;
  // The library, or nullptr when it cannot be loaded.
  virtual LoadedLibrary* load(const char* file_name) = 0;
  // The named function, or nullptr when the library has none of that name.
  virtual void* symbol(LoadedLibrary* library, const char* name) = 0;
  // Gives the library back; a null library is ignored.
  virtual void release(LoadedLibrary* library) = 0;
};

// "wintun.dll" is the TUN-backed adapter module, available when the host has
// the TUN driver (/dev/net/tun); every other name fails to load.
LibraryLoader& systemLibraryLoader();

}  // namespace varnel

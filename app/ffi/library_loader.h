#pragma once

// Opening the engine library at run time and looking its exports up by name.
// The program never links the engine: it finds "libvarnel.so" beside itself
// first and otherwise through the system's library search.

#include <QString>

#include <memory>
#include <optional>

#include "core/result.h"

namespace app {

// One opened engine library. It stays loaded for as long as any holder of
// the pointer lives, so handles and callbacks made from it never outlive it.
class EngineLibrary {
 public:
  ~EngineLibrary();
  EngineLibrary(const EngineLibrary&) = delete;
  EngineLibrary& operator=(const EngineLibrary&) = delete;

  // Opens the library at `path` (a bare file name goes through the system's
  // search); fails with the loader's error text.
  static Result<std::shared_ptr<EngineLibrary>> open(const QString& path);

  // The export's address, or null when the library lacks it.
  void* lookup(const char* name) const;
  const QString& path() const { return _path; }

 private:
  EngineLibrary(void* handle, QString path) : _handle(handle), _path(std::move(path)) {}
  void* _handle;
  QString _path;
};

// The engine's bare file name.
inline constexpr const char* kEngineLibraryName = "libvarnel.so";

// Opens the engine: a library set with setEngineLibraryPath, else
// "libvarnel.so" in the program's folder, else "libvarnel.so" through the
// system's search. A failure carries the loader's error.
Result<std::shared_ptr<EngineLibrary>> loadVarnelLibrary();

// Makes loadVarnelLibrary open this file instead; an empty path restores the
// normal search. For tests and for running from a build folder.
void setEngineLibraryPath(const QString& path);

// The engine's version text. The first successful read is kept for the rest
// of the process; a failed one (no library, no export, a text that is not
// UTF-8) gives none and is tried again next time.
std::optional<QString> getLibraryVersion();

}  // namespace app

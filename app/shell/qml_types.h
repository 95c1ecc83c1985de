#pragma once

// Makes the application's C++ objects known to QML in the module
// Varnel.Core: the singleton `App` (the VarnelApp of the engine) and the
// types it hands out.

class QQmlEngine;

namespace app {

class VarnelApp;

// Registers the types (once per process) and makes `application` the `App`
// of this engine, which must not outlive it.
void attachToQml(QQmlEngine& engine, VarnelApp& application);

// The folder of the application's QML modules in the resources.
inline constexpr char kQmlImportPath[] = "qrc:/qt/qml";

}  // namespace app

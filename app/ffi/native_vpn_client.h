#pragma once

// The application's gate to the engine: one engine handle made from a
// VpnProfile, the blocking connect and data loop on a worker thread of its
// own, and the engine's events and log lines brought to the user-interface
// thread.
//
// Everything here runs on the user-interface thread (the thread the client
// was made on) except the worker, which calls varnel_connect,
// varnel_run_data_loop and varnel_disconnect, and the release of a handle,
// which runs off that thread because varnel_destroy and
// varnel_set_event_callback wait for the engine's client lock. The engine's
// callbacks copy what they receive and post it to the client's thread; they
// never call back into the engine.
//
// Native memory: every text and buffer handed to the engine is owned by the
// handle's session record and freed only after varnel_destroy has returned.

#include <QObject>
#include <QString>
#include <QStringList>
#include <QTimer>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "core/completion.h"
#include "core/result.h"
#include "core/task.h"
#include "ffi/library_loader.h"
#include "ffi/vpn_error.h"
#include "models/connection_stats.h"
#include "models/enumerations.h"
#include "models/vpn_event.h"
#include "models/vpn_profile.h"

namespace app {

namespace ffi {
struct EngineExports;
struct NativeSession;
struct PostTarget;
struct EventEntry;
}  // namespace ffi

class NativeVpnClient : public QObject {
  Q_OBJECT

 public:
  // The leveled logger the owner attaches; engine log lines go to it.
  using Logger = std::function<void(LogLevel level, const QString& message)>;

  // How long disconnect() waits for the run to end.
  static constexpr std::chrono::milliseconds kStopWait{5000};
  static constexpr std::chrono::milliseconds kPollInterval{100};

  // Opens the engine with loadVarnelLibrary() and binds its exports; fails
  // with the loader's error or, for a missing required export, the lookup's.
  static Result<std::shared_ptr<NativeVpnClient>> open();
  // The same over an engine library already opened.
  static Result<std::shared_ptr<NativeVpnClient>> bind(std::shared_ptr<EngineLibrary> library);

  ~NativeVpnClient() override;

  void setLogger(Logger logger) { _logger = std::move(logger); }

  // Creates the engine handle for the profile's login kind and applies every
  // setting. State errors: "Client already created. Call destroy() first.",
  // "VPN profile has no address. DNS resolution must happen at startup.",
  // "Certificate authentication not available in this build",
  // "Failed to create native VPN client".
  VoidResult createFromProfile(const VpnProfile& profile);

  // Starts the worker run and completes when it has ended: none for engine
  // result 0, else NativeVpnException of the code.
  Task<VpnStatus> connectAndRun();
  // Asks the engine to stop and waits up to `wait` for the run to end.
  Task<VpnStatus> disconnect(std::chrono::milliseconds wait = kStopWait);
  // Asks the engine to stop; nothing without a handle.
  void requestStop();

  bool hasHandle() const { return _session != nullptr; }
  bool isRunning() const;
  VpnState state() const;
  bool isConnected() const;
  QString assignedIp() const;
  QString gatewayIp() const;
  QString effectiveServerIp() const;
  ConnectionStats getStats() const;
  // The last error-level line the engine logged while this client received
  // its lines: the engine's own reason for a connect that failed or a
  // session that ended by itself ("" when it gave none).
  QString lastEngineError() const { return _engineErrors.isEmpty() ? QString() : _engineErrors.last(); }
  // The error-level lines of the current run, oldest first (the latest
  // kKeptEngineErrors): the lines before the last say what the last one
  // sums up (a login the server refused, and the server's own words).
  const QStringList& engineErrors() const { return _engineErrors; }
  static constexpr qsizetype kKeptEngineErrors = 16;

  // Releases the engine handle and its native memory; the client may be
  // created again. A run still in progress is asked to stop first, and the
  // handle is released when the worker has left the engine; the user-
  // interface thread never waits for it.
  void destroy();
  // destroy(), then closes the events for good.
  void dispose();
  bool isDisposed() const { return _eventsClosed; }

  // Waits (blocking, bounded) until every released handle has been
  // destroyed; false when the limit passed first. For the program's end and
  // for tests.
  static bool waitForReleases(std::chrono::milliseconds limit);
  // Handles whose release has started and not yet finished.
  static int pendingReleases();

  // "10.1.2.3" for the engine's value whose most significant byte is 10;
  // "" for 0.
  static QString _ipToString(std::uint32_t value);
  static VpnState stateFromCode(int code);

  // Called on this client's thread with what the engine's entry points and
  // the worker posted.
  void deliverEvent(ffi::EventEntry* entry, int type, int value);
  void deliverLog(int level, const QByteArray& text);
  void finishRun(std::uint64_t run, int result);

 signals:
  // One engine event (after the step that emitted it, in order).
  void eventRaised(app::VpnEvent event);
  // The events end (dispose).
  void eventsClosed();

 private:
  explicit NativeVpnClient(std::shared_ptr<EngineLibrary> library,
                           std::unique_ptr<ffi::EngineExports> exports);

  char* nativeText(const QString& text);
  void registerEventCallback();
  void startPolling();
  void stopPolling();
  void pollState();
  void registerLogCallback();
  void unregisterLogCallback();
  static VpnStatus checkResultCode(int code);

  friend struct ffi::PostTarget;

  std::shared_ptr<EngineLibrary> _library;
  std::unique_ptr<ffi::EngineExports> _exports;
  std::shared_ptr<ffi::PostTarget> _post;
  std::shared_ptr<ffi::NativeSession> _session;  // _handle and the native memory
  ffi::EventEntry* _eventEntry = nullptr;        // _eventCallable
  bool _logRegistered = false;                   // _logCallable
  std::shared_ptr<Completion> _runCompleter;
  std::uint64_t _runCounter = 0;
  std::uint64_t _currentRun = 0;
  VpnState _lastState = VpnState::disconnected;
  QTimer* _pollTimer = nullptr;
  bool _eventsClosed = false;
  Logger _logger;
  QStringList _engineErrors;
};

}  // namespace app

#include "ffi/native_vpn_client.h"

#include <QMetaObject>
#include <QPointer>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>
#include <vector>

#include "ffi/engine_exports.h"

namespace app {

namespace ffi {

// The client's thread as seen from engine threads: posts a call to the
// client while it lives. The client detaches it under the lock before it
// goes, so nothing is posted to a dead object.
struct PostTarget {
  explicit PostTarget(NativeVpnClient* client) : client(client) {}

  template <typename F>
  void post(F call) {
    std::lock_guard lock(mutex);
    if (!client) return;
    NativeVpnClient* target = client;
    QMetaObject::invokeMethod(
        target, [target, call = std::move(call)]() mutable { call(*target); }, Qt::QueuedConnection);
  }
  void detach() {
    std::lock_guard lock(mutex);
    client = nullptr;
  }

  std::mutex mutex;
  NativeVpnClient* client;
};

// One registered event entry point. Its address is the callback's user
// data, so it lives until the handle has been destroyed.
struct EventEntry {
  std::shared_ptr<PostTarget> post;
  std::atomic<bool> open{true};
};

// The pending releases of the whole process, for a bounded wait at the end.
struct ReleaseCounter {
  std::mutex mutex;
  std::condition_variable changed;
  int pending = 0;

  static ReleaseCounter& instance() {
    static ReleaseCounter counter;
    return counter;
  }
  void add() {
    std::lock_guard lock(mutex);
    ++pending;
  }
  void done() {
    std::lock_guard lock(mutex);
    --pending;
    changed.notify_all();
  }
};

// One engine handle with everything the engine may still read: the texts
// and buffers handed to it, the event entries, and the library itself. The
// worker and the release share it with the client.
struct NativeSession {
  std::shared_ptr<EngineLibrary> library;
  EngineExports exports;
  Handle handle = nullptr;
  std::vector<std::unique_ptr<char[]>> strings;           // _nativeStrings
  std::vector<std::unique_ptr<std::uint8_t[]>> buffers;   // _nativeBuffers
  std::vector<std::unique_ptr<EventEntry>> eventEntries;  // every entry ever registered

  std::mutex mutex;
  std::atomic<bool> stopWanted{false};  // a stop was asked of this handle
  bool workerInside = false;    // the worker is inside (or about to enter) the engine
  bool releaseWanted = false;   // destroy came while the worker was inside

  // Unregisters the event callback and destroys the handle. Runs off the
  // user-interface thread: both calls wait for the engine's client lock.
  void release() {
    if (exports.setEventCallback && !eventEntries.empty()) exports.setEventCallback(handle, nullptr, nullptr);
    exports.destroy(handle);
    handle = nullptr;
  }
};

void startRelease(std::shared_ptr<NativeSession> session) {
  ReleaseCounter::instance().add();
  std::thread([session = std::move(session)]() mutable {
    session->release();
    session.reset();  // native memory freed after the engine let go of it
    ReleaseCounter::instance().done();
  }).detach();
}

// The process-wide log route: the engine has one log sink for all handles,
// so the most recent client to register receives every line.
//
// Each line waits in the user-interface thread's queue until it is handled
// there. An engine that logs faster than that (a hub member flooding it
// with frames it warns about) would grow the queue without end and hold
// everything behind it: beyond kMaxPendingLines waiting, lines are left
// out and counted, and the next one handled says how many. Error lines
// always go: the last of them is the session's reason.
struct LogRoute {
  static constexpr int kMaxPendingLines = 1000;

  std::mutex mutex;
  std::shared_ptr<PostTarget> post;
  std::atomic<int> pending{0};
  std::atomic<std::uint64_t> leftOut{0};

  static LogRoute& instance() {
    static LogRoute route;
    return route;
  }
};

// One line in the queue; it stops counting as waiting when it is handled
// or dropped with its client.
struct PendingLine {
  PendingLine() { ++LogRoute::instance().pending; }
  ~PendingLine() { --LogRoute::instance().pending; }
  PendingLine(const PendingLine&) = delete;
  PendingLine& operator=(const PendingLine&) = delete;
};

void onEngineEvent(std::int32_t type, std::int32_t value, void* userData) {
  auto* entry = static_cast<EventEntry*>(userData);
  if (!entry || !entry->open.load()) return;
  entry->post->post([entry, type, value](NativeVpnClient& client) { client.deliverEvent(entry, type, value); });
}

void onEngineLog(std::int32_t level, const char* text) {
  auto& route = LogRoute::instance();
  if (level != 0 && route.pending.load() >= LogRoute::kMaxPendingLines) {
    ++route.leftOut;
    return;
  }
  // The text is valid only during this call.
  QByteArray copy(text ? text : "");
  auto waiting = std::make_shared<PendingLine>();
  std::lock_guard lock(route.mutex);
  if (!route.post) return;
  route.post->post([level, copy, waiting](NativeVpnClient& client) {
    if (const std::uint64_t leftOut = LogRoute::instance().leftOut.exchange(0); leftOut > 0) {
      client.deliverLog(1, QByteArray::number(static_cast<qulonglong>(leftOut)) +
                               " engine log lines left out: the engine logged faster than they could be kept");
    }
    client.deliverLog(level, copy);
  });
}

}  // namespace ffi

using ffi::EngineExports;
using ffi::NativeSession;

namespace {

QString noClient() { return QStringLiteral("No native client. Call createFromProfile() first."); }

// Reads a little-endian unsigned integer of N bytes.
template <typename T>
T readLe(const std::uint8_t* bytes) {
  T value = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) value = static_cast<T>((value << 8) | bytes[i]);
  return value;
}

}  // namespace

Result<std::shared_ptr<NativeVpnClient>> NativeVpnClient::open() {
  auto library = loadVarnelLibrary();
  if (auto* failure = library.asFailure()) return Failure{failure->error};
  return bind(library.asSuccess()->value);
}

Result<std::shared_ptr<NativeVpnClient>> NativeVpnClient::bind(std::shared_ptr<EngineLibrary> library) {
  auto exports = EngineExports::bind(*library);
  if (auto* failure = exports.asFailure()) return Failure{failure->error};
  auto bound = std::make_unique<EngineExports>(exports.asSuccess()->value);
  return Success<std::shared_ptr<NativeVpnClient>>{
      std::shared_ptr<NativeVpnClient>(new NativeVpnClient(std::move(library), std::move(bound)))};
}

NativeVpnClient::NativeVpnClient(std::shared_ptr<EngineLibrary> library, std::unique_ptr<EngineExports> exports)
    : _library(std::move(library)),
      _exports(std::move(exports)),
      _post(std::make_shared<ffi::PostTarget>(this)) {}

NativeVpnClient::~NativeVpnClient() {
  destroy();
  _post->detach();
  // The worker's result can no longer be posted here; the waiters of the
  // run end now instead of never.
  if (auto completer = std::move(_runCompleter)) completer->complete();
}

char* NativeVpnClient::nativeText(const QString& text) {
  const QByteArray utf8 = text.toUtf8();
  auto copy = std::make_unique<char[]>(static_cast<std::size_t>(utf8.size()) + 1);
  std::memcpy(copy.get(), utf8.constData(), static_cast<std::size_t>(utf8.size()));
  copy[static_cast<std::size_t>(utf8.size())] = '\0';
  char* raw = copy.get();
  _session->strings.push_back(std::move(copy));
  return raw;
}

VoidResult NativeVpnClient::createFromProfile(const VpnProfile& p) {
  if (_session) return Failure{Exception::badState(QStringLiteral("Client already created. Call destroy() first."))};
  if (p.address.isEmpty()) {
    return Failure{Exception::badState(
        QStringLiteral("VPN profile has no address. DNS resolution must happen at startup."))};
  }
  auto session = std::make_shared<NativeSession>();
  session->library = _library;
  session->exports = *_exports;
  _session = session;
  const EngineExports& e = *_exports;
  const auto port = static_cast<std::uint16_t>(p.port);

  // Every failure below drops the record, and with it the texts made so far.
  auto fail = [this](const QString& message) -> VoidResult {
    _session.reset();
    return Failure{Exception::badState(message)};
  };

  char* address = nativeText(p.address);
  char* hub = nativeText(p.hub);
  ffi::Handle handle = nullptr;
  if (p.authType == VpnAuthType::certificate && p.certPem && p.keyPem) {
    auto toBytes = [this](const QString& text) {
      auto bytes = std::make_unique<std::uint8_t[]>(static_cast<std::size_t>(std::max<qsizetype>(text.size(), 1)));
      for (qsizetype i = 0; i < text.size(); ++i) bytes[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(text[i].unicode() & 0xFF);
      std::uint8_t* raw = bytes.get();
      _session->buffers.push_back(std::move(bytes));
      return raw;
    };
    std::uint8_t* cert = toBytes(*p.certPem);
    std::uint8_t* key = toBytes(*p.keyPem);
    if (!e.createCertificate) return fail(QStringLiteral("Certificate authentication not available in this build"));
    handle = e.createCertificate(address, port, hub, cert, static_cast<std::uint32_t>(p.certPem->size()), key,
                                 static_cast<std::uint32_t>(p.keyPem->size()));
  } else if (!p.username.isEmpty()) {
    char* user = nativeText(p.username);
    char* password = nativeText(p.password);
    handle = e.create(address, port, hub, user, password);
  } else {
    handle = e.createAnonymous(address, port, hub);
  }
  if (!handle) return fail(QStringLiteral("Failed to create native VPN client"));
  session->handle = handle;

  auto text = [this](const QString& value) { return nativeText(value); };
  if (e.setHostname && !p.hostname.isEmpty()) e.setHostname(handle, text(p.hostname));
  e.setEncryption(handle, p.useEncryption);
  e.setCompression(handle, p.useCompression);
  e.setVerifyCertificate(handle, p.verifyCertificate);
  e.setDefaultRoute(handle, p.defaultRoute);
  e.setMtu(handle, static_cast<std::uint16_t>(p.mtu));
  e.setMaxConnections(handle, static_cast<std::uint8_t>(p.maxConnections()));
  e.setHalfConnection(handle, p.connectionMode == ConnectionMode::half);
  e.setQos(handle, p.qos);
  if (e.setUdpAcceleration) e.setUdpAcceleration(handle, p.udpAcceleration);
  if (e.setPlainPassword && p.authType == VpnAuthType::plainPassword) e.setPlainPassword(handle);
  if (e.setConnectTimeout) e.setConnectTimeout(handle, static_cast<std::uint32_t>(p.connectTimeoutMs));
  if (e.setReadTimeout) e.setReadTimeout(handle, static_cast<std::uint32_t>(p.readTimeoutMs));
  if (e.setKeepaliveInterval) e.setKeepaliveInterval(handle, static_cast<std::uint32_t>(p.keepaliveIntervalMs));
  if (e.setIpVersion) {
    const int version = p.ipVersion == IpVersion::v4 ? 4 : p.ipVersion == IpVersion::v6 ? 6 : 0;
    e.setIpVersion(handle, version);
  }
  if (p.proxyType != ProxyType::none && !p.proxyServer.isEmpty() && e.setProxy) {
    const int type = p.proxyType == ProxyType::http ? 1 : 2;
    char* server = text(p.proxyServer);
    char* user = text(p.proxyUsername);
    char* password = text(p.proxyPassword);
    e.setProxy(handle, type, server, static_cast<std::uint16_t>(p.proxyPort), user, password);
  }
  if (e.setAcceptPushedRoutes) e.setAcceptPushedRoutes(handle, p.acceptPushedRoutes);
  if (e.setEnableCustomRoutes) e.setEnableCustomRoutes(handle, p.enableCustomRoutes);
  auto textSetting = [&](ffi::SetText setter, const QString& value) {
    if (setter && !value.isEmpty()) setter(handle, text(value));
  };
  textSetting(e.setIpv4Include, p.ipv4IncludedRoutes);
  textSetting(e.setIpv4Exclude, p.ipv4ExcludedRoutes);
  textSetting(e.setIpv6Include, p.ipv6IncludedRoutes);
  textSetting(e.setIpv6Exclude, p.ipv6ExcludedRoutes);
  textSetting(e.setStaticIpv4, p.staticIpv4);
  textSetting(e.setStaticIpv4Netmask, p.staticIpv4Netmask);
  textSetting(e.setStaticIpv4Gateway, p.staticIpv4Gateway);
  textSetting(e.setStaticIpv6, p.staticIpv6);
  if (e.setStaticIpv6Prefix && p.staticIpv6Prefix > 0) {
    e.setStaticIpv6Prefix(handle, static_cast<std::uint8_t>(p.staticIpv6Prefix));
  }
  textSetting(e.setStaticIpv6Gateway, p.staticIpv6Gateway);
  textSetting(e.setDnsServers, p.dnsServers);
  textSetting(e.setClientStr, p.clientStr);
  if (e.setClientVer && p.clientVer > 0) e.setClientVer(handle, static_cast<std::uint32_t>(p.clientVer));
  if (e.setClientBuild && p.clientBuild > 0) e.setClientBuild(handle, static_cast<std::uint32_t>(p.clientBuild));
  if (e.setOsInfo && !p.osName.isEmpty() && !p.osVersion.isEmpty() && !p.osTitle.isEmpty()) {
    char* name = text(p.osName);
    char* version = text(p.osVersion);
    char* title = text(p.osTitle);
    e.setOsInfo(handle, name, version, title);
  }
  e.setReconnect(handle, p.autoReconnect, static_cast<std::uint32_t>(p.maxReconnectAttempts));

  if (e.setEventCallback) {
    registerEventCallback();
  } else {
    startPolling();
  }
  registerLogCallback();
  return succeeded();
}

void NativeVpnClient::registerEventCallback() {
  if (_eventEntry) _eventEntry->open = false;
  auto entry = std::make_unique<ffi::EventEntry>();
  entry->post = _post;
  _eventEntry = entry.get();
  _session->eventEntries.push_back(std::move(entry));
  _lastState = VpnState::disconnected;
  // No run has started yet, so the engine's lock is free and this returns at once.
  _exports->setEventCallback(_session->handle, &ffi::onEngineEvent, _eventEntry);
}

void NativeVpnClient::deliverEvent(ffi::EventEntry* entry, int type, int value) {
  if (!_session || _eventsClosed || entry != _eventEntry || !entry->open) return;
  const auto eventType = type >= 0 && type <= 4 ? static_cast<VpnEventType>(type) : VpnEventType::errorOccurred;
  const VpnState state = stateFromCode(value);
  if (eventType == VpnEventType::stateChanged && state == _lastState) return;
  _lastState = state;
  emit eventRaised(VpnEvent{eventType, state});
}

void NativeVpnClient::startPolling() {
  _lastState = state();
  stopPolling();
  _pollTimer = new QTimer(this);
  _pollTimer->setInterval(kPollInterval);
  connect(_pollTimer, &QTimer::timeout, this, &NativeVpnClient::pollState);
  _pollTimer->start();
}

void NativeVpnClient::stopPolling() {
  if (!_pollTimer) return;
  _pollTimer->stop();
  _pollTimer->deleteLater();
  _pollTimer = nullptr;
}

void NativeVpnClient::pollState() {
  if (!_session || _eventsClosed) {
    stopPolling();
    return;
  }
  const VpnState now = stateFromCode(_exports->getState(_session->handle));
  if (now == _lastState) return;
  const VpnState previous = _lastState;
  _lastState = now;
  emit eventRaised(VpnEvent{VpnEventType::stateChanged, now});
  if (now == VpnState::connected && previous != VpnState::connected && previous != VpnState::reconnecting) {
    emit eventRaised(VpnEvent{VpnEventType::connected, VpnState::connected});
  } else if (now == VpnState::disconnected) {
    emit eventRaised(VpnEvent{VpnEventType::disconnected, VpnState::disconnected});
  } else if (now == VpnState::errorState) {
    emit eventRaised(VpnEvent{VpnEventType::errorOccurred, VpnState::errorState});
  }
}

void NativeVpnClient::registerLogCallback() {
  if (!_exports->setLogCallback || !_logger) return;
  auto& route = ffi::LogRoute::instance();
  {
    std::lock_guard lock(route.mutex);
    route.post = _post;
  }
  _logRegistered = true;
  _exports->setLogCallback(&ffi::onEngineLog);
}

void NativeVpnClient::unregisterLogCallback() {
  if (!_logRegistered) return;
  _logRegistered = false;
  auto& route = ffi::LogRoute::instance();
  bool current = false;
  {
    std::lock_guard lock(route.mutex);
    current = route.post == _post;
    if (current) route.post.reset();
  }
  // Another client's later registration owns the engine's sink now.
  if (current && _exports->setLogCallback) _exports->setLogCallback(nullptr);
}

void NativeVpnClient::deliverLog(int level, const QByteArray& text) {
  if (!_logger) return;
  const QString message = QString::fromUtf8(text);
  if (level == 0) {
    if (_engineErrors.size() >= kKeptEngineErrors) _engineErrors.removeFirst();
    _engineErrors.append(message);
  }
  switch (level) {
    case 0: _logger(LogLevel::error, message); break;
    case 1: _logger(LogLevel::warning, message); break;
    case 3: _logger(LogLevel::debug, message); break;
    default: _logger(LogLevel::info, message); break;
  }
}

Task<VpnStatus> NativeVpnClient::connectAndRun() {
  if (!_session) co_return Exception::badState(noClient());
  _engineErrors.clear();  // a new run is a new session
  auto completer = Completion::make();
  _runCompleter = completer;
  const std::uint64_t run = ++_runCounter;
  _currentRun = run;
  auto session = _session;
  {
    std::lock_guard lock(session->mutex);
    session->workerInside = true;
    session->stopWanted = false;
  }
  auto post = _post;
  // Until the worker ends, the run counts as cancelled: a client deleted
  // meanwhile ends its waiters with that.
  auto result = std::make_shared<std::atomic<int>>(-12);
  // The worker gets the handle, the three entry addresses and the record
  // that keeps the native memory alive; it touches nothing else.
  auto worker = [session, post, run, result] {
    const auto handle = session->handle;
    int code = session->exports.connect(handle);
    if (code == 0) {
      // varnel_connect clears the stop flag when it begins, so a stop asked
      // for before that moment is passed on again now.
      if (session->stopWanted) session->exports.requestStop(handle);
      code = session->exports.runDataLoop(handle);
      session->exports.disconnect(handle);
    }
    *result = code;
    bool releaseHere = false;
    {
      std::lock_guard lock(session->mutex);
      session->workerInside = false;
      releaseHere = session->releaseWanted;
    }
    post->post([run, code](NativeVpnClient& client) { client.finishRun(run, code); });
    if (releaseHere) {
      session->release();
      ffi::ReleaseCounter::instance().done();
    }
  };
  try {
    std::thread(std::move(worker)).detach();
  } catch (const std::system_error& error) {
    {
      std::lock_guard lock(session->mutex);
      session->workerInside = false;
    }
    _runCompleter.reset();
    co_return Exception(QStringLiteral("Failed to start the engine worker: %1").arg(QString::fromLocal8Bit(error.what())));
  }
  co_await Completion::wait(completer);
  co_return checkResultCode(result->load());
}

void NativeVpnClient::finishRun(std::uint64_t run, int result) {
  if (run != _currentRun || !_runCompleter) return;
  auto completer = std::move(_runCompleter);
  _runCompleter.reset();
  (void)result;
  completer->complete();
}

VpnStatus NativeVpnClient::checkResultCode(int code) {
  if (code == 0) return std::nullopt;
  return NativeVpnException(fromEngineCode(code));
}

Task<VpnStatus> NativeVpnClient::disconnect(std::chrono::milliseconds wait) {
  if (!_session) co_return Exception::badState(noClient());
  requestStop();
  if (auto completer = _runCompleter) co_await Completion::wait(completer, wait);
  co_return std::nullopt;
}

void NativeVpnClient::requestStop() {
  if (!_session) return;
  _session->stopWanted = true;
  _exports->requestStop(_session->handle);
}

bool NativeVpnClient::isRunning() const { return _runCompleter != nullptr; }

VpnState NativeVpnClient::stateFromCode(int code) {
  return code >= 0 && code <= 9 ? static_cast<VpnState>(code) : VpnState::errorState;
}

VpnState NativeVpnClient::state() const {
  if (!_session) return VpnState::disconnected;
  return stateFromCode(_exports->getState(_session->handle));
}

bool NativeVpnClient::isConnected() const { return _session && _exports->isConnected(_session->handle); }

QString NativeVpnClient::_ipToString(std::uint32_t v) {
  if (v == 0) return {};
  return QStringLiteral("%1.%2.%3.%4").arg((v >> 24) % 256).arg((v >> 16) % 256).arg((v >> 8) % 256).arg(v % 256);
}

QString NativeVpnClient::assignedIp() const {
  return _session ? _ipToString(_exports->getAssignedIp(_session->handle)) : QString();
}

QString NativeVpnClient::gatewayIp() const {
  return _session ? _ipToString(_exports->getGatewayIp(_session->handle)) : QString();
}

QString NativeVpnClient::effectiveServerIp() const {
  if (!_session || !_exports->getEffectiveServerIp) return {};
  return _ipToString(_exports->getEffectiveServerIp(_session->handle));
}

ConnectionStats NativeVpnClient::getStats() const {
  if (!_session) return ConnectionStats::zero();
  std::uint8_t record[48] = {};
  if (_exports->getStats(_session->handle, record) != 0) return ConnectionStats::zero();
  ConnectionStats stats;
  stats.bytesSent = static_cast<qint64>(readLe<std::uint64_t>(record + 0));
  stats.bytesReceived = static_cast<qint64>(readLe<std::uint64_t>(record + 8));
  stats.packetsSent = static_cast<qint64>(readLe<std::uint64_t>(record + 16));
  stats.packetsReceived = static_cast<qint64>(readLe<std::uint64_t>(record + 24));
  stats.connectTimeMs = static_cast<qint64>(readLe<std::uint64_t>(record + 32));
  stats.reconnectCount = readLe<std::uint32_t>(record + 40);
  return stats;
}

void NativeVpnClient::destroy() {
  if (!_session) return;
  stopPolling();
  if (_eventEntry) {
    _eventEntry->open = false;
    _eventEntry = nullptr;
  }
  unregisterLogCallback();
  auto session = std::move(_session);
  _session.reset();
  {
    std::lock_guard lock(session->mutex);
    if (session->workerInside) {
      // The worker releases the handle once it has left the engine; until
      // it sees the wish (under this lock) the handle is still alive.
      session->stopWanted = true;
      session->exports.requestStop(session->handle);
      session->releaseWanted = true;
      ffi::ReleaseCounter::instance().add();
      return;
    }
  }
  ffi::startRelease(std::move(session));
}

void NativeVpnClient::dispose() {
  destroy();
  if (_eventsClosed) return;
  _eventsClosed = true;
  emit eventsClosed();
}

bool NativeVpnClient::waitForReleases(std::chrono::milliseconds limit) {
  auto& counter = ffi::ReleaseCounter::instance();
  std::unique_lock lock(counter.mutex);
  return counter.changed.wait_for(lock, limit, [&counter] { return counter.pending == 0; });
}

int NativeVpnClient::pendingReleases() {
  auto& counter = ffi::ReleaseCounter::instance();
  std::lock_guard lock(counter.mutex);
  return counter.pending;
}

}  // namespace app

/*
 * Implements the adapter driver's functions over in-process queues and hands them out through the
 * LibraryLoader interface by function name. Each MemoryWintun owns a State registered in a global
 * list, so a call with a handle finds the instance whose members the handle points at, and a call
 * without one uses the instance the calling thread loaded last, or else the most recently
 * constructed one. Packets injected from the host wait in from_host until receivePacket hands them
 * out one at a time; packets the session sends go into to_host, bounded in bytes by capacity,
 * until takeToHost drains them. Counts record the calls, and Options make chosen steps fail.
 */
#include "platform/memory_wintun.h"

#include <cerrno>

#include <strings.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <type_traits>
#include <vector>
#include <cstring>
#include <string_view>

#include "platform/wake_signal.h"

namespace varnel {
namespace {

// What the driver's opaque handles stand for in this module.
struct MemoryAdapter {
  // Only the addresses of these objects matter: each becomes an opaque handle.
  int unused = 0;
};
struct MemorySession {
  std::vector<std::uint8_t> received;  // the packet handed out by receive
  std::vector<std::uint8_t> pending;   // the packet being sent
};
struct MemoryLibrary {
  int unused = 0;
};

}  // namespace

// One per instance; its queues, flags and counts are changed only while lock is held.
struct MemoryWintun::State {
  Options options;
  mutable std::mutex lock;
  Counts counts;
  MemoryLibrary library;
  MemoryAdapter adapter;
  MemorySession session;
  // At most one adapter and one session are open at a time: creating or starting a second fails
  // until the first is closed or ended.
  bool adapter_open = false;
  bool session_open = false;
  // The byte limit of to_host: the session's requested capacity unless Options set
  // to_host_capacity.
  std::size_t capacity = 0;
  std::deque<std::vector<std::uint8_t>> from_host;
  std::deque<std::vector<std::uint8_t>> to_host;
  // Grows with each send and drops to 0 only in takeToHost; with capacity 4096 and two 2000-byte
  // packets queued, a 200-byte allocation fails since 4000 + 200 > 4096.
  std::size_t to_host_bytes = 0;
  platform::WakeSignal wait;  // readable while from_host holds packets
};

namespace {

// The most recently constructed instance; a destructor clears it only while it still points at
// that instance.
std::atomic<MemoryWintun*> g_current{nullptr};

// Every live instance, so several sessions of one process (the load test)
// each drive their own adapter: a call with a handle finds the instance that
// made the handle, and a create finds the instance whose library the calling
// thread loaded last.
std::mutex g_registry_lock;
std::vector<MemoryWintun::State*> g_live;
thread_local MemoryWintun::State* t_loaded = nullptr;

// Reads g_live, so every caller holds g_registry_lock.
bool isLive(MemoryWintun::State* s) {
  return s != nullptr && std::find(g_live.begin(), g_live.end(), s) != g_live.end();
}

// Called after every change to from_host, so the wait descriptor is readable exactly while packets
// wait.
void signalWait(MemoryWintun::State& state) {
  if (state.from_host.empty()) {
    state.wait.drain();
  } else {
    state.wait.signal();
  }
}

}  // namespace

namespace memory_wintun_detail {

// The handles are addresses of the State's own members, so handles of different instances differ
// and map back to their instance by comparison.
WintunAdapter* adapterHandle(MemoryWintun::State& s) { return reinterpret_cast<WintunAdapter*>(&s.adapter); }
WintunSession* sessionHandle(MemoryWintun::State& s) { return reinterpret_cast<WintunSession*>(&s.session); }

// The instance for a call without a handle.
MemoryWintun::State* state() {
  {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    // isLive guards against a thread's last-loaded instance having been destroyed meanwhile.
    if (isLive(t_loaded)) return t_loaded;
  }
  return MemoryWintun::activeState();
}

// The instance that made `handle` (an adapter or a session handle).
template <typename Handle>
MemoryWintun::State* state(Handle* handle) {
  std::lock_guard<std::mutex> hold(g_registry_lock);
  // A linear search; a handle of a destroyed instance or an unknown pointer yields nullptr.
  for (MemoryWintun::State* s : g_live) {
    if constexpr (std::is_same_v<Handle, WintunAdapter>) {
      if (adapterHandle(*s) == handle) return s;
    } else {
      if (sessionHandle(*s) == handle) return s;
    }
  }
  return nullptr;
}

WintunAdapter* createAdapter(const wchar_t* name, const wchar_t* type, const WintunGuid*) {
  MemoryWintun::State* s = state();
  if (s == nullptr || name == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(s->lock);
  // The names are recorded before the checks, so a test sees them even when creation fails.
  s->counts.adapter_name = wintunNameText(name);
  s->counts.tunnel_type = wintunNameText(type);
  if (s->options.create_fails || s->adapter_open) {
    // The cause a failing driver leaves behind, as the TUN module does.
    if (s->options.create_error != 0) errno = s->options.create_error;
    return nullptr;
  }
  ++s->counts.adapters_created;
  s->adapter_open = true;
  return adapterHandle(*s);
}

void closeAdapter(WintunAdapter* adapter) {
  MemoryWintun::State* s = state(adapter);
  if (s == nullptr || adapter != adapterHandle(*s)) return;
  std::lock_guard<std::mutex> hold(s->lock);
  // A second close changes nothing and is not counted again.
  if (!s->adapter_open) return;
  s->adapter_open = false;
  ++s->counts.adapters_closed;
}

WintunSession* startSession(WintunAdapter* adapter, std::uint32_t capacity) {
  MemoryWintun::State* s = state(adapter);
  if (s == nullptr || adapter != adapterHandle(*s)) return nullptr;
  std::lock_guard<std::mutex> hold(s->lock);
  // The requested capacity is recorded even when the start is refused; a capacity of 0 is always
  // refused.
  s->counts.capacity = capacity;
  if (s->options.start_session_fails || s->session_open || capacity == 0) return nullptr;
  s->session_open = true;
  s->capacity = s->options.to_host_capacity != 0 ? s->options.to_host_capacity : capacity;
  ++s->counts.sessions_started;
  return sessionHandle(*s);
}

void endSession(WintunSession* session) {
  MemoryWintun::State* s = state(session);
  if (s == nullptr || session != sessionHandle(*s)) return;
  std::lock_guard<std::mutex> hold(s->lock);
  if (!s->session_open) return;
  s->session_open = false;
  ++s->counts.sessions_ended;
}

WintunWaitHandle getReadWaitEvent(WintunSession* session) {
  MemoryWintun::State* s = state(session);
  // -1 for a handle no live instance made.
  if (s == nullptr || session != sessionHandle(*s)) return -1;
  return s->wait.descriptor();
}

std::uint8_t* receivePacket(WintunSession* session, std::uint32_t* size) {
  MemoryWintun::State* s = state(session);
  if (s == nullptr || session != sessionHandle(*s) || size == nullptr) return nullptr;
  std::lock_guard<std::mutex> hold(s->lock);
  if (!s->session_open || s->from_host.empty()) return nullptr;
  // The packet moves into session.received, which holds it until a release or the next receive
  // replaces it; the returned pointer refers to that buffer.
  s->session.received = std::move(s->from_host.front());
  s->from_host.pop_front();
  signalWait(*s);
  *size = static_cast<std::uint32_t>(s->session.received.size());
  return s->session.received.data();
}

void releaseReceivePacket(WintunSession* session, const std::uint8_t*) {
  MemoryWintun::State* s = state(session);
  if (s == nullptr || session != sessionHandle(*s)) return;
  std::lock_guard<std::mutex> hold(s->lock);
  // Whatever was handed out is cleared; the pointer argument is not checked.
  s->session.received.clear();
}

std::uint8_t* allocateSendPacket(WintunSession* session, std::uint32_t size) {
  MemoryWintun::State* s = state(session);
  if (s == nullptr || session != sessionHandle(*s)) return nullptr;
  std::lock_guard<std::mutex> hold(s->lock);
  // Refused while the session is closed, for size 0, or when queued bytes plus this packet would
  // exceed capacity; a new allocation replaces any earlier unsent one.
  if (!s->session_open || size == 0 || s->to_host_bytes + size > s->capacity) return nullptr;
  s->session.pending.assign(size, 0);
  return s->session.pending.data();
}

void sendPacket(WintunSession* session, const std::uint8_t* packet) {
  MemoryWintun::State* s = state(session);
  if (s == nullptr || session != sessionHandle(*s)) return;
  std::lock_guard<std::mutex> hold(s->lock);
  // Only the buffer of the last allocation is sent, and only once, since pending is cleared after
  // the move.
  if (packet != s->session.pending.data() || s->session.pending.empty()) return;
  s->to_host_bytes += s->session.pending.size();
  s->to_host.push_back(std::move(s->session.pending));
  s->session.pending.clear();
}

void getAdapterLuid(WintunAdapter* adapter, std::uint64_t* luid) {
  MemoryWintun::State* s = state(adapter);
  if (s == nullptr || adapter != adapterHandle(*s) || luid == nullptr) return;
  *luid = 0x4D454D0000000001ull;  // fixed, so tests can see it was read
}

}  // namespace memory_wintun_detail

namespace {

struct NamedFunction {
  std::string_view name;
  void* function;
};

}  // namespace

// An instance with every Option at its default, so no step fails.
MemoryWintun::MemoryWintun() : MemoryWintun(Options{}) {}

MemoryWintun::MemoryWintun(Options options) : state_(new State()) {
  state_->options = std::move(options);
  {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    g_live.push_back(state_);
  }
  // A new instance becomes the one that calls without a handle fall back to.
  g_current.store(this, std::memory_order_release);
}

MemoryWintun::~MemoryWintun() {
  MemoryWintun* self = this;
  // Leaves g_current alone when a newer instance has taken its place.
  g_current.compare_exchange_strong(self, nullptr, std::memory_order_acq_rel);
  {
    std::lock_guard<std::mutex> hold(g_registry_lock);
    g_live.erase(std::find(g_live.begin(), g_live.end(), state_));
    // t_loaded is per thread, so only this thread's copy is cleared here; other threads are
    // guarded by the isLive check in state().
    if (t_loaded == state_) t_loaded = nullptr;
  }
  delete state_;
}

MemoryWintun::State* MemoryWintun::activeState() {
  MemoryWintun* instance = g_current.load(std::memory_order_acquire);
  return instance == nullptr ? nullptr : instance->state_;
}

LoadedLibrary* MemoryWintun::load(const char* file_name) {
  std::lock_guard<std::mutex> hold(state_->lock);
  // Names are compared without regard to case, as the system loader does.
  if (state_->options.load_fails || file_name == nullptr || ::strcasecmp(file_name, kWintunLibraryName) != 0) {
    return nullptr;
  }
  ++state_->counts.loads;
  {
    std::lock_guard<std::mutex> registry(g_registry_lock);
    // Later handle-less calls on this thread, such as createAdapter, go to this instance.
    t_loaded = state_;
  }
  return reinterpret_cast<LoadedLibrary*>(&state_->library);
}

void* MemoryWintun::symbol(LoadedLibrary* library, const char* name) {
  if (library != reinterpret_cast<LoadedLibrary*>(&state_->library) || name == nullptr) return nullptr;
  // Lets a test make a single function absent from the library.
  if (state_->options.missing_function == name) return nullptr;
  using namespace memory_wintun_detail;
  // Built once and shared by every instance; the handles the functions get decide which instance
  // they act on.
  static const NamedFunction table[] = {
      {"WintunCreateAdapter", reinterpret_cast<void*>(&createAdapter)},
      {"WintunCloseAdapter", reinterpret_cast<void*>(&closeAdapter)},
      {"WintunStartSession", reinterpret_cast<void*>(&startSession)},
      {"WintunEndSession", reinterpret_cast<void*>(&endSession)},
      {"WintunGetReadWaitEvent", reinterpret_cast<void*>(&getReadWaitEvent)},
      {"WintunReceivePacket", reinterpret_cast<void*>(&receivePacket)},
      {"WintunReleaseReceivePacket", reinterpret_cast<void*>(&releaseReceivePacket)},
      {"WintunAllocateSendPacket", reinterpret_cast<void*>(&allocateSendPacket)},
      {"WintunSendPacket", reinterpret_cast<void*>(&sendPacket)},
      {"WintunGetAdapterLUID", reinterpret_cast<void*>(&getAdapterLuid)},
  };
  for (const NamedFunction& entry : table) {
    if (entry.name == name) return entry.function;
  }
  return nullptr;
}

void MemoryWintun::release(LoadedLibrary* library) {
  // Only this instance's own library is counted; releasing does nothing else.
  if (library != reinterpret_cast<LoadedLibrary*>(&state_->library)) return;
  std::lock_guard<std::mutex> hold(state_->lock);
  ++state_->counts.releases;
}

void MemoryWintun::injectFromHost(std::span<const std::uint8_t> packet) {
  std::lock_guard<std::mutex> hold(state_->lock);
  state_->from_host.emplace_back(packet.begin(), packet.end());
  // The wait descriptor becomes readable as soon as a packet is queued.
  signalWait(*state_);
}

std::vector<std::vector<std::uint8_t>> MemoryWintun::takeToHost() {
  std::lock_guard<std::mutex> hold(state_->lock);
  std::vector<std::vector<std::uint8_t>> packets(std::make_move_iterator(state_->to_host.begin()),
                                                 std::make_move_iterator(state_->to_host.end()));
  state_->to_host.clear();
  // Draining frees the whole capacity for further sends.
  state_->to_host_bytes = 0;
  return packets;
}

MemoryWintun::Counts MemoryWintun::counts() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->counts;
}

bool MemoryWintun::sessionRunning() const {
  std::lock_guard<std::mutex> hold(state_->lock);
  return state_->session_open;
}

}  // namespace varnel

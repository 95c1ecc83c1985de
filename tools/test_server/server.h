// The test VPN server: a TLS listener on one port, a thread per accepted
// connection that runs the handshake (cluster probe, signature upload and
// hello, login or additional connection) and then, for a logged-in session,
// that connection's block stream into the virtual hub.
#pragma once

#include <atomic>
#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "event_log.h"
#include "gateway.h"
#include "hub.h"
#include "platform/unique_fd.h"
#include "platform/wake_signal.h"
#include "server_options.h"
#include "session.h"
#include "tap_bridge.h"
#include "tls_stream.h"
#include "udp_fast_path.h"

namespace varnel::testserver {

class Server {
 public:
  Server(const ServerOptions& options, ServerTlsContext& tls, EventLog& events);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds and listens; an error text, empty on success.
  std::string listen();
  std::uint16_t port() const { return port_; }
  // Accepts until requestStop, then ends every connection and returns.
  void run();
  // Callable from any thread.
  void requestStop();

  Hub& hub() { return hub_; }
  Gateway* gateway() { return gateway_.get(); }
  UdpAccelServer* udp() { return udp_.get(); }

 private:
  struct Live {
    std::uint64_t id = 0;
    std::thread thread;
    // Weak, so a connection's socket closes as soon as its thread is done.
    std::weak_ptr<TlsStream> stream;
    std::atomic<bool> done{false};
    // Until it logged in or joined a session; guarded by live_mutex_.
    bool handshaking = true;
    // Shut down to make room; its thread ends on its own.
    bool dropped = false;
  };

  void serve(std::uint64_t id, const std::shared_ptr<TlsStream>& stream);
  void handleLogin(std::uint64_t id, TlsStream& stream, const Pack& request,
                   std::span<const std::uint8_t, 20> random);
  void handleAdditional(std::uint64_t id, TlsStream& stream, const Pack& request);
  void runDataConnection(const std::shared_ptr<Session>& session, const std::shared_ptr<DataConnection>& connection,
                         TlsStream& stream);
  void endSession(const std::shared_ptr<Session>& session);
  // Applies a scripted misbehaviour at `step` when one is set and it ends
  // the exchange; true when the caller must stop.
  bool misbehave(Step step, std::uint64_t id, TlsStream& stream);
  void sendRefusal(TlsStream& stream, std::uint32_t code, const std::string& text);
  // Holds a connection without answering until the peer leaves or the
  // server stops.
  void hold(TlsStream& stream);
  void closeGently(TlsStream& stream);
  // The connection is past its handshake: a full server no longer drops it
  // to make room.
  void handshakeDone(std::uint64_t id);
  // Before a new connection is served (live_mutex_ held): true when there is
  // room for it; a full server makes room by dropping the connection that
  // has been idle longest in its handshake.
  bool makeRoom();
  // Shuts down the connection still in its handshake that has been idle
  // longest (live_mutex_ held); false when there is none. One at a time:
  // nothing more while a connection dropped before has not ended yet.
  bool dropIdlest(const char* reason, bool one_at_a_time);
  // Ends the accept loop's wait (a stop, or a connection that ended).
  void wake();
  void reap();
  void event(const std::string& line) { events_.write(line); }

  const ServerOptions& options_;
  ServerTlsContext& tls_;
  EventLog& events_;
  Hub hub_;
  std::shared_ptr<Gateway> gateway_;
  std::unique_ptr<UdpAccelServer> udp_;
  std::shared_ptr<TapBridge> tap_;
  platform::UniqueFd listen_fd_;
  platform::WakeSignal wake_signal_;
  std::uint16_t port_ = 0;
  // Accepts that failed for want of a descriptor, for the stats line: a
  // listener polled while none is free would fail thousands of times a
  // second.
  std::uint64_t accepts_out_of_descriptors_ = 0;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> next_connection_{1};
  std::atomic<std::uint64_t> next_session_{1};

  std::mutex live_mutex_;
  std::list<Live> live_;

  std::mutex sessions_mutex_;
  std::map<SessionKey, std::shared_ptr<Session>> sessions_;
};

}  // namespace varnel::testserver

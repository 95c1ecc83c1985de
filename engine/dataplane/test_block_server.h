// Test helper: the server's end of one data connection, in this process.
// It accepts one TLS connection, parses the block stream the client sends
// (frames, inflated when asked, and keep-alives) and writes whatever the
// test queues. It can close or reset the connection on request, or write
// bytes that are not TLS.
#pragma once

#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "dataplane/block_codec.h"
#include "transport/test_peers.h"
#include "transport/tls_socket.h"

namespace varnel::testing {

// A client connection to a test server on 127.0.0.1 (certificate checks
// off).
inline Result<TlsSocket> connectLoopbackTls(std::uint16_t port) {
  TlsOptions options;
  options.skip_verify = true;
  options.timeout_ms = 5000;
  options.tcp_nodelay = true;
  return TlsSocket::connect("127.0.0.1", port, options);
}

class BlockServer {
 public:
  explicit BlockServer(bool inflate = false)
      : inflate_(inflate), server_([this](SSL* ssl, int fd) { serve(ssl, fd); }) {}
  ~BlockServer() {
    stop_ = true;
    server_.join();
  }

  std::uint16_t port() const { return server_.port(); }

  // A client connection to this server.
  Result<TlsSocket> connect() { return connectLoopbackTls(port()); }

  void send(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    outgoing_.push_back(std::move(bytes));
  }
  // While paused the server reads nothing, so the client's writes back up.
  void pauseReading(bool paused) { paused_ = paused; }
  // Reads at most this many bytes a second (0: as fast as they come), so
  // what the client sends waits in its socket as behind a slow link.
  void limitReading(std::uint64_t bytes_per_second) { read_rate_ = bytes_per_second; }
  // Closes the connection with a TLS close notify.
  void closeConnection() { close_ = true; }
  // Ends the connection with a TCP reset.
  void resetConnection() { reset_ = true; }
  // Bytes written to the socket itself, past TLS: a record the client
  // cannot read.
  void sendPastTls(std::vector<std::uint8_t> bytes) {
    std::lock_guard<std::mutex> hold(mutex_);
    raw_.push_back(std::move(bytes));
  }

  std::vector<std::vector<std::uint8_t>> frames() {
    std::lock_guard<std::mutex> hold(mutex_);
    return frames_;
  }
  std::size_t keepAlives() {
    std::lock_guard<std::mutex> hold(mutex_);
    return keepalives_;
  }
  std::size_t messages() {
    std::lock_guard<std::mutex> hold(mutex_);
    return messages_;
  }
  std::uint64_t bytesReceived() {
    std::lock_guard<std::mutex> hold(mutex_);
    return bytes_;
  }

  // Waits (at most 10 s) until `done` holds for the server's state.
  template <typename Pred>
  bool waitFor(Pred done) {
    std::unique_lock<std::mutex> hold(mutex_);
    return changed_.wait_for(hold, std::chrono::seconds(10), [&] { return done(*this); });
  }
  // The unlocked views for waitFor's predicate.
  std::size_t framesLocked() const { return frames_.size(); }
  std::size_t keepAlivesLocked() const { return keepalives_; }
  bool closedLocked() const { return closed_; }

 private:
  void serve(SSL* ssl, int fd) {
    std::uint8_t buffer[65536];
    if (read_rate_ > 0) {
      // A small window, so what it does not read yet waits at the client.
      int room = 65536;
      ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &room, sizeof room);
    }
    while (!stop_) {
      if (close_) {
        SSL_shutdown(ssl);
        break;
      }
      if (reset_) {
        const linger abortive{1, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive);
        break;
      }
      std::vector<std::vector<std::uint8_t>> to_send;
      std::vector<std::vector<std::uint8_t>> past_tls;
      {
        std::lock_guard<std::mutex> hold(mutex_);
        to_send.swap(outgoing_);
        past_tls.swap(raw_);
      }
      for (auto& bytes : past_tls) (void)::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      for (auto& bytes : to_send) {
        std::size_t done = 0;
        while (done < bytes.size()) {
          int n = SSL_write(ssl, bytes.data() + done, static_cast<int>(bytes.size() - done));
          if (n <= 0) break;
          done += static_cast<std::size_t>(n);
        }
      }
      if (paused_) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      if (SSL_pending(ssl) <= 0) {
        pollfd entry{fd, POLLIN, 0};
        if (::poll(&entry, 1, 5) <= 0) continue;
      }
      const std::uint64_t rate = read_rate_;
      // Small reads, so the pace holds the client back evenly.
      int n = SSL_read(ssl, buffer, rate > 0 ? 4096 : static_cast<int>(sizeof(buffer)));
      if (n <= 0) {
        int code = SSL_get_error(ssl, n);
        if (code == SSL_ERROR_WANT_READ || code == SSL_ERROR_WANT_WRITE) continue;
        break;
      }
      if (rate > 0) std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::uint64_t>(n) * 1000000 / rate));
      std::lock_guard<std::mutex> hold(mutex_);
      bytes_ += static_cast<std::uint64_t>(n);
      input_.insert(input_.end(), buffer, buffer + n);
      parse();
      changed_.notify_all();
    }
    std::lock_guard<std::mutex> hold(mutex_);
    closed_ = true;
    changed_.notify_all();
  }

  // Takes every complete message off the front of the input.
  void parse() {
    for (;;) {
      if (input_.size() < 4) return;
      std::uint32_t count = getU32(input_.data());
      if (count == kKeepAliveMarker) {
        if (input_.size() < 8) return;
        std::uint32_t size = getU32(input_.data() + 4);
        if (input_.size() < 8 + size) return;
        input_.erase(input_.begin(), input_.begin() + 8 + size);
        ++keepalives_;
        continue;
      }
      std::size_t at = 4;
      std::vector<std::vector<std::uint8_t>> blocks;
      for (std::uint32_t i = 0; i < count; ++i) {
        if (input_.size() < at + 4) return;
        std::uint32_t size = getU32(input_.data() + at);
        if (input_.size() < at + 4 + size) return;
        blocks.emplace_back(input_.begin() + static_cast<std::ptrdiff_t>(at + 4),
                            input_.begin() + static_cast<std::ptrdiff_t>(at + 4 + size));
        at += 4 + size;
      }
      input_.erase(input_.begin(), input_.begin() + static_cast<std::ptrdiff_t>(at));
      ++messages_;
      for (auto& block : blocks) frames_.push_back(inflate_ ? inflated(block) : block);
    }
  }

  static std::vector<std::uint8_t> inflated(const std::vector<std::uint8_t>& block) {
    std::vector<std::uint8_t> out(4096);
    uLongf length = out.size();
    if (uncompress(out.data(), &length, block.data(), block.size()) != Z_OK) return {};
    out.resize(length);
    return out;
  }

  bool inflate_;
  std::atomic<bool> stop_{false};
  std::atomic<bool> close_{false};
  std::atomic<bool> reset_{false};
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> read_rate_{0};
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<std::vector<std::uint8_t>> outgoing_;
  std::vector<std::vector<std::uint8_t>> raw_;
  std::vector<std::uint8_t> input_;
  std::vector<std::vector<std::uint8_t>> frames_;
  std::size_t keepalives_ = 0;
  std::size_t messages_ = 0;
  std::uint64_t bytes_ = 0;
  bool closed_ = false;
  InProcessTlsServer server_;
};

}  // namespace varnel::testing

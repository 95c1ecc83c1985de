/*
 * Keeps one process-wide dial callback in an atomic, stored with release and loaded with acquire,
 * so any thread reads a complete value.
 */
#include "transport/tcp_dial_slot.h"

#include <atomic>

namespace varnel {
namespace {

std::atomic<TcpDialCallback> g_dial_callback{nullptr};

}  // namespace

void setTcpDialCallback(TcpDialCallback callback) { g_dial_callback.store(callback, std::memory_order_release); }

TcpDialCallback tcpDialCallback() { return g_dial_callback.load(std::memory_order_acquire); }

}  // namespace varnel

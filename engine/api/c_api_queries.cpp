// Exports: state, statistics and address queries. None takes the lock.
#include "session/client.h"
#include "varnel.h"

extern "C" {

// A NULL handle reads as 0, which is the same value a freshly created handle reports.
int32_t varnel_get_state(VarnelClient* client) {
  if (client == nullptr) return 0;
  // Reads the atomic directly; client->lock is not taken.
  return static_cast<int32_t>(client->state.load(std::memory_order_acquire));
}

bool varnel_is_connected(VarnelClient* client) {
  return client != nullptr && client->state.load(std::memory_order_acquire) == varnel::ConnectionState::connected;
}

int32_t varnel_get_stats(VarnelClient* client, CStats* out) {
  if (client == nullptr || out == nullptr) return VARNEL_INVALID_ARGUMENT;
  // Each counter is a separate relaxed load, so the copy is not one consistent snapshot: a packet
  // counted between two loads can appear in one field and not in another.
  out->bytes_sent = client->bytes_sent.load(std::memory_order_relaxed);
  out->bytes_received = client->bytes_received.load(std::memory_order_relaxed);
  out->packets_sent = client->packets_sent.load(std::memory_order_relaxed);
  out->packets_received = client->packets_received.load(std::memory_order_relaxed);
  out->connected_at_ms = client->connected_at_ms.load(std::memory_order_relaxed);
  out->reconnect_count = client->reconnect_count.load(std::memory_order_relaxed);
  // Written explicitly so the host never sees leftover bytes here; the test fills the struct with
  // 0xAB beforehand to check this.
  out->reserved = 0;
  return VARNEL_OK;
}

// These five return 0 for a NULL handle, which is also what a fresh handle returns before any
// address is stored.
uint32_t varnel_get_assigned_ip(VarnelClient* client) { return client ? client->assigned_ip.load() : 0; }
uint32_t varnel_get_assigned_mask(VarnelClient* client) { return client ? client->assigned_mask.load() : 0; }
uint32_t varnel_get_gateway_ip(VarnelClient* client) { return client ? client->gateway_ip.load() : 0; }
uint32_t varnel_get_assigned_dns1(VarnelClient* client) { return client ? client->assigned_dns1.load() : 0; }
uint32_t varnel_get_assigned_dns2(VarnelClient* client) { return client ? client->assigned_dns2.load() : 0; }

uint32_t varnel_get_effective_server_ip(VarnelClient* client) {
  return client ? client->effective_server_ipv4.load(std::memory_order_acquire) : 0;
}

}  // extern "C"

// The host depends on this layout: connected_at_ms starts at byte 32 and takes 8 bytes, up to 40;
// reconnect_count and reserved take 4 bytes each, ending at 44 and 48.
static_assert(sizeof(CStats) == 48, "CStats is shared with the host");
static_assert(offsetof(CStats, connected_at_ms) == 32 && offsetof(CStats, reconnect_count) == 40 &&
                  offsetof(CStats, reserved) == 44,
              "CStats layout is shared with the host");

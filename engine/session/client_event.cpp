/*
 * Builds engine events and hands them to the one sink a client has published. raiseEvent reads the
 * published EventSink pointer and calls it on the raising thread. The two install functions swap
 * that pointer and keep every sink and FFI context they ever created in the client's kept vectors,
 * so a delivery still running elsewhere never touches freed memory. The FFI path installs
 * ffiDispatchEvent as the sink function with an FfiEventContext as its context, and flattens each
 * event to a type and one integer.
 */
#include "session/client_event.h"

#include <algorithm>
#include <memory>
#include <new>

#include "session/client.h"
#include "base/log.h"

namespace varnel {

ClientEvent ClientEvent::stateChanged(ConnectionState from, ConnectionState to) {
  ClientEvent event;
  event.tag = ClientEventTag::state_changed;
  event.old_state = from;
  event.new_state = to;
  return event;
}

ClientEvent ClientEvent::connectedTo(std::uint32_t server_ip, std::uint32_t assigned_ip, std::uint32_t gateway_ip) {
  ClientEvent event;
  event.tag = ClientEventTag::connected;
  event.server_ip = server_ip;
  event.address = assigned_ip;
  event.gateway = gateway_ip;
  return event;
}

ClientEvent ClientEvent::disconnectedFor(std::uint8_t reason) {
  ClientEvent event;
  event.tag = ClientEventTag::disconnected;
  event.reason = reason;
  return event;
}

ClientEvent ClientEvent::dhcpConfigured(std::uint32_t address, std::uint32_t netmask, std::uint32_t gateway) {
  ClientEvent event;
  event.tag = ClientEventTag::dhcp_configured;
  event.address = address;
  event.netmask = netmask;
  event.gateway = gateway;
  return event;
}

void raiseEvent(VarnelClient& client, const ClientEvent& event) {
  // Acquire pairs with the release stores in installEventSink, so the function and context written
  // before publication are the ones seen here.
  const EventSink* sink = client.event_sink.load(std::memory_order_acquire);
  if (sink == nullptr || sink->function == nullptr) return;
  sink->function(event, sink->context);
}

void ffiDispatchEvent(const ClientEvent& event, void* context) {
  const auto* ffi = static_cast<const FfiEventContext*>(context);
  if (ffi == nullptr || ffi->callback == nullptr) return;
  std::int32_t type = 0;
  std::int32_t value = 0;
  switch (event.tag) {
    case ClientEventTag::state_changed: {
      type = VARNEL_EVENT_STATE_CHANGED;
      auto state = static_cast<std::int32_t>(event.new_state);
      // A state number at or past kConnectionStateCount is reported as 0 rather than passed
      // through.
      value = state < kConnectionStateCount ? state : 0;
      break;
    }
    case ClientEventTag::connected:
      type = VARNEL_EVENT_CONNECTED;
      value = static_cast<std::int32_t>(ConnectionState::connected);
      break;
    case ClientEventTag::disconnected:
      // Only the type is passed; the event's reason is not forwarded, so value stays 0.
      type = VARNEL_EVENT_DISCONNECTED;
      break;
    case ClientEventTag::stats_updated:
      type = VARNEL_EVENT_STATS_UPDATED;
      break;
    case ClientEventTag::error_occurred:
      type = VARNEL_EVENT_ERROR;
      break;
    // Tags without a case here, dhcp_configured among them, are logged and produce no callback.
    default:
      logWarning("ffiDispatchEvent: unhandled event type (new variant added?)");
      return;
  }
  ffi->callback(type, value, ffi->user_data);
}

bool installEventSink(VarnelClient& client, EventSinkFunction function, void* context) {
  // Unpublish first: from here on no new delivery picks the old sink up.
  client.event_sink.store(nullptr, std::memory_order_release);
  if (function == nullptr) return true;
  try {
    auto sink = std::make_unique<EventSink>();
    sink->function = function;
    sink->context = context;
    // Room is made before the sink is published, so the push below cannot
    // throw; it grows geometrically, as a host that replaces its callback
    // often would otherwise pay a copy of every kept sink each time.
    auto& kept = client.kept_event_sinks;
    // Example: a full vector of capacity 8 grows to 16, and an empty one jumps straight to 8. Were
    // the push able to throw after the store, the unique_ptr would free a sink that is already
    // published.
    if (kept.size() == kept.capacity()) kept.reserve(std::max<std::size_t>(8, kept.capacity() * 2));
    client.event_sink.store(sink.get(), std::memory_order_release);
    client.kept_event_sinks.push_back(std::move(sink));
    return true;
  } catch (const std::bad_alloc&) {
    return false;
  }
}

bool installFfiEventSink(VarnelClient& client, EventCallback callback, void* user_data) {
  if (callback == nullptr) return installEventSink(client, nullptr, nullptr);
  client.event_sink.store(nullptr, std::memory_order_release);
  try {
    auto context = std::make_unique<FfiEventContext>();
    context->callback = callback;
    context->user_data = user_data;
    // Only one slot is reserved, and the context is kept before its sink is installed. If
    // installEventSink then fails, the context stays kept and the client is left with no sink.
    client.kept_ffi_contexts.reserve(client.kept_ffi_contexts.size() + 1);
    FfiEventContext* raw = context.get();
    client.kept_ffi_contexts.push_back(std::move(context));
    return installEventSink(client, &ffiDispatchEvent, raw);
  } catch (const std::bad_alloc&) {
    return false;
  }
}

}  // namespace varnel

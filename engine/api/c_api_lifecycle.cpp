// Exports: create, destroy, connect, disconnect, run and stop.
#include "api/c_api_support.h"
#include "api/client_lifecycle.h"
#include "session/client.h"
#include "api/connect_sequence.h"
#include "api/teardown.h"
#include "platform/sleep.h"
#include "varnel.h"

using namespace varnel;

extern "C" {

VarnelClient* varnel_create(const char* server, uint16_t port, const char* hub, const char* username,
                            const char* password) {
  return createPasswordClient(textArg(server), port, textArg(hub), textArg(username), textArg(password));
}

VarnelClient* varnel_create_anonymous(const char* server, uint16_t port, const char* hub) {
  return createAnonymousClient(textArg(server), port, textArg(hub));
}

VarnelClient* varnel_create_certificate(const char* server, uint16_t port, const char* hub, const uint8_t* cert_pem,
                                        uint32_t cert_len, const uint8_t* key_pem, uint32_t key_len) {
  return createCertificateClient(textArg(server), port, textArg(hub), cert_pem, cert_len, key_pem, key_len);
}

void varnel_destroy(VarnelClient* client) {
  guarded([&] { destroyClient(client); });
}

int32_t varnel_connect(VarnelClient* client) {
  if (client == nullptr) return VARNEL_INVALID_ARGUMENT;
  try {
    return connectClient(*client);
  } catch (...) {
    return VARNEL_INTERNAL_ERROR;
  }
}

int32_t varnel_disconnect(VarnelClient* client) {
  if (client == nullptr) return VARNEL_INVALID_ARGUMENT;
  // Raised before waiting for the lock, so a connect in progress ends at its
  // next stop check and lets go of the lock. A running session's loop is
  // stopped by disconnect itself, once the session is disconnecting and the
  // user's request recorded: raised here, the flag would let the loop end
  // the session first, as if the host had only asked it to stop.
  if (client->state.load() != ConnectionState::connected) client->requestStop();
  guarded([&] { disconnect(*client); });
  return VARNEL_OK;
}

int32_t varnel_run_data_loop(VarnelClient* client) {
  if (client == nullptr) return VARNEL_INVALID_ARGUMENT;
  {
    std::lock_guard<std::mutex> hold(client->lock);
    DataLoopThread* record = client->data_loop_thread.get();
    // Woken by a stop request, the loop may have ended and torn the session
    // down before the host comes to wait for it: the host's first wait for
    // the session it stopped still finds the loop it started.
    const bool stopped_by_host = record != nullptr && client->stop_requested.isSet() && !record->waited;
    if (!dataLoopRecorded(*client) && !stopped_by_host) return VARNEL_NOT_CONNECTED;
    record->waited = true;
  }
  // Woken when the loop's thread clears the flag: a host thread waiting
  // here for an idle session costs nothing.
  client->loop_running.waitWhileSet();
  return VARNEL_OK;
}

void varnel_request_stop(VarnelClient* client) {
  if (client == nullptr) return;
  client->requestStop();
}

}  // extern "C"

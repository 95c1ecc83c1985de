// Creating and freeing handles, and the connect steps a handle uses.
#pragma once

#include <cstdint>
#include <string_view>

#include "session/client.h"

namespace varnel {

// The connect steps the handle uses.
ConnectSteps& stepsOf(VarnelClient& client);

// The create functions behind varnel_create*. nullptr when a required text
// is empty, a length 0, or memory runs out.
VarnelClient* createPasswordClient(std::string_view server, std::uint16_t port, std::string_view hub,
                                   std::string_view username, std::string_view password);
VarnelClient* createAnonymousClient(std::string_view server, std::uint16_t port, std::string_view hub);
VarnelClient* createCertificateClient(std::string_view server, std::uint16_t port, std::string_view hub,
                                      const std::uint8_t* cert_pem, std::uint32_t cert_len,
                                      const std::uint8_t* key_pem, std::uint32_t key_len);
// Ends whatever the handle runs and frees it.
void destroyClient(VarnelClient* client);

}  // namespace varnel

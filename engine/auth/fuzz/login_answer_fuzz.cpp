// Feeds arbitrary bytes to the login's answer handling. First byte even: the
// rest is the server's whole answer (head and Pack body) to the login
// request, read through an in-memory stream; odd: the rest is the answer
// Pack itself, interpreted field by field.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "auth/login_answer.h"
#include "base/log.h"
#include "session/client.h"
#include "transport/fuzz/fuzz_input_stream.h"

namespace {

void silence(int32_t, const char*) {}

varnel::Result<std::size_t> writeNowhere(void*, std::span<const std::uint8_t> bytes) { return bytes.size(); }

void noPause(std::uint32_t) {}

// Whatever the server says, the policy it imposes stays within what the
// engine can run: one to 32 connections, never more than asked for.
void checkAnswer(const varnel::AuthResult& answer) {
  if (!answer.success || answer.redirect) return;
  VarnelClient client;
  client.config.max_connections = 8;
  varnel::applyServerPolicy(client, answer);
  if (client.config.max_connections < 1 || client.config.max_connections > 8) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnel::setLogCallback(&silence);
  if (size < 1) return 0;
  const std::span<const std::uint8_t> rest(data + 1, size - 1);
  if (data[0] & 1) {
    auto pack = varnel::Pack::parse(rest);
    if (!pack) return 0;
    auto answer = varnel::interpretLoginAnswer(*pack);
    if (answer) checkAnswer(*answer);
    return 0;
  }
  varnel::fuzzing::InputStream stream{rest};
  const std::uint8_t body[] = {0, 0, 0, 0};
  auto answer = varnel::uploadAuth(varnel::StreamWriter{nullptr, &writeNowhere},
                                   stream.reader(), "vpn.example.net", body, nullptr,
                                   varnel::systemClock(), &noPause);
  if (answer) checkAnswer(*answer);
  if (stream.pos > rest.size()) std::abort();
  return 0;
}

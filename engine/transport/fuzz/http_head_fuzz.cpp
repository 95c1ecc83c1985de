// Feeds arbitrary bytes to the response-head parser and, through an
// in-memory stream, to the hello download that reads and checks a head, a
// body and the Pack in it.

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <string_view>

#include "base/log.h"
#include "transport/http_hello.h"
#include "transport/http_response.h"
#include "transport/fuzz/fuzz_input_stream.h"

namespace {

void silence(int32_t, const char*) {}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnel::setLogCallback(&silence);
  const std::span<const std::uint8_t> input(data, size);

  if (auto head = varnel::parseHttpResponseHead(input)) {
    if (head->head_length < 4 || head->head_length > size) std::abort();
    const std::string_view end(reinterpret_cast<const char*>(data) + head->head_length - 4, 4);
    if (end != "\r\n\r\n") std::abort();
  }

  varnel::fuzzing::InputStream stream{input};
  (void)varnel::downloadHello(stream.reader());
  if (stream.pos > size) std::abort();
  return 0;
}

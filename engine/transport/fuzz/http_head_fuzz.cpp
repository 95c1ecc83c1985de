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

namespace {

void silence(int32_t, const char*) {}

struct MemoryStream {
  std::span<const std::uint8_t> bytes;
  std::size_t pos = 0;
};

varnel::Result<std::size_t> readMemory(void* context, std::span<std::uint8_t> buffer) {
  auto* stream = static_cast<MemoryStream*>(context);
  const std::size_t n = std::min(buffer.size(), stream->bytes.size() - stream->pos);
  std::copy_n(stream->bytes.begin() + static_cast<std::ptrdiff_t>(stream->pos), n, buffer.begin());
  stream->pos += n;
  return n;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  varnel::setLogCallback(&silence);
  const std::span<const std::uint8_t> input(data, size);

  if (auto head = varnel::parseHttpResponseHead(input)) {
    if (head->head_length < 4 || head->head_length > size) std::abort();
    const std::string_view end(reinterpret_cast<const char*>(data) + head->head_length - 4, 4);
    if (end != "\r\n\r\n") std::abort();
  }

  MemoryStream stream{input};
  (void)varnel::downloadHello(varnel::StreamReader{&stream, &readMemory});
  if (stream.pos > size) std::abort();
  return 0;
}

#pragma once

// Requests of the handshake: the signature upload to the connect path and
// the Pack requests to the Pack path, HTTP/1.1 heads written byte for byte
// and sent completely through a StreamWriter.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/clock.h"
#include "transport/stream_io.h"

namespace varnel {

inline constexpr std::string_view kDefaultSignatureRequestPath = "/vpnsvc/connect.cgi";
inline constexpr std::string_view kDefaultSignatureContentType = "image/jpeg";
inline constexpr std::string_view kDefaultPackRequestPath = "/vpnsvc/vpn.cgi";
inline constexpr std::string_view kDefaultPackContentType = "application/octet-stream";

// Overrides of the request path, content type and signature body; an unset
// field means its default. The client identity block carries these.
struct HttpRequestOptions {
  std::optional<std::string> pack_request_path;
  std::optional<std::string> pack_content_type;
  std::optional<std::string> signature_request_path;
  std::optional<std::string> signature_content_type;
  std::optional<std::vector<std::uint8_t>> signature_body;
};

// Pause between two writes that accepted nothing; replaceable in tests.
using SleepFn = void (*)(std::uint32_t ms);

// Zero-byte writes retried in a row before a send gives up.
inline constexpr unsigned kZeroWriteRetries = 100;
inline constexpr std::uint32_t kZeroWriteRetryDelayMs = 10;

// "Thu, 01 Jan 1970 00:00:05 GMT" for a time in ms since the Unix epoch.
std::string formatHttpDate(std::int64_t unix_ms);

// The six-line head of the signature upload. Fails only with OutOfMemory.
Result<std::string> buildPostHeader(std::string_view host, std::uint64_t content_length,
                                    const HttpRequestOptions* options);

// The eight-line head of a Pack request, dated by `clock`. Fails only with
// OutOfMemory.
Result<std::string> writePackHttpRequest(std::string_view host, std::uint64_t content_length,
                                         const HttpRequestOptions* options, const Clock& clock = systemClock());

// Hands the unsent rest to the writer until all of it is gone. A write error
// ends the send; a write of 0 bytes is retried after 10 ms, and the 101st in
// a row fails with ConnectionClosed.
Status sendCompletely(StreamWriter writer, std::span<const std::uint8_t> bytes, SleepFn sleep = nullptr);

// POSTs the signature image (or its override) to the connect path.
Status uploadSignature(StreamWriter writer, std::string_view host, const HttpRequestOptions* options,
                       SleepFn sleep = nullptr);

// POSTs a serialized Pack to the Pack path, without request options.
Status sendPackOverHttp(StreamWriter writer, std::string_view host, std::span<const std::uint8_t> body,
                        const Clock& clock = systemClock(), SleepFn sleep = nullptr);

}  // namespace varnel

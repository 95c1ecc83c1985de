/*
 * Builds the HTTP/1.1 request heads of the handshake and sends each head followed by its body
 * through a StreamWriter. Option fields that are unset fall back to the default path and content
 * type. buildText turns allocation failures into OutOfMemory, and the Pack request head also
 * carries a Date line formatted from the clock. sendCompletely pushes the head and then the body,
 * retrying writes that take nothing after a pause, so the body is sent only once the whole head
 * has gone.
 */
#include "transport/http_request.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <new>
#include <stdexcept>

#include "platform/sleep.h"
#include "transport/http_signature_image.h"

namespace varnel {

namespace {

// Returns the override when the options exist and the field is set, otherwise the fallback. The
// view points into the options, which must outlive its use.
std::string_view pick(const std::optional<std::string>* field, std::string_view fallback) {
  return field != nullptr && field->has_value() ? std::string_view(**field) : fallback;
}

std::span<const std::uint8_t> asBytes(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Rounds toward negative infinity, unlike /. For example, floorDiv(-1, 7) is 0 - 1 = -1 where -1 /
// 7 is 0, so times before the epoch land on the previous day.
std::int64_t floorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

struct CivilDate {
  std::int64_t year;
  unsigned month;  // 1..12
  unsigned day;    // 1..31
};

// Proleptic Gregorian date of a day count since 1970-01-01.
CivilDate civilFromDays(std::int64_t days) {
  // Shifts the count so that eras start on a March 1, then splits it into 400-year eras of 146097
  // days. Counting years from March puts February and its leap day at the end of each year. For
  // days = 0 the steps give era 4, day_of_era 135080, year_of_era 369, day_of_year 306 and mp 10,
  // hence month 1, day 1 and year 369 + 1600 + 1 = 1970.
  days += 719468;
  const std::int64_t era = floorDiv(days, 146097);
  const auto day_of_era = static_cast<unsigned>(days - era * 146097);
  const unsigned year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const unsigned day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const unsigned mp = (5 * day_of_year + 2) / 153;
  const unsigned day = day_of_year - (153 * mp + 2) / 5 + 1;
  const unsigned month = mp < 10 ? mp + 3 : mp - 9;
  const std::int64_t year = static_cast<std::int64_t>(year_of_era) + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

// Runs `build` on a fresh string and returns it. A std::bad_alloc or std::length_error from the
// appends becomes OutOfMemory; other exceptions propagate.
template <class Build>
Result<std::string> buildText(Build build) {
  try {
    std::string out;
    build(out);
    return out;
  } catch (const std::bad_alloc&) {
    return EngineError::OutOfMemory;
  } catch (const std::length_error&) {
    return EngineError::OutOfMemory;
  }
}

}  // namespace

std::string formatHttpDate(std::int64_t unix_ms) {
  static constexpr std::array<const char*, 7> kWeekdays{"Thu", "Fri", "Sat", "Sun", "Mon", "Tue", "Wed"};
  static constexpr std::array<const char*, 12> kMonths{"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                       "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // Milliseconds are floored away, so 5999 ms is second 5. -1000 ms is second -1, which falls on
  // day -1 at second 86399, that is 23:59:59 on 31 Dec 1969.
  const std::int64_t seconds = floorDiv(unix_ms, 1000);
  const std::int64_t days = floorDiv(seconds, 86400);
  const auto second_of_day = static_cast<unsigned>(seconds - days * 86400);
  const CivilDate date = civilFromDays(days);
  // Always in 0..6, even for negative days: day -1 gives -1 - (-7) = 6, which is Wednesday.
  const std::int64_t weekday = days - floorDiv(days, 7) * 7;  // 1970-01-01 was a Thursday

  char text[64];
  std::snprintf(text, sizeof text, "%s, %02u %s %lld %02u:%02u:%02u GMT", kWeekdays[weekday], date.day,
                kMonths[date.month - 1], static_cast<long long>(date.year), second_of_day / 3600,
                second_of_day / 60 % 60, second_of_day % 60);
  return text;
}

Result<std::string> buildPostHeader(std::string_view host, std::uint64_t content_length,
                                    const HttpRequestOptions* options) {
  // Only the signature fields of the options are read here; the Pack fields are ignored.
  const std::string_view path = pick(options ? &options->signature_request_path : nullptr, kDefaultSignatureRequestPath);
  const std::string_view type = pick(options ? &options->signature_content_type : nullptr, kDefaultSignatureContentType);
  return buildText([&](std::string& out) {
    out.append("POST ").append(path).append(" HTTP/1.1\r\n");
    out.append("Host: ").append(host).append("\r\n");
    out.append("Content-Type: ").append(type).append("\r\n");
    out.append("Connection: Keep-Alive\r\n");
    out.append("Content-Length: ").append(std::to_string(content_length)).append("\r\n");
    out.append("\r\n");
  });
}

Result<std::string> writePackHttpRequest(std::string_view host, std::uint64_t content_length,
                                         const HttpRequestOptions* options, const Clock& clock) {
  const std::string_view path = pick(options ? &options->pack_request_path : nullptr, kDefaultPackRequestPath);
  const std::string_view type = pick(options ? &options->pack_content_type : nullptr, kDefaultPackContentType);
  const std::int64_t now_ms = clock.nowMs();
  return buildText([&](std::string& out) {
    out.append("POST ").append(path).append(" HTTP/1.1\r\n");
    out.append("Date: ").append(formatHttpDate(now_ms)).append("\r\n");
    out.append("Host: ").append(host).append("\r\n");
    out.append("Keep-Alive: timeout=15; max=19\r\n");
    out.append("Connection: Keep-Alive\r\n");
    out.append("Content-Type: ").append(type).append("\r\n");
    out.append("Content-Length: ").append(std::to_string(content_length)).append("\r\n");
    out.append("\r\n");
  });
}

Status sendCompletely(StreamWriter writer, std::span<const std::uint8_t> bytes, SleepFn sleep) {
  if (sleep == nullptr) sleep = &sleepMs;
  std::size_t sent = 0;
  unsigned zero_writes = 0;
  // zero_writes counts consecutive writes that took nothing. Writes 1 to 100 of a run each sleep,
  // and the 101st returns ConnectionClosed without sleeping. Any progress resets the run, and an
  // empty span never calls the writer.
  while (sent < bytes.size()) {
    auto written = writer(bytes.subspan(sent));
    if (!written) return written.error();
    if (*written > 0) {
      // A writer never takes more than it was handed; clamp in case one claims to.
      sent += std::min(*written, bytes.size() - sent);
      zero_writes = 0;
      continue;
    }
    if (zero_writes >= kZeroWriteRetries) return EngineError::ConnectionClosed;
    ++zero_writes;
    sleep(kZeroWriteRetryDelayMs);
  }
  return success();
}

Status uploadSignature(StreamWriter writer, std::string_view host, const HttpRequestOptions* options,
                       SleepFn sleep) {
  // The body is chosen before the head, so Content-Length matches the bytes actually sent: 3 for a
  // three-byte override, the image's size otherwise.
  const std::span<const std::uint8_t> body = options != nullptr && options->signature_body
                                                 ? std::span<const std::uint8_t>(*options->signature_body)
                                                 : signatureImage();
  auto head = buildPostHeader(host, body.size(), options);
  if (!head) return head.error();
  // A failed head returns at once, so no body bytes ever follow a partial head.
  if (auto sent = sendCompletely(writer, asBytes(*head), sleep); !sent) return sent;
  return sendCompletely(writer, body, sleep);
}

Status sendPackOverHttp(StreamWriter writer, std::string_view host, std::span<const std::uint8_t> body,
                        const Clock& clock, SleepFn sleep) {
  // Null options mean a Pack request always uses the default path and content type.
  auto head = writePackHttpRequest(host, body.size(), nullptr, clock);
  if (!head) return head.error();
  if (auto sent = sendCompletely(writer, asBytes(*head), sleep); !sent) return sent;
  return sendCompletely(writer, body, sleep);
}

}  // namespace varnel

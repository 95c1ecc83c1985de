// The handshake framing over a real TLS connection on loopback: signature
// upload, hello, and a Pack request, against a TLS server in this process
// that answers like a server of the protocol.

#include <gtest/gtest.h>

#include <openssl/ssl.h>

#include <string>
#include <vector>

#include "transport/http_hello.h"
#include "transport/http_request.h"
#include "transport/http_signature_image.h"
#include "transport/pack.h"
#include "transport/test_peers.h"
#include "transport/tls_socket.h"

namespace varnel {
namespace {

// Reads from the TLS server side until `text` has arrived or the peer stops.
bool readUntil(SSL* ssl, std::string& got, const std::string& text) {
  char buf[4096];
  // `got` may already hold bytes from an earlier call, and the search covers everything collected,
  // so bytes read past `text` stay in `got`.
  while (got.find(text) == std::string::npos) {
    const int n = SSL_read(ssl, buf, sizeof buf);
    // SSL_read returns 0 or less on close or error; either one ends the wait with false.
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

// Reads until `got` holds `size` bytes in all, counting what it already had. It never asks for
// more than is still missing, so bytes beyond `size` stay in the connection.
bool readExactly(SSL* ssl, std::string& got, std::size_t size) {
  char buf[4096];
  while (got.size() < size) {
    const int n = SSL_read(ssl, buf, static_cast<int>(std::min(sizeof buf, size - got.size())));
    if (n <= 0) return false;
    got.append(buf, static_cast<std::size_t>(n));
  }
  return true;
}

void writeAll(SSL* ssl, const std::string& bytes) {
  std::size_t sent = 0;
  while (sent < bytes.size()) {
    const int n = SSL_write(ssl, bytes.data() + sent, static_cast<int>(bytes.size() - sent));
    // On a failed write the function simply returns, leaving the rest unsent.
    if (n <= 0) return;
    sent += static_cast<std::size_t>(n);
  }
}

// Builds the reply to the signature upload: a 200 head whose Content-Length matches a serialized
// Pack. The Pack carries random bytes 1 to 20, the banner, version 4 and build 42, which the test
// then checks through downloadHello.
std::string helloResponse() {
  Pack pack;
  std::vector<std::uint8_t> random(20);
  for (std::size_t i = 0; i < random.size(); ++i) random[i] = static_cast<std::uint8_t>(i + 1);
  EXPECT_TRUE(pack.addData("random", random).ok());
  EXPECT_TRUE(pack.addStr("hello", "Loopback Server").ok());
  EXPECT_TRUE(pack.addInt("version", 4).ok());
  EXPECT_TRUE(pack.addInt("build", 42).ok());
  const auto body = pack.serialize().value();
  return "HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " +
         std::to_string(body.size()) + "\r\n\r\n" + std::string(body.begin(), body.end());
}

TEST(HttpOverTls, SignatureHelloAndPackRequest) {
  std::string upload;
  std::string pack_request;
  // The server follows the client's steps in order: the upload head and its 1411-byte body, then
  // the hello reply, then the Pack request head and as many body bytes as its Content-Length
  // gives. A short read returns early, so join() still finishes and the checks below fail.
  testing::InProcessTlsServer server([&](SSL* ssl, int) {
    if (!readUntil(ssl, upload, "\r\n\r\n")) return;
    const std::size_t head_end = upload.find("\r\n\r\n") + 4;
    // 1411 is kSignatureImageSize, the body length the upload must carry.
    if (!readExactly(ssl, upload, head_end + 1411)) return;
    writeAll(ssl, helloResponse());
    if (!readUntil(ssl, pack_request, "\r\n\r\n")) return;
    const std::size_t request_head_end = pack_request.find("\r\n\r\n") + 4;
    // 16 is the length of "Content-Length: "; stoul reads the digits and stops at the CR.
    const std::size_t length_at = pack_request.find("Content-Length: ") + 16;
    const std::size_t length = std::stoul(pack_request.substr(length_at));
    readExactly(ssl, pack_request, request_head_end + length);
  });

  TlsOptions options;
  // Certificate verification is skipped against the in-process server.
  options.skip_verify = true;
  options.timeout_ms = 5000;
  auto socket = TlsSocket::connect("127.0.0.1", server.port(), options);
  ASSERT_TRUE(socket.ok());

  ASSERT_TRUE(uploadSignature(socket->handshakeWriter(), "127.0.0.1:" + std::to_string(server.port()), nullptr).ok());
  auto hello = downloadHello(socket->handshakeReader());
  ASSERT_TRUE(hello.ok()) << errorName(hello.error());
  EXPECT_EQ(hello->banner, "Loopback Server");
  EXPECT_EQ(hello->version, 4u);
  EXPECT_EQ(hello->build, 42u);
  EXPECT_EQ(hello->random[0], 1);
  EXPECT_EQ(hello->random[19], 20);

  Pack request;
  ASSERT_TRUE(request.addStr("method", "additional_connect").ok());
  const auto body = request.serialize().value();
  ASSERT_TRUE(sendPackOverHttp(socket->handshakeWriter(), "127.0.0.1", body).ok());
  // Joining first means the server thread has finished writing `upload` and `pack_request` before
  // the test reads them.
  server.join();

  // The upload's Host carries the port, as passed to uploadSignature, while the Pack request's
  // host was given without one.
  const std::string expected_upload_head = "POST /vpnsvc/connect.cgi HTTP/1.1\r\nHost: 127.0.0.1:" +
                                           std::to_string(server.port()) +
                                           "\r\nContent-Type: image/jpeg\r\nConnection: Keep-Alive\r\n"
                                           "Content-Length: 1411\r\n\r\n";
  ASSERT_EQ(upload.substr(0, expected_upload_head.size()), expected_upload_head);
  const auto image = signatureImage();
  EXPECT_EQ(upload.substr(expected_upload_head.size()), std::string(image.begin(), image.end()));

  // Thirty-two bytes cover the request line plus the first letter of the next header.
  EXPECT_EQ(pack_request.substr(0, 32), "POST /vpnsvc/vpn.cgi HTTP/1.1\r\nD");
  const std::size_t body_at = pack_request.find("\r\n\r\n") + 4;
  // The body runs from after the first blank line to the end, which readExactly made exactly the
  // announced length.
  auto received = Pack::parse(std::vector<std::uint8_t>(pack_request.begin() + static_cast<std::ptrdiff_t>(body_at),
                                                        pack_request.end()));
  ASSERT_TRUE(received.ok());
  ASSERT_NE(received->findElement("method"), nullptr);
  EXPECT_EQ(received->findElement("method")->textAt(0), "additional_connect");
}

}  // namespace
}  // namespace varnel

// varnel-test-server: the project's own VPN server for trying and testing
// the client. See usageText() or --help.

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "event_log.h"
#include "server.h"
#include "server_options.h"
#include "tls_stream.h"

using namespace varnel::testserver;

namespace {

// Writes the text to path plus .tmp and renames it over path, so a reader polling path never sees
// a partly written file; returns false if opening, flushing or renaming fails.
bool writeFileAtomically(const std::string& path, const std::string& text) {
  const std::string temporary = path + ".tmp";
  {
    std::ofstream out(temporary, std::ios::trunc);
    if (!out) return false;
    out << text;
    if (!out.flush()) return false;
  }
  // rename replaces an existing file in one step when both names are on the same filesystem.
  return std::rename(temporary.c_str(), path.c_str()) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  // Exit codes: 0 after --help, 2 with the usage on stderr for bad options, 1 for any later
  // startup failure.
  ParsedOptions parsed = parseServerOptions(args);
  if (parsed.help) {
    std::fwrite(usageText().data(), 1, usageText().size(), stdout);
    return 0;
  }
  if (!parsed.options) {
    std::fprintf(stderr, "varnel-test-server: %s\n\n", parsed.error.c_str());
    std::fwrite(usageText().data(), 1, usageText().size(), stderr);
    return 2;
  }
  const ServerOptions& options = *parsed.options;

  // Every thread inherits the blocked set; the main thread alone takes the
  // stop signals with sigwait. Writes to a closed peer must not kill us.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  // This must happen before the runner thread is created below, or that thread could be the one to
  // receive SIGINT or SIGTERM.
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  TlsContextSettings tls_settings;
  tls_settings.cert_file = options.cert_file;
  tls_settings.key_file = options.key_file;
  tls_settings.client_ca_file = options.client_ca_file;
  std::string error;
  auto tls = ServerTlsContext::create(tls_settings, error);
  if (!tls) {
    std::fprintf(stderr, "varnel-test-server: %s\n", error.c_str());
    return 1;
  }
  // Written only once the TLS context exists, so the file holds the certificate the server
  // actually presents.
  if (!options.cert_out.empty() && !writeFileAtomically(options.cert_out, tls->certificatePem())) {
    std::fprintf(stderr, "varnel-test-server: cannot write certificate to '%s'\n", options.cert_out.c_str());
    return 1;
  }
  EventLog events(options.events_file, options.verbose);
  Server server(options, *tls, events);
  error = server.listen();
  if (!error.empty()) {
    std::fprintf(stderr, "varnel-test-server: %s\n", error.c_str());
    return 1;
  }
  // The ready file appears only after listen succeeded and holds the bound port, which with port 0
  // is the one the kernel chose.
  if (!options.ready_file.empty() && !writeFileAtomically(options.ready_file, std::to_string(server.port()) + "\n")) {
    std::fprintf(stderr, "varnel-test-server: cannot write ready file '%s'\n", options.ready_file.c_str());
    return 1;
  }
  std::printf("varnel-test-server listening on %s:%u (hub %s)\n", options.listen_address.c_str(),
              static_cast<unsigned>(server.port()), options.hub.c_str());
  std::fflush(stdout);

  // run serves until requestStop; the main thread waits in sigwait, then stops the server and
  // joins the runner before the Server is destroyed.
  std::thread runner([&] { server.run(); });
  int signal_number = 0;
  sigwait(&stop_signals, &signal_number);
  server.requestStop();
  runner.join();
  std::printf("varnel-test-server stopped\n");
  return 0;
}

/* varnel-demo: drives the engine through its C interface.
 *
 *   varnel-demo [--insecure] [--plain] [--cert CERT.pem KEY.pem]
 *               [server-ip [port [hub [user [password]]]]]
 *
 * With a user the login is the hashed-password one (--plain: the
 * plain-password one), without one it is anonymous, and --cert logs in with
 * a certificate. --insecure skips the server-certificate check (the test
 * VPN server's certificate is its own). For example, against
 * tools/test_server started with --port 4433 --user alice:Secret:
 *
 *   varnel-demo --insecure 127.0.0.1 4433 VPN alice Secret
 *
 * Configures a handle with every setter, reads it back through every
 * query, attempts one connect (127.0.0.1:443 unless told otherwise) and
 * tears everything down, printing the engine's log and events on the way. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "varnel.h"

static const char *state_name(int32_t state) {
  static const char *const names[] = {"disconnected",        "connecting_tcp", "ssl_handshake", "authenticating",
                                      "establishing_session", "configuring_adapter", "connected", "reconnecting",
                                      "disconnecting",        "error_state"};
  return state >= 0 && state <= 9 ? names[state] : "unknown";
}

static void on_log(int32_t level, const char *text) {
  static const char *const words[] = {"error", "warning", "info", "debug"};
  printf("  log %-7s %s\n", level >= 0 && level <= 3 ? words[level] : "?", text);
}

static void on_event(int32_t type, int32_t value, void *user_data) {
  (void)user_data;
  if (type == VARNEL_EVENT_STATE_CHANGED) {
    printf("  event state -> %s\n", state_name(value));
  } else {
    printf("  event type=%d value=%d\n", type, value);
  }
}

static int32_t demo_dial(const char *host, uint16_t port) {
  printf("  dial callback asked for %s:%u (refused)\n", host, port);
  return -1;
}

static void print_ip(const char *label, uint32_t ip) {
  printf("  %-22s %u.%u.%u.%u\n", label, (ip >> 24) & 255, (ip >> 16) & 255, (ip >> 8) & 255, ip & 255);
}

static void print_queries(VarnelClient *client) {
  CStats stats;
  printf("  state                  %s (connected: %s)\n", state_name(varnel_get_state(client)),
         varnel_is_connected(client) ? "yes" : "no");
  if (varnel_get_stats(client, &stats) == VARNEL_OK) {
    printf("  stats                  sent %llu B / %llu pkt, received %llu B / %llu pkt, since %llu, reconnects %u\n",
           (unsigned long long)stats.bytes_sent, (unsigned long long)stats.packets_sent,
           (unsigned long long)stats.bytes_received, (unsigned long long)stats.packets_received,
           (unsigned long long)stats.connected_at_ms, stats.reconnect_count);
  }
  print_ip("assigned ip", varnel_get_assigned_ip(client));
  print_ip("assigned mask", varnel_get_assigned_mask(client));
  print_ip("gateway", varnel_get_gateway_ip(client));
  print_ip("dns 1", varnel_get_assigned_dns1(client));
  print_ip("dns 2", varnel_get_assigned_dns2(client));
  print_ip("effective server", varnel_get_effective_server_ip(client));
}

static void configure(VarnelClient *client) {
  varnel_set_encryption(client, true);
  varnel_set_compression(client, false);
  varnel_set_verify_certificate(client, true);
  varnel_set_default_route(client, true);
  varnel_set_accept_pushed_routes(client, true);
  varnel_set_enable_custom_routes(client, false);
  varnel_set_half_connection(client, false);
  varnel_set_qos(client, true);
  varnel_set_udp_acceleration(client, false);
  varnel_set_tcp_nodelay(client, true);
  varnel_set_mtu(client, 1400);
  varnel_set_max_connections(client, 1);
  varnel_set_ip_version(client, 0);
  varnel_set_connect_timeout(client, 5000);
  varnel_set_read_timeout(client, 60000);
  varnel_set_keepalive_interval(client, 10000);
  varnel_set_garp_interval(client, 10000);
  varnel_set_reconnect(client, true, 0);
  varnel_set_client_ver(client, 0);
  varnel_set_client_build(client, 0);
  varnel_set_client_str(client, "");
  varnel_set_os_info(client, "Linux", "6", "Debian 12");
  varnel_set_hostname(client, "");
  varnel_set_ipv4_include(client, "");
  varnel_set_ipv4_exclude(client, "");
  varnel_set_ipv6_include(client, "");
  varnel_set_ipv6_exclude(client, "");
  varnel_set_static_ipv4(client, "");
  varnel_set_static_ipv4_netmask(client, "");
  varnel_set_static_ipv4_gateway(client, "");
  varnel_set_static_ipv6(client, "");
  varnel_set_static_ipv6_gateway(client, "");
  varnel_set_dns_servers(client, "");
  varnel_set_proxy(client, 0, "", 0, "", "");
}

static int read_whole_file(const char *path, uint8_t **out, uint32_t *length) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return 0;
  static uint8_t buffers[2][65536];
  static int next = 0;
  uint8_t *buffer = buffers[next++ % 2];
  size_t n = fread(buffer, 1, sizeof buffers[0], f);
  fclose(f);
  *out = buffer;
  *length = (uint32_t)n;
  return n > 0;
}

int main(int argc, char **argv) {
  int insecure = 0, plain = 0;
  const char *cert_path = NULL, *key_path = NULL;
  int at = 1;
  while (at < argc && strncmp(argv[at], "--", 2) == 0) {
    if (strcmp(argv[at], "--insecure") == 0) {
      insecure = 1;
    } else if (strcmp(argv[at], "--plain") == 0) {
      plain = 1;
    } else if (strcmp(argv[at], "--cert") == 0 && at + 2 < argc) {
      cert_path = argv[++at];
      key_path = argv[++at];
    } else {
      fprintf(stderr, "varnel-demo: unknown option %s\n", argv[at]);
      return 2;
    }
    ++at;
  }
  argc -= at - 1;
  argv += at - 1;
  const char *server = argc > 1 ? argv[1] : "127.0.0.1";
  uint16_t port = (uint16_t)(argc > 2 ? atoi(argv[2]) : 443);
  const char *hub = argc > 3 ? argv[3] : "DEFAULT";
  const char *user = argc > 4 ? argv[4] : NULL;
  const char *password = argc > 5 ? argv[5] : "";

  printf("Varnel engine %s\n", varnel_version());
  varnel_set_log_callback(on_log);
  varnel_set_log_level(NULL, 2);
  varnel_set_bind_interface("lo");
  varnel_set_tcp_dial_callback(demo_dial);
  varnel_set_tcp_dial_callback(NULL);

  /* The other two login kinds: created, configured and freed. */
  static const uint8_t cert[] = "-----BEGIN CERTIFICATE-----\n";
  static const uint8_t key[] = "-----BEGIN PRIVATE KEY-----\n";
  VarnelClient *cert_client = varnel_create_certificate(server, port, hub, cert, sizeof cert - 1, key, sizeof key - 1);
  VarnelClient *anon_client = varnel_create_anonymous(server, port, hub);
  varnel_set_static_ipv6_prefix(anon_client, 64);
  varnel_set_tunnel_fd(anon_client, -1);
  varnel_set_tunnel_fds(anon_client, -1, -1);
  varnel_destroy(cert_client);
  varnel_destroy(anon_client);

  VarnelClient *client = NULL;
  if (cert_path != NULL) {
    uint8_t *cert_pem = NULL, *key_pem = NULL;
    uint32_t cert_len = 0, key_len = 0;
    if (!read_whole_file(cert_path, &cert_pem, &cert_len) || !read_whole_file(key_path, &key_pem, &key_len)) {
      fprintf(stderr, "varnel-demo: cannot read the certificate or the key\n");
      return 2;
    }
    client = varnel_create_certificate(server, port, hub, cert_pem, cert_len, key_pem, key_len);
  } else if (user != NULL) {
    client = varnel_create(server, port, hub, user, password);
  } else {
    client = varnel_create_anonymous(server, port, hub);
  }
  if (client == NULL) {
    fprintf(stderr, "varnel-demo: the engine refused the arguments\n");
    return 2;
  }
  configure(client);
  if (plain) varnel_set_plain_password(client);
  if (insecure) varnel_set_verify_certificate(client, false);
  varnel_set_event_callback(client, on_event, NULL);

  printf("Fresh handle:\n");
  print_queries(client);

  printf("Connecting to %s:%u, hub %s:\n", server, port, hub);
  int32_t rc = varnel_connect(client);
  printf("  varnel_connect returned %d\n", rc);
  if (rc == VARNEL_OK) {
    varnel_request_stop(client);
    printf("  varnel_run_data_loop returned %d\n", varnel_run_data_loop(client));
  } else {
    printf("  varnel_run_data_loop returned %d\n", varnel_run_data_loop(client));
  }
  printf("  varnel_replace_tun_fd returned %d\n", varnel_replace_tun_fd(client, -1));
  printf("  varnel_disconnect returned %d\n", varnel_disconnect(client));

  printf("After the attempt:\n");
  print_queries(client);
  varnel_set_event_callback(client, NULL, NULL);
  varnel_destroy(client);
  varnel_set_log_callback(NULL);
  return 0;
}

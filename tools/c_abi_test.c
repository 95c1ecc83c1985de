/* Exercises the engine through its C interface only, the way a host binds
 * it: linked directly, and every export looked up by name. */
#include <dlfcn.h>
#include <stddef.h>
#include <stdio.h>
#include <string.h>

#include "varnel.h"

/* Defined in the C++ file with C linkage; calling it proves the header also compiles as C++. */
int varnelHeaderCompilesAsCxx(void);

static int failures = 0;
/* The do/while(0) makes it act as one statement, and a failed check is counted without stopping
   the run. */
#define CHECK(cond)                                                   \
  do {                                                                \
    if (!(cond)) {                                                    \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                     \
    }                                                                 \
  } while (0)

/* These offsets fix the layout a host must copy: connected_at_ms at 32, then four bytes each for
   reconnect_count at 40 and reserved at 44. */
_Static_assert(sizeof(CStats) == 48, "CStats is 48 bytes");
_Static_assert(offsetof(CStats, connected_at_ms) == 32, "CStats layout");
_Static_assert(offsetof(CStats, reconnect_count) == 40, "CStats layout");
_Static_assert(offsetof(CStats, reserved) == 44, "CStats layout");

/* Every name the C interface exports; each is looked up by name below. */
static const char *const kExports[] = {
    "varnel_create", "varnel_create_anonymous", "varnel_create_certificate", "varnel_destroy",
    "varnel_connect", "varnel_disconnect", "varnel_run_data_loop", "varnel_request_stop",
    "varnel_get_state", "varnel_is_connected", "varnel_get_stats", "varnel_get_assigned_ip",
    "varnel_get_assigned_mask", "varnel_get_gateway_ip", "varnel_get_assigned_dns1", "varnel_get_assigned_dns2",
    "varnel_get_effective_server_ip", "varnel_set_encryption", "varnel_set_compression",
    "varnel_set_verify_certificate", "varnel_set_default_route", "varnel_set_accept_pushed_routes",
    "varnel_set_enable_custom_routes", "varnel_set_half_connection", "varnel_set_qos",
    "varnel_set_udp_acceleration", "varnel_set_tcp_nodelay", "varnel_set_mtu", "varnel_set_max_connections",
    "varnel_set_ip_version", "varnel_set_connect_timeout", "varnel_set_read_timeout",
    "varnel_set_keepalive_interval", "varnel_set_garp_interval", "varnel_set_reconnect",
    "varnel_set_plain_password", "varnel_set_client_ver", "varnel_set_client_build",
    "varnel_set_static_ipv6_prefix", "varnel_set_tunnel_fd", "varnel_set_tunnel_fds", "varnel_set_hostname",
    "varnel_set_client_str", "varnel_set_os_info", "varnel_set_ipv4_include", "varnel_set_ipv4_exclude",
    "varnel_set_ipv6_include", "varnel_set_ipv6_exclude", "varnel_set_static_ipv4",
    "varnel_set_static_ipv4_netmask", "varnel_set_static_ipv4_gateway", "varnel_set_static_ipv6",
    "varnel_set_static_ipv6_gateway", "varnel_set_dns_servers", "varnel_set_proxy", "varnel_set_event_callback",
    "varnel_set_log_callback", "varnel_set_tcp_dial_callback", "varnel_set_bind_interface",
    "varnel_set_log_level", "varnel_replace_tun_fd", "varnel_version",
};

/* Holds at most 32 events, while event_count keeps counting past that. */
static int events[32][2];
static int event_count = 0;
static void on_event(int32_t type, int32_t value, void *user_data) {
  /* Only the connect check registers this callback with &event_count; the NULL-handle registration
     never fires it. */
  CHECK(user_data == &event_count);
  if (event_count < 32) {
    events[event_count][0] = type;
    events[event_count][1] = value;
  }
  ++event_count;
}

static char last_line[4096];
static int line_count = 0;
/* Levels run 0 to 2 and lines are at most 2047 characters, so last_line always holds the whole
   line. */
static void on_log(int32_t level, const char *text) {
  CHECK(level >= 0 && level <= 2);
  CHECK(strlen(text) <= 2047);
  snprintf(last_line, sizeof last_line, "%s", text);
  ++line_count;
}

/* Only registered and cleared in check_logging, which runs after the only connect attempt. */
static int32_t refusing_dial(const char *host, uint16_t port) {
  (void)host;
  (void)port;
  return -1;
}

static void check_exports_by_name(void) {
  /* RTLD_NOW resolves every symbol at load, so an unresolved dependency fails here rather than at
     a later call. */
  void *lib = dlopen(VARNEL_LIBRARY_PATH, RTLD_NOW | RTLD_LOCAL);
  CHECK(lib != NULL);
  if (lib == NULL) return;
  /* The loop goes on after a miss, so every missing name is reported. */
  for (size_t i = 0; i < sizeof kExports / sizeof kExports[0]; ++i) {
    if (dlsym(lib, kExports[i]) == NULL) {
      fprintf(stderr, "missing export %s\n", kExports[i]);
      ++failures;
    }
  }
  /* Keeps the list above in step with the interface's export count. */
  CHECK(sizeof kExports / sizeof kExports[0] == 62);
  /* Internals stay inside the library. */
  CHECK(dlsym(lib, "_ZN6varnel12transitionToER12VarnelClientNS_15ConnectionStateE") == NULL);
  dlclose(lib);
}

/* Getters must return 0 or false, status calls must return VARNEL_INVALID_ARGUMENT, and void calls
   must simply not crash. */
static void check_null_handles(void) {
  CStats stats;
  CHECK(varnel_get_state(NULL) == 0);
  CHECK(!varnel_is_connected(NULL));
  CHECK(varnel_get_stats(NULL, &stats) == VARNEL_INVALID_ARGUMENT);
  CHECK(varnel_get_assigned_ip(NULL) == 0);
  CHECK(varnel_connect(NULL) == VARNEL_INVALID_ARGUMENT);
  CHECK(varnel_disconnect(NULL) == VARNEL_INVALID_ARGUMENT);
  CHECK(varnel_run_data_loop(NULL) == VARNEL_INVALID_ARGUMENT);
  CHECK(varnel_replace_tun_fd(NULL, 1) == VARNEL_INVALID_ARGUMENT);
  varnel_request_stop(NULL);
  CHECK(!varnel_set_mtu(NULL, 1500));
  CHECK(!varnel_set_max_connections(NULL, 4));
  varnel_set_proxy(NULL, 1, "127.0.0.1", 1, NULL, NULL);
  varnel_set_event_callback(NULL, on_event, NULL);
  varnel_destroy(NULL);
}

static void check_create_refusals(void) {
  /* The literal includes its terminating NUL, so sizeof pem - 1 is the text's length without it. */
  static const uint8_t pem[] = "-----BEGIN-----";
  CHECK(varnel_create(NULL, 443, "HUB", "u", "p") == NULL);
  /* An empty user name is refused, while the connect check below gets a client with an empty
     password. */
  CHECK(varnel_create("127.0.0.1", 443, "HUB", "", "p") == NULL);
  CHECK(varnel_create_anonymous("127.0.0.1", 443, "") == NULL);
  /* A zero-length certificate is refused; the same bytes with their real length are accepted
     below. */
  CHECK(varnel_create_certificate("127.0.0.1", 443, "HUB", pem, 0, pem, 4) == NULL);
  VarnelClient *cert = varnel_create_certificate("127.0.0.1", 443, "HUB", pem, sizeof pem - 1, pem, 4);
  CHECK(cert != NULL);
  varnel_destroy(cert);
}

static void check_a_connect_attempt(void) {
  VarnelClient *client = varnel_create("127.0.0.1", 443, "HUB", "user", "");
  CHECK(client != NULL);
  if (client == NULL) return;
  varnel_set_event_callback(client, on_event, &event_count);
  varnel_set_encryption(client, false);
  /* The flag says only that there was a handle, in range or not. */
  CHECK(varnel_set_mtu(client, 575));
  CHECK(varnel_set_max_connections(client, 4));
  CHECK(varnel_set_max_connections(client, 33));
  varnel_set_hostname(client, "127.0.0.1");
  /* Spaces and empty entries in the list must be accepted. */
  varnel_set_dns_servers(client, " 10.0.0.1 , ,10.0.0.2,");

  CStats stats;
  /* Filling with 0xFF makes any field the call leaves unwritten fail the zero checks below. */
  memset(&stats, 0xFF, sizeof stats);
  CHECK(varnel_get_stats(client, &stats) == VARNEL_OK);
  CHECK(stats.bytes_sent == 0 && stats.connected_at_ms == 0 && stats.reserved == 0);

  /* Reset so only the connect attempt's events are counted. */
  event_count = 0;
  int32_t rc = varnel_connect(client);
  /* The connect reaches its first step that this build cannot take. */
  CHECK(rc < 0 && rc != VARNEL_INVALID_ARGUMENT && rc != VARNEL_ALREADY_CONNECTED);
  CHECK(varnel_get_state(client) == VARNEL_STATE_ERROR);
  CHECK(event_count >= 1);
  CHECK(events[event_count - 1][0] == VARNEL_EVENT_STATE_CHANGED && events[event_count - 1][1] == VARNEL_STATE_ERROR);
  /* connected_at_ms is set by the attempt even though it failed. */
  CHECK(varnel_get_stats(client, &stats) == VARNEL_OK && stats.connected_at_ms > 0);
  CHECK(varnel_get_effective_server_ip(client) == 0x7F000001u);
  CHECK(varnel_run_data_loop(client) == VARNEL_NOT_CONNECTED);
  /* Disconnecting a failed client succeeds and leaves its state at error. */
  CHECK(varnel_disconnect(client) == VARNEL_OK);
  CHECK(varnel_get_state(client) == VARNEL_STATE_ERROR);
  varnel_destroy(client);
}

static void check_logging(void) {
  varnel_set_log_callback(on_log);
  line_count = 0;
  /* The call logs even with a null handle. */
  varnel_set_log_level(NULL, -1);
  CHECK(line_count == 1);
  CHECK(strcmp(last_line, "varnel_set_log_level: requested level -1 (compile-time only, no-op)") == 0);
  varnel_set_tcp_dial_callback(refusing_dial);
  CHECK(strcmp(last_line, "varnel_set_tcp_dial_callback: registered (host will dial)") == 0);
  varnel_set_tcp_dial_callback(NULL);
  CHECK(strcmp(last_line, "varnel_set_tcp_dial_callback: cleared (using POSIX connect)") == 0);
  varnel_set_bind_interface("lo");
  /* Only the first 44 characters are compared, since the index that follows varies by host. */
  CHECK(strncmp(last_line, "varnel_set_bind_interface: bound to lo (idx=", 44) == 0);

  VarnelClient *client = varnel_create_anonymous("127.0.0.1", 443, "HUB");
  /* The client was never connected, so replacing the tunnel descriptor fails and logs why. */
  CHECK(varnel_replace_tun_fd(client, 3) == -1);
  CHECK(strcmp(last_line, "varnel_replace_tun_fd failed: error.AdapterNotOpen") == 0);
  varnel_destroy(client);
  varnel_set_log_callback(NULL);
}

/* Checks run in this order; the log callback is set before the connect attempt and stays set into
   check_logging, which clears it at the end. */
int main(void) {
  CHECK(strcmp(varnel_version(), "0.3.0") == 0);
  CHECK(varnelHeaderCompilesAsCxx() == 1);
  check_exports_by_name();
  check_null_handles();
  check_create_refusals();
  varnel_set_log_callback(on_log); /* keep the connect attempt's lines off stderr */
  check_a_connect_attempt();
  check_logging();
  /* Any failed check gives exit status 1. */
  if (failures != 0) {
    fprintf(stderr, "%d check(s) failed\n", failures);
    return 1;
  }
  printf("C interface: all checks passed\n");
  return 0;
}

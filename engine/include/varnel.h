/*
 * varnel.h - the C interface of the Varnel VPN engine (libvarnel.so).
 *
 * One opaque handle per session configuration. Every function that takes a
 * handle accepts NULL: a setter then does nothing, a query returns 0 (false
 * for varnel_is_connected) and a function with an ApiResultCode result
 * returns VARNEL_INVALID_ARGUMENT. No C++ type, exception or engine
 * allocation crosses this boundary.
 *
 * Strings passed in are NUL-terminated UTF-8; NULL counts as the empty text.
 * The engine copies every text and buffer it keeps before the call returns,
 * so the caller may release its arguments as soon as a call returns.
 */
#ifndef VARNEL_H
#define VARNEL_H

#include <stdbool.h>
#include <stdint.h>

#if defined(VARNEL_BUILDING_ENGINE)
#define VARNEL_API __attribute__((visibility("default")))
#else
#define VARNEL_API
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* The engine handle. Created by one of the varnel_create functions, owned by
 * the caller until it hands it to varnel_destroy. */
typedef struct VarnelClient VarnelClient;

/* Results of the exported functions that return an int32 result code. */
typedef enum ApiResultCode {
  VARNEL_OK = 0,
  VARNEL_INVALID_ARGUMENT = -1,
  VARNEL_ALREADY_CONNECTED = -2,
  VARNEL_NOT_CONNECTED = -3,
  VARNEL_CONNECTION_FAILED = -4,
  VARNEL_AUTH_FAILED = -5,
  VARNEL_DNS_FAILED = -6,
  VARNEL_TIMEOUT = -7,
  VARNEL_PROTOCOL_ERROR = -8,
  VARNEL_ADAPTER_FAILED = -9,
  VARNEL_SESSION_FAILED = -10,
  VARNEL_OUT_OF_MEMORY = -11,
  VARNEL_OPERATION_CANCELLED = -12,
  VARNEL_INTERNAL_ERROR = -99
} ApiResultCode;

/* Values of varnel_get_state and of the state-changed event. */
typedef enum VarnelConnectionState {
  VARNEL_STATE_DISCONNECTED = 0,
  VARNEL_STATE_CONNECTING_TCP = 1,
  VARNEL_STATE_SSL_HANDSHAKE = 2,
  VARNEL_STATE_AUTHENTICATING = 3,
  VARNEL_STATE_ESTABLISHING_SESSION = 4,
  VARNEL_STATE_CONFIGURING_ADAPTER = 5,
  VARNEL_STATE_CONNECTED = 6,
  VARNEL_STATE_RECONNECTING = 7,
  VARNEL_STATE_DISCONNECTING = 8,
  VARNEL_STATE_ERROR = 9
} VarnelConnectionState;

/* event_type values of EventCallback. */
typedef enum VarnelEventType {
  VARNEL_EVENT_STATE_CHANGED = 0, /* value: the new state, 0..9 */
  VARNEL_EVENT_CONNECTED = 1,     /* value: 6 */
  VARNEL_EVENT_DISCONNECTED = 2,  /* value: 0 */
  VARNEL_EVENT_STATS_UPDATED = 3, /* value: 0 (never raised) */
  VARNEL_EVENT_ERROR = 4          /* value: 0 (never raised) */
} VarnelEventType;

/* level values of LogCallback. Debug lines are never produced. */
typedef enum VarnelLogLevel {
  VARNEL_LOG_ERROR = 0,
  VARNEL_LOG_WARNING = 1,
  VARNEL_LOG_INFO = 2,
  VARNEL_LOG_DEBUG = 3
} VarnelLogLevel;

/* Traffic statistics, filled by varnel_get_stats into caller memory.
 * 48 bytes, little-endian, no padding. */
typedef struct CStats {
  uint64_t bytes_sent;
  uint64_t bytes_received;
  uint64_t packets_sent;
  uint64_t packets_received;
  uint64_t connected_at_ms; /* ms since the Unix epoch; 0 before the first connect */
  uint32_t reconnect_count;
  uint32_t reserved; /* always 0 */
} CStats;

/* Called synchronously on the engine thread that raises the event: the
 * thread inside varnel_connect (which then holds the client lock), the
 * thread inside varnel_disconnect (lock released) or the session's data-loop
 * thread. While the lock is held, the callback may use the queries and
 * varnel_request_stop, but must not call varnel_disconnect,
 * varnel_run_data_loop, varnel_set_event_callback or varnel_destroy for the
 * same handle. user_data is passed back unchanged and is not owned. */
typedef void (*EventCallback)(int32_t event_type, int32_t value, void *user_data);

/* Called synchronously on whichever engine thread logs, possibly from
 * several threads at once. text is NUL-terminated UTF-8 of at most 2047
 * bytes and is valid only during the call. */
typedef void (*LogCallback)(int32_t level, const char *text);

/* Dials host:port for the engine and returns a connected TCP socket (>= 0)
 * or a negative value on failure. host is a NUL-terminated copy valid only
 * during the call. The engine owns the returned socket and closes it. It is
 * called on the thread inside varnel_connect, which holds that handle's
 * client lock, so the same rules as for an event callback apply. */
typedef int32_t (*TcpDialCallback)(const char *host, uint16_t port);

/* ---- Create and destroy ---------------------------------------------------
 * Each create function returns a new handle in the disconnected state, or
 * NULL when a required text is empty (or a length 0, or a PEM pointer NULL)
 * or memory runs out.
 * server must be an IP literal (checked by varnel_connect); the caller
 * resolves host names itself and passes the name with varnel_set_hostname.
 * The caller owns the handle. varnel_destroy ends whatever the handle still
 * runs (it waits for the data-loop thread) and frees it; no event reaches
 * the host from then on. It must be the last call on the handle, made after
 * every other call on it returned, and never from inside a callback. */
VARNEL_API VarnelClient *varnel_create(const char *server, uint16_t port, const char *hub,
                                       const char *username, const char *password);
VARNEL_API VarnelClient *varnel_create_anonymous(const char *server, uint16_t port, const char *hub);
/* cert_pem and key_pem are copied by length; no terminator is expected. */
VARNEL_API VarnelClient *varnel_create_certificate(const char *server, uint16_t port, const char *hub,
                                                   const uint8_t *cert_pem, uint32_t cert_len,
                                                   const uint8_t *key_pem, uint32_t key_len);
VARNEL_API void varnel_destroy(VarnelClient *client);

/* ---- Connect, run and stop ------------------------------------------------
 * varnel_connect blocks for the whole connect while holding the client lock,
 * then starts the data-loop thread and returns 0. It returns
 * VARNEL_ALREADY_CONNECTED while the handle is in a session (states 1..6);
 * otherwise a failed step leaves the state error and returns its result
 * code. The state-changed and connected events of a connect arrive on the
 * calling thread under the lock.
 *
 * While a connect runs on another thread:
 * - varnel_request_stop only raises the stop flag (no lock; any thread, also
 *   from an event callback); the connect ends at its next phase boundary
 *   with VARNEL_OPERATION_CANCELLED and the state error.
 * - varnel_disconnect raises the stop flag, then waits for the lock. Once the
 *   cancelled connect has returned, the state is error and disconnect only
 *   logs a warning and returns 0; what the attempt opened is closed by the
 *   next connect or by varnel_destroy.
 * - varnel_run_data_loop waits for the lock too, then returns
 *   VARNEL_NOT_CONNECTED when the connect started no data loop.
 *
 * varnel_run_data_loop sleeps (woken when the loop ends, so an idle session
 * costs the waiting thread nothing) until the data loop has ended and torn
 * the session down itself (state disconnected, everything closed); the
 * loop's events state-changed and disconnected arrive on the data-loop
 * thread, possibly after this call returned. After varnel_request_stop the
 * first call returns 0 even when the loop has already ended; a call that
 * comes after a loop ended by itself, or a second one after it returned,
 * returns VARNEL_NOT_CONNECTED.
 * varnel_disconnect on a session that is up moves it to disconnecting, stops
 * the loop (waiting up to 2 s, then for the thread), closes everything and
 * raises its events after releasing the lock. All three return
 * VARNEL_INVALID_ARGUMENT for a NULL handle. */
VARNEL_API int32_t varnel_connect(VarnelClient *client);
VARNEL_API int32_t varnel_disconnect(VarnelClient *client);
VARNEL_API int32_t varnel_run_data_loop(VarnelClient *client);
VARNEL_API void varnel_request_stop(VarnelClient *client);

/* ---- Queries --------------------------------------------------------------
 * Lock-free reads, safe from any thread and from callbacks, also while a
 * connect or a data loop runs (the state then shows the connect's progress).
 * Each value is read whole; varnel_get_stats gives no snapshot across its
 * fields.
 * IPv4 addresses: the first dotted component in the most significant byte
 * (10.1.2.3 is 0x0A010203); 0 when unknown. */
VARNEL_API int32_t varnel_get_state(VarnelClient *client);
VARNEL_API bool varnel_is_connected(VarnelClient *client);
VARNEL_API int32_t varnel_get_stats(VarnelClient *client, CStats *out);
VARNEL_API uint32_t varnel_get_assigned_ip(VarnelClient *client);
VARNEL_API uint32_t varnel_get_assigned_mask(VarnelClient *client);
VARNEL_API uint32_t varnel_get_gateway_ip(VarnelClient *client);
VARNEL_API uint32_t varnel_get_assigned_dns1(VarnelClient *client);
VARNEL_API uint32_t varnel_get_assigned_dns2(VarnelClient *client);
VARNEL_API uint32_t varnel_get_effective_server_ip(VarnelClient *client);

/* ---- Configuration setters ------------------------------------------------
 * For use between create and connect, on the thread that owns the handle.
 * They take no lock and check no state; calling one while a connect or a
 * data loop runs on the handle is outside this contract (the session in
 * progress does not pick the value up). Out-of-range values are ignored
 * without a message. Texts are copied before the call returns; an empty
 * text clears the setting (for the static address texts and the DNS list,
 * once any static setting was made; varnel_set_os_info and varnel_set_proxy
 * say below what they clear). Texts are stored as given and checked only
 * when a connect reads them. varnel_set_encryption(false) is undone by the
 * next varnel_connect, which logs a warning. */
VARNEL_API void varnel_set_encryption(VarnelClient *client, bool enabled);
VARNEL_API void varnel_set_compression(VarnelClient *client, bool enabled);
VARNEL_API void varnel_set_verify_certificate(VarnelClient *client, bool enabled);
VARNEL_API void varnel_set_default_route(VarnelClient *client, bool enabled);
VARNEL_API void varnel_set_accept_pushed_routes(VarnelClient *client, bool enabled);
VARNEL_API void varnel_set_enable_custom_routes(VarnelClient *client, bool enabled);
VARNEL_API void varnel_set_half_connection(VarnelClient *client, bool enabled);
VARNEL_API void varnel_set_qos(VarnelClient *client, bool enabled);
VARNEL_API void varnel_set_udp_acceleration(VarnelClient *client, bool enabled);
VARNEL_API void varnel_set_tcp_nodelay(VarnelClient *client, bool enabled);
/* These two return true for a non-NULL handle, whether or not the value was
 * in range; hosts may ignore the result. */
VARNEL_API bool varnel_set_mtu(VarnelClient *client, uint16_t mtu);                /* 576..9000 */
VARNEL_API bool varnel_set_max_connections(VarnelClient *client, uint8_t count);   /* 1..32 */
VARNEL_API void varnel_set_ip_version(VarnelClient *client, int32_t version);      /* 4, 6, else both */
/* Each wait of a connection's connect (TCP connect, proxy negotiation, TLS
 * handshake) and the additional connections of a session together; 0 means
 * 30000 (the default). */
VARNEL_API void varnel_set_connect_timeout(VarnelClient *client, uint32_t timeout_ms);
/* Each read of the handshake (hello, login answer, additional connections);
 * 0 means 30000. Default 60000. */
VARNEL_API void varnel_set_read_timeout(VarnelClient *client, uint32_t timeout_ms);
VARNEL_API void varnel_set_keepalive_interval(VarnelClient *client, uint32_t interval_ms);
VARNEL_API void varnel_set_garp_interval(VarnelClient *client, uint32_t interval_ms);
VARNEL_API void varnel_set_reconnect(VarnelClient *client, bool enabled, uint32_t max_attempts);
VARNEL_API void varnel_set_plain_password(VarnelClient *client);
VARNEL_API void varnel_set_client_ver(VarnelClient *client, uint32_t version);  /* 0 clears */
VARNEL_API void varnel_set_client_build(VarnelClient *client, uint32_t build);  /* 0 clears */
VARNEL_API void varnel_set_static_ipv6_prefix(VarnelClient *client, uint8_t prefix);
VARNEL_API void varnel_set_tunnel_fd(VarnelClient *client, int32_t fd);
VARNEL_API void varnel_set_tunnel_fds(VarnelClient *client, int32_t tx_fd, int32_t rx_fd);

VARNEL_API void varnel_set_hostname(VarnelClient *client, const char *hostname);
VARNEL_API void varnel_set_client_str(VarnelClient *client, const char *client_str);
/* Any empty text clears all three. */
VARNEL_API void varnel_set_os_info(VarnelClient *client, const char *name, const char *version,
                                   const char *title);
VARNEL_API void varnel_set_ipv4_include(VarnelClient *client, const char *cidr_list);
VARNEL_API void varnel_set_ipv4_exclude(VarnelClient *client, const char *cidr_list);
VARNEL_API void varnel_set_ipv6_include(VarnelClient *client, const char *cidr_list);
VARNEL_API void varnel_set_ipv6_exclude(VarnelClient *client, const char *cidr_list);
VARNEL_API void varnel_set_static_ipv4(VarnelClient *client, const char *address);
VARNEL_API void varnel_set_static_ipv4_netmask(VarnelClient *client, const char *netmask);
VARNEL_API void varnel_set_static_ipv4_gateway(VarnelClient *client, const char *gateway);
VARNEL_API void varnel_set_static_ipv6(VarnelClient *client, const char *address);
VARNEL_API void varnel_set_static_ipv6_gateway(VarnelClient *client, const char *gateway);
VARNEL_API void varnel_set_dns_servers(VarnelClient *client, const char *comma_separated_list);
/* type 1: HTTP CONNECT, 2: SOCKS5, 0 or an empty host: no proxy; any other
 * type leaves the setting unchanged. The host must be an IP literal. */
VARNEL_API void varnel_set_proxy(VarnelClient *client, int32_t type, const char *host, uint16_t port,
                                 const char *username, const char *password);

/* ---- Callbacks ------------------------------------------------------------
 * varnel_set_event_callback takes the client lock (it waits while a connect
 * runs, so never call it from an event callback); a NULL callback removes
 * the handle's callback. A callback replaced while the data-loop thread
 * delivers may still receive that one event. The log and dial callbacks are
 * process-wide for every handle, take no lock and stay until replaced; a
 * log line or dial already under way uses the old or the new one. A NULL
 * log callback sends log lines to standard error. The engine does not own
 * the callbacks or user_data: they must stay valid until replaced (for the
 * event callback: until varnel_destroy returns). */
VARNEL_API void varnel_set_event_callback(VarnelClient *client, EventCallback callback, void *user_data);
VARNEL_API void varnel_set_log_callback(LogCallback callback);
VARNEL_API void varnel_set_tcp_dial_callback(TcpDialCallback callback);

/* ---- Platform and diagnostics -------------------------------------------- */
/* Looks the interface up and logs the result; binds nothing. */
VARNEL_API void varnel_set_bind_interface(const char *interface_name);
/* The log level is fixed when the engine is built; this only logs. */
VARNEL_API void varnel_set_log_level(VarnelClient *client, int32_t level);
/* Not supported on this platform: always VARNEL_INVALID_ARGUMENT (-1). */
VARNEL_API int32_t varnel_replace_tun_fd(VarnelClient *client, int32_t fd);
/* Static text, not to be freed. */
VARNEL_API const char *varnel_version(void);

#ifdef __cplusplus
}
#endif

#endif /* VARNEL_H */

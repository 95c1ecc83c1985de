/* Logs in against the project's test VPN server through the C interface
 * only (the header and the shared library), with every login kind. The
 * adapter phase is asked to use an external tunnel handle, which this
 * platform refuses, so each connect ends right after the session phase
 * with VARNEL_ADAPTER_FAILED and creates no network interface. */
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "varnel.h"

/* The environment each spawned program inherits. */
extern char **environ;

static int failures = 0;
#define CHECK(cond)                                                             \
  do {                                                                          \
    if (!(cond)) {                                                              \
      fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
      ++failures;                                                               \
    }                                                                           \
  } while (0)

/* mkdtemp rewrites the XXXXXX in place, so this must be a writable array. */
static char dir[] = "/tmp/varnel-c-login-XXXXXX";

static void path_of(char *out, size_t size, const char *name) { snprintf(out, size, "%s/%s", dir, name); }

/* stdin reads /dev/null while stdout and stderr both append to log_path; -1 when the program
   cannot be spawned. */
static pid_t spawn_argv(char *const argv[], const char *log_path) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, log_path, O_WRONLY | O_CREAT | O_APPEND, 0600);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &actions, NULL, argv, environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&actions);
  return pid;
}

static void sleep_ms(long ms) {
  /* For example, 10 ms becomes 0 s and 10000000 ns. */
  struct timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
  nanosleep(&ts, NULL);
}

static size_t read_file(const char *path, char *out, size_t size) {
  FILE *f = fopen(path, "rb");
  if (f == NULL) return 0;
  /* Reads at most size - 1 bytes to leave room for the terminator. */
  size_t n = fread(out, 1, size - 1, f);
  fclose(f);
  out[n] = '\0';
  return n;
}

/* Starts the server; returns its port, 0 when it did not come up in 15 s. */
static uint16_t start_server(pid_t *pid) {
  char ready[256], log_path[256];
  path_of(ready, sizeof ready, "ready");
  path_of(log_path, sizeof log_path, "server.log");
  /* Port 0 lets the server choose a port and write it to the ready file. */
  char *argv[] = {VARNEL_TEST_SERVER_PATH, "--port", "0", "--ready-file", ready, "--hub", "VPN",
                  "--user", "alice:Secret", "--allow-anonymous", NULL};
  *pid = spawn_argv(argv, log_path);
  if (*pid < 0) return 0;
  char text[64];
  /* 1500 tries 10 ms apart give the 15 s limit. */
  for (int i = 0; i < 1500; ++i) {
    size_t n = read_file(ready, text, sizeof text);
    /* The file counts only once its line ends in a newline, so a partly written port is never
       parsed. */
    if (n > 0 && text[n - 1] == '\n') return (uint16_t)strtoul(text, NULL, 10);
    sleep_ms(10);
  }
  return 0;
}

static int make_certificate(char *cert, size_t cert_size, char *key, size_t key_size) {
  char cert_path[256], key_path[256], log_path[256];
  path_of(cert_path, sizeof cert_path, "client.pem");
  path_of(key_path, sizeof key_path, "client.key");
  path_of(log_path, sizeof log_path, "openssl.log");
  /* A self-signed P-256 certificate valid one day, with its key left unencrypted by -nodes. */
  char *argv[] = {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                  "-nodes", "-keyout", key_path, "-out", cert_path, "-subj", "/CN=c-login-test", "-days", "1", NULL};
  pid_t pid = spawn_argv(argv, log_path);
  int status = 0;
  /* Counts only when openssl exits with status 0. */
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return 0;
  return read_file(cert_path, cert, cert_size) > 0 && read_file(key_path, key, key_size) > 0;
}

/* Set when the state changes to value 4. */
static int reached_session = 0;
static void on_event(int32_t type, int32_t value, void *user_data) {
  (void)user_data;
  if (type == VARNEL_EVENT_STATE_CHANGED && value == 4) reached_session = 1;
}

static int login_ok = 0;
/* Set only on this exact log line. */
static void on_log(int32_t level, const char *text) {
  (void)level;
  if (strcmp(text, "Authentication successful!") == 0) login_ok = 1;
}

/* Connects and returns the result code; reports whether the login and the
 * session phase were reached. */
static int32_t run_connect(VarnelClient *client) {
  /* Cleared so each connect reports only its own login and state. */
  reached_session = 0;
  login_ok = 0;
  varnel_set_verify_certificate(client, false);
  /* Descriptor 3 asks the adapter phase for an external tunnel. */
  varnel_set_tunnel_fd(client, 3);
  varnel_set_event_callback(client, on_event, NULL);
  int32_t rc = varnel_connect(client);
  /* The client is destroyed here, so the caller must not use it after the call. */
  varnel_disconnect(client);
  varnel_destroy(client);
  return rc;
}

int main(void) {
  /* Exit status 2 sets a failed setup apart from failed checks, which give 1. */
  if (mkdtemp(dir) == NULL) return 2;
  /* Set before any connect so the login line reaches on_log. */
  varnel_set_log_callback(on_log);
  pid_t server = -1;
  uint16_t port = start_server(&server);
  CHECK(port != 0);
  if (port != 0) {
    int32_t rc = run_connect(varnel_create("127.0.0.1", port, "VPN", "alice", "Secret"));
    CHECK(rc == VARNEL_ADAPTER_FAILED && login_ok && reached_session);

    VarnelClient *plain = varnel_create("127.0.0.1", port, "VPN", "alice", "Secret");
    varnel_set_plain_password(plain);
    rc = run_connect(plain);
    CHECK(rc == VARNEL_ADAPTER_FAILED && login_ok && reached_session);

    rc = run_connect(varnel_create_anonymous("127.0.0.1", port, "VPN"));
    CHECK(rc == VARNEL_ADAPTER_FAILED && login_ok && reached_session);

    static char cert[8192], key[8192];
    CHECK(make_certificate(cert, sizeof cert, key, sizeof key));
    rc = run_connect(varnel_create_certificate("127.0.0.1", port, "VPN", (const uint8_t *)cert,
                                               (uint32_t)strlen(cert), (const uint8_t *)key, (uint32_t)strlen(key)));
    CHECK(rc == VARNEL_ADAPTER_FAILED && login_ok && reached_session);

    rc = run_connect(varnel_create("127.0.0.1", port, "VPN", "alice", "wrong"));
    /* A wrong password must fail before login and session, so both flags stay clear. */
    CHECK(rc == VARNEL_AUTH_FAILED && !login_ok && !reached_session);
  }
  varnel_set_log_callback(NULL);
  /* Only a spawned server is stopped and waited for. */
  if (server > 0) {
    kill(server, SIGTERM);
    waitpid(server, NULL, 0);
  }
  char command_dir[64];
  snprintf(command_dir, sizeof command_dir, "%s", dir);
  char *rm[] = {"rm", "-rf", command_dir, NULL};
  pid_t cleaner = -1;
  /* Removes the temporary directory and everything the server and openssl wrote there. */
  if (posix_spawnp(&cleaner, "rm", NULL, NULL, rm, environ) == 0) waitpid(cleaner, NULL, 0);
  if (failures != 0) fprintf(stderr, "%d check(s) failed\n", failures);
  printf("logged in against the test server on port %u\n", (unsigned)port);
  return failures == 0 ? 0 : 1;
}

/* varnel-tunnel: keeps one engine session up through the real TUN adapter,
 * for measurements and manual tests. Needs the rights a TUN interface needs.
 *
 *   varnel-tunnel [--insecure] [--connections N] [--udp] [--include CIDRS]
 *                 [--full-tunnel] server-ip port hub user password
 *
 * Connects, prints "lease <ms>" once the hub's DHCP lease is on the
 * adapter (milliseconds from the start of varnel_connect), runs the data
 * loop until SIGTERM, SIGINT or SIGHUP (a closed terminal), then
 * disconnects. --include takes the split-tunnel list (entries separated by
 * commas here). The default-route setting is off unless --full-tunnel turns
 * it on: then every IPv4 address but the server's goes through the tunnel
 * while the session lasts. */
#include <pthread.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#include "varnel.h"

static long long monotonic_ms(void) {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  return (long long)now.tv_sec * 1000 + now.tv_nsec / 1000000;
}

static void on_log(int32_t level, const char *text) {
  if (level <= 1) fprintf(stderr, "%s\n", text);
}

struct stopper {
  VarnelClient *client;
  sigset_t signals;
};

/* Waits for the first stop signal and asks the session to end. */
static void *wait_for_signal(void *arg) {
  struct stopper *stopper = arg;
  int signal_number = 0;
  sigwait(&stopper->signals, &signal_number);
  varnel_request_stop(stopper->client);
  return NULL;
}

int main(int argc, char **argv) {
  int insecure = 0, udp = 0, full_tunnel = 0, connections = 1;
  char include[1024] = "";
  int at = 1;
  for (; at < argc && strncmp(argv[at], "--", 2) == 0; ++at) {
    if (strcmp(argv[at], "--insecure") == 0) {
      insecure = 1;
    } else if (strcmp(argv[at], "--udp") == 0) {
      udp = 1;
    } else if (strcmp(argv[at], "--full-tunnel") == 0) {
      full_tunnel = 1;
    } else if (strcmp(argv[at], "--connections") == 0 && at + 1 < argc) {
      connections = atoi(argv[++at]);
    } else if (strcmp(argv[at], "--include") == 0 && at + 1 < argc) {
      snprintf(include, sizeof include, "%s", argv[++at]);
      for (char *c = include; *c != '\0'; ++c) {
        if (*c == ',') *c = '\n';
      }
    } else {
      fprintf(stderr, "varnel-tunnel: unknown option %s\n", argv[at]);
      return 2;
    }
  }
  if (argc - at != 5 || connections < 1 || connections > 32) {
    fprintf(stderr, "usage: varnel-tunnel [--insecure] [--connections N] [--udp] [--include CIDRS] "
                    "[--full-tunnel] server-ip port hub user password\n");
    return 2;
  }

  struct stopper stopper;
  sigemptyset(&stopper.signals);
  sigaddset(&stopper.signals, SIGTERM);
  sigaddset(&stopper.signals, SIGINT);
  sigaddset(&stopper.signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stopper.signals, NULL); /* also for the engine's threads */

  varnel_set_log_callback(&on_log);
  VarnelClient *client = varnel_create(argv[at], (uint16_t)atoi(argv[at + 1]), argv[at + 2], argv[at + 3], argv[at + 4]);
  if (client == NULL) {
    fprintf(stderr, "varnel-tunnel: cannot create the client\n");
    return 1;
  }
  varnel_set_verify_certificate(client, !insecure);
  varnel_set_max_connections(client, (uint8_t)connections);
  varnel_set_udp_acceleration(client, udp);
  varnel_set_default_route(client, full_tunnel);
  if (include[0] != '\0') {
    varnel_set_enable_custom_routes(client, true);
    varnel_set_ipv4_include(client, include);
  }

  long long started = monotonic_ms();
  int32_t result = varnel_connect(client);
  if (result != 0) {
    fprintf(stderr, "varnel-tunnel: connect failed: %d\n", result);
    varnel_destroy(client);
    return 1;
  }
  stopper.client = client;
  pthread_t waiter;
  pthread_create(&waiter, NULL, &wait_for_signal, &stopper);

  while (varnel_get_assigned_ip(client) == 0 && varnel_is_connected(client) && monotonic_ms() - started < 30000) {
    struct timespec pause = {0, 1000000};
    nanosleep(&pause, NULL);
  }
  if (varnel_get_assigned_ip(client) != 0) {
    printf("lease %lld\n", monotonic_ms() - started);
  } else {
    printf("lease none\n");
  }
  fflush(stdout);

  varnel_run_data_loop(client);
  varnel_disconnect(client);
  pthread_cancel(waiter);
  pthread_join(waiter, NULL);
  varnel_destroy(client);
  return 0;
}

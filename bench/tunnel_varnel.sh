# Our engine's rows of bench/tunnel.sh, which sources this file with its
# namespaces, helpers and settings in place. The test VPN server runs in the
# server namespace with its hub bridged to a TAP interface, where dnsmasq
# hands out the leases and iperf3 listens; varnel-tunnel keeps one session
# up in the client namespace through the engine's real TUN adapter, so the
# traffic crosses TUN, engine, TLS (or UDP), server, hub and TAP.
# Also reports the time from varnel_connect to the DHCP lease and (clean
# link) the client's resident memory idle and after 1 GB of traffic through
# it; on the lossy link, how soon the UDP fast path carries again after the
# link was cut.

varnel_hub_ip=10.79.0.1
lease_lines=()
memory_lines=()

resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo "-"; }

# start_varnel <label> <varnel-tunnel options...>: test server, dnsmasq and
# one session up to its lease; sets engine_pid. False (with a row saying
# why, everything stopped) when it could not.
start_varnel() {
  local label=$1
  shift
  local server_bin=$build/tools/test_server/varnel-test-server
  local tunnel_bin=$build/tools/varnel-tunnel
  if [[ ! -x $server_bin || ! -x $tunnel_bin ]]; then
    rows+=("$label|not measured: build varnel-test-server and varnel-tunnel first")
    return 1
  fi
  rm -f "$work/ready"
  spawn "$srv" "$server_bin" --listen "$srv_ip" --port 4433 --ready-file "$work/ready" \
    --hub VPN --user bench:bench --tap vbtap0
  server_pid=$last_pid
  wait_for 10 test -s "$work/ready" || { rows+=("$label|test server did not start"); stop_all; return 1; }
  in_srv ip addr add "$varnel_hub_ip/24" dev vbtap0
  in_srv ip link set vbtap0 up
  spawn "$srv" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --interface=vbtap0 \
    --bind-interfaces --except-interface=lo --dhcp-range=10.79.0.50,10.79.0.99,255.255.255.0,10m \
    --dhcp-option=option:router,"$varnel_hub_ip" --dhcp-authoritative --no-ping \
    --dhcp-leasefile="$work/leases" --pid-file --user=root
  sleep 0.5
  # Started without a function or subshell around it, so that $! is the
  # engine's own process (ip netns exec and taskset exec into it): the
  # figures are its own, not another varnel-tunnel's on the machine, and
  # stop_all ends it instead of leaving it orphaned.
  ip netns exec "$cli" "${pin[@]}" "$tunnel_bin" --insecure "$@" "$srv_ip" 4433 VPN bench bench \
    >"$work/tunnel.out" 2>&1 &
  engine_pid=$!
  pids+=("$engine_pid")
  if ! wait_for 20 grep -q '^lease [0-9]' "$work/tunnel.out"; then
    rows+=("$label|no lease: $(tr '\n' ' ' <"$work/tunnel.out" | cut -c1-80)")
    stop_all
    return 1
  fi
  target_bind=$varnel_hub_ip
}

# run_varnel <label> <varnel-tunnel options...>: one row of the table.
run_varnel() {
  local label=$1
  start_varnel "$@" || return
  lease_lines+=("$label: varnel_connect to DHCP lease $(awk '/^lease/ {print $2; exit}' "$work/tunnel.out") ms")
  sleep 1
  if [[ $link == lossy ]]; then
    # A gigabyte takes most of an hour at this link's speed.
    measure "$label" "$varnel_hub_ip" "$engine_pid" "$server_pid"
    stop_all
    return
  fi
  local rss_idle rss_after
  rss_idle=$(resident_kib "$engine_pid")
  spawn "$srv" iperf3 -s -1 -B "$varnel_hub_ip"
  sleep 0.5
  in_cli iperf3 -c "$varnel_hub_ip" -n 1G >/dev/null 2>&1
  rss_after=$(resident_kib "$engine_pid")
  lease_lines+=("$label: resident memory idle ${rss_idle} KiB, after 1 GB ${rss_after} KiB")
  memory_lines+=("$label: resident memory grew by $(awk -v a="$rss_after" -v b="$rss_idle" 'BEGIN {if (a ~ /^[0-9]+$/ && b ~ /^[0-9]+$/) printf "%d KiB", a - b; else print "-"}') over 1 GB (target: no growth)")
  measure "$label" "$varnel_hub_ip" "$engine_pid" "$server_pid"
  stop_all
}

# Rows run one after another, so on a shared machine a load that comes and
# goes can favour either of them. compare_connections runs 1 and 8
# connections in turn, pair after pair, one upload and one download each,
# and prints every run and the medians, with the engine's CPU time per GB.
compare_connections() {
  local pairs=$1
  local -A up down cpu_up cpu_down
  for ((pair = 0; pair < pairs; pair++)); do
    for n in 1 8; do
      start_varnel "$n connections" --connections "$n" || continue
      spawn "$srv" iperf3 -s -B "$varnel_hub_ip"
      sleep 0.5
      local t0 t1 t2 mb_up mb_down
      t0=$(cpu_ticks "$engine_pid")
      mb_up=$(throughput "$varnel_hub_ip" up)
      t1=$(cpu_ticks "$engine_pid")
      mb_down=$(throughput "$varnel_hub_ip" down)
      t2=$(cpu_ticks "$engine_pid")
      stop_all
      # CPU seconds per GB moved: ticks / hz over Mbit/s * seconds / 8000.
      local per_gb_up per_gb_down
      per_gb_up=$(awk -v t=$((t1 - t0)) -v hz="$hz" -v m="${mb_up:-0}" -v s="$run_seconds" \
        'BEGIN {if (m > 0) printf "%.2f", t / hz / (m * s / 8000); else print "-"}')
      per_gb_down=$(awk -v t=$((t2 - t1)) -v hz="$hz" -v m="${mb_down:-0}" -v s="$run_seconds" \
        'BEGIN {if (m > 0) printf "%.2f", t / hz / (m * s / 8000); else print "-"}')
      echo "pair $((pair + 1)), $n connection(s): up ${mb_up:--} down ${mb_down:--} Mbit/s," \
        "engine CPU s/GB up $per_gb_up down $per_gb_down"
      up[$n]+="${mb_up:--} " down[$n]+="${mb_down:--} "
      cpu_up[$n]+="$per_gb_up " cpu_down[$n]+="$per_gb_down "
    done
  done
  for n in 1 8; do
    echo "median, $n connection(s): up $(tr ' ' '\n' <<<"${up[$n]:-}" | sed '/^-*$/d' | median)" \
      "down $(tr ' ' '\n' <<<"${down[$n]:-}" | sed '/^-*$/d' | median) Mbit/s," \
      "engine CPU s/GB up $(tr ' ' '\n' <<<"${cpu_up[$n]:-}" | sed '/^-*$/d' | median)" \
      "down $(tr ' ' '\n' <<<"${cpu_down[$n]:-}" | sed '/^-*$/d' | median)"
  done
  for row in "${rows[@]}"; do echo "$row"; done
}

# compare_queues <rounds>: one TLS connection with the adapter's queue set
# to 32, 128 and 500 packets in turn, round after round, an upload and the
# round trip loaded both ways each, with the packets the adapter dropped.
compare_queues() {
  local rounds=$1
  local -A up loaded_up loaded_down
  for ((r = 0; r < rounds; r++)); do
    for q in 32 128 500; do
      start_varnel "queue $q" --connections 1 || continue
      ip -n "$cli" link set varnel-vpn txqueuelen "$q"
      spawn "$srv" iperf3 -s -B "$varnel_hub_ip"
      sleep 0.5
      local mb lu ld dropped
      mb=$(throughput "$varnel_hub_ip" up)
      lu=$(rtt_loaded "$varnel_hub_ip" up)
      ld=$(rtt_loaded "$varnel_hub_ip" down)
      dropped=$(ip -n "$cli" -s link show varnel-vpn | awk '/TX:/ {getline; print $4; exit}')
      echo "round $((r + 1)), queue $q: up ${mb:--} Mbit/s, RTT loaded up ${lu:--} down ${ld:--} ms," \
        "dropped at the adapter ${dropped:--}"
      up[$q]+="${mb:--} " loaded_up[$q]+="${lu:--} " loaded_down[$q]+="${ld:--} "
      stop_all
    done
  done
  for q in 32 128 500; do
    echo "median, queue $q: up $(tr ' ' '\n' <<<"${up[$q]:-}" | median) Mbit/s," \
      "RTT loaded up $(tr ' ' '\n' <<<"${loaded_up[$q]:-}" | median)" \
      "down $(tr ' ' '\n' <<<"${loaded_down[$q]:-}" | median) ms"
  done
  for row in "${rows[@]}"; do echo "$row"; done
}

# Datagrams the server's namespace has taken so far (its UDP InDatagrams).
udp_datagrams_in() { ip netns exec "$srv" awk '/^Udp:/ {if (++n == 2) print $2}' /proc/net/snmp; }

# measure_recovery: a session with the UDP fast path and a ping through it
# ten times a second; PASSES times (each once the fast path carries and
# the TLS connections hold nothing unacknowledged) the link is cut for
# outage_seconds (longer than the 15 s after which the engine takes the
# path for dead), then restored. The seconds from the restore until the pings go by UDP
# again (datagrams reach the server's namespace at their rate; the engine's
# probes alone come at most once a second), their median and each pass's,
# go into recovery_line; a pass that saw no return within 60 s ends it.
recovery_line=
recovery_seconds=-
measure_recovery() {
  local label="UDP fast path back after a ${outage_seconds} s outage"
  start_varnel "$label" --udp || { recovery_line="$label: not measured (no session)"; return; }
  spawn "$cli" ping -n -q -i 0.1 "$varnel_hub_ip"
  carrying() {  # carrying <seconds> <datagrams>: at least that many came in that time
    local before after
    before=$(udp_datagrams_in)
    sleep "$1"
    after=$(udp_datagrams_in)
    ((after - before >= $2))
  }
  # Nothing unacknowledged on the session's TLS connections: after an
  # outage their retransmissions back off (a retry 25 s or more apart), and
  # an outage cut while they wait would stack onto the last one.
  tls_settled() {
    ip netns exec "$cli" ss -tnH state established dst "$srv_ip" dport = :4433 |
      awk '{unacked += $2} END {exit unacked > 0}'
  }
  local pass i restored back seconds=()
  for ((pass = 0; pass < passes; pass++)); do
    if ! wait_for 30 carrying 1 6 || ! wait_for 60 tls_settled; then
      recovery_line="$label: not measured (the fast path did not carry before outage $((pass + 1)))"
      stop_all
      return
    fi
    kill "$(cat "$work/filter.pid")" 2>/dev/null
    sleep "$outage_seconds"
    start_filter
    restored=$(date +%s.%N)
    back=60
    for ((i = 0; i < 120; i++)); do
      if carrying 0.5 3; then
        back=$(awk -v a="$restored" -v b="$(date +%s.%N)" 'BEGIN {printf "%.1f", b - a}')
        break
      fi
    done
    kill -0 "$engine_pid" 2>/dev/null || { recovery_line="$label: the session ended during the outage"; stop_all; return; }
    if [[ $back == 60 ]]; then
      recovery_line="$label: not within 60 s after the link came back (outage $((pass + 1)))"
      stop_all
      return
    fi
    seconds+=("$back")
  done
  recovery_seconds=$(printf '%s\n' "${seconds[@]}" | median)
  recovery_line="$label: ${recovery_seconds} s after the link came back (median; each pass: ${seconds[*]})"
  stop_all
}

if [[ -n ${QUEUE_ROUNDS:-} ]]; then
  compare_queues "$QUEUE_ROUNDS"
elif [[ -n ${CONNECTION_PAIRS:-} ]]; then
  compare_connections "$CONNECTION_PAIRS"
else
  run_varnel "our engine, 1 TLS connection" --connections 1
  run_varnel "our engine, 8 connections" --connections 8
  run_varnel "our engine, UDP acceleration" --udp
  [[ $link == lossy ]] && measure_recovery
  for line in "${lease_lines[@]}"; do echo "$line"; done
fi

# Our engine's rows of bench/tunnel.sh, which sources this file with its
# namespaces, helpers and settings in place. The test VPN server runs in the
# server namespace with its hub bridged to a TAP interface, where dnsmasq
# hands out the leases and iperf3 listens; varnel-tunnel keeps one session
# up in the client namespace through the engine's real TUN adapter, so the
# traffic crosses TUN, engine, TLS (or UDP), server, hub and TAP.
# Also reports the time from varnel_connect to the DHCP lease and the
# client's resident memory idle and after 1 GB of traffic through it.

varnel_hub_ip=10.79.0.1
lease_lines=()

resident_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status" 2>/dev/null || echo "-"; }

# run_varnel <label> <varnel-tunnel options...>
run_varnel() {
  local label=$1
  shift
  local server_bin=$build/tools/test_server/varnel-test-server
  local tunnel_bin=$build/tools/varnel-tunnel
  if [[ ! -x $server_bin || ! -x $tunnel_bin ]]; then
    rows+=("$label|not measured: build varnel-test-server and varnel-tunnel first")
    return
  fi
  rm -f "$work/ready"
  spawn "$srv" "$server_bin" --listen "$srv_ip" --port 4433 --ready-file "$work/ready" \
    --hub VPN --user bench:bench --tap vbtap0
  wait_for 10 test -s "$work/ready" || { rows+=("$label|test server did not start"); stop_all; return; }
  in_srv ip addr add "$varnel_hub_ip/24" dev vbtap0
  in_srv ip link set vbtap0 up
  spawn "$srv" dnsmasq --keep-in-foreground --conf-file=/dev/null --port=0 --interface=vbtap0 \
    --bind-interfaces --except-interface=lo --dhcp-range=10.79.0.50,10.79.0.99,255.255.255.0,10m \
    --dhcp-option=option:router,"$varnel_hub_ip" --dhcp-authoritative --no-ping \
    --dhcp-leasefile="$work/leases" --pid-file --user=root
  sleep 0.5
  in_cli "$tunnel_bin" --insecure "$@" "$srv_ip" 4433 VPN bench bench >"$work/tunnel.out" 2>&1 &
  local client=$!
  pids+=("$client")
  if ! wait_for 20 grep -q '^lease [0-9]' "$work/tunnel.out"; then
    rows+=("$label|no lease: $(tr '\n' ' ' <"$work/tunnel.out" | cut -c1-80)")
    stop_all
    return
  fi
  lease_lines+=("$label: varnel_connect to DHCP lease $(awk '/^lease/ {print $2; exit}' "$work/tunnel.out") ms")
  target_bind=$varnel_hub_ip
  # $! is the subshell around `ip netns exec`; the figures are the engine's.
  local engine_pid
  engine_pid=$(pgrep -n -x varnel-tunnel) || engine_pid=$client
  sleep 1
  local rss_idle rss_after
  rss_idle=$(resident_kib "$engine_pid")
  spawn "$srv" iperf3 -s -1 -B "$varnel_hub_ip"
  sleep 0.5
  in_cli iperf3 -c "$varnel_hub_ip" -n 1G >/dev/null 2>&1
  rss_after=$(resident_kib "$engine_pid")
  lease_lines+=("$label: resident memory idle ${rss_idle} KiB, after 1 GB ${rss_after} KiB")
  measure "$label" "$varnel_hub_ip" "$engine_pid"
  stop_all
}

run_varnel "our engine, 1 TLS connection" --connections 1
run_varnel "our engine, 8 connections" --connections 8
run_varnel "our engine, UDP acceleration" --udp
for line in "${lease_lines[@]}"; do echo "$line"; done

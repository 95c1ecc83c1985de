#!/usr/bin/env bash
# End-to-end tunnel measurements between two network namespaces joined by a
# veth pair, printed as one table:
#
#   - a plain TLS stream over the link (the upper bound of any TLS tunnel);
#   - our engine against the test VPN server: one TLS connection, eight
#     connections, UDP acceleration;
#   - the peer VPN from Debian's packages in TCP and UDP mode with
#     AES-128-GCM, in the same namespaces.
#
# Each row: throughput both ways (iperf3), round-trip time idle and under
# load (ping), the idle CPU of the client over IDLE_SECONDS. Every figure is
# the median of PASSES passes. Needs root; installs what it needs.
#
#   bench/tunnel.sh [build-dir]       (default: build)
#
# Settings from the environment: PASSES (3), SECONDS_PER_RUN (10),
# IDLE_SECONDS (30); PIN_CPUS (a taskset list such as 4-7) runs every
# program in the namespaces on those cores. CONNECTION_PAIRS=N prints no
# table but compares our engine with 1 and with 8 connections, run in turn
# N times (see bench/tunnel_varnel.sh).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
passes=${PASSES:-3}
run_seconds=${SECONDS_PER_RUN:-10}
idle_seconds=${IDLE_SECONDS:-30}

if [[ $(id -u) -ne 0 ]]; then
  echo "tunnel.sh: needs root (network namespaces and TUN devices)" >&2
  exit 2
fi

mapfile -t wanted < <(sed -e 's/#.*//' "$root/bench/packages.txt" | tr -s ' \t' '\n' | sed '/^$/d')
missing=()
for pkg in "${wanted[@]}"; do
  dpkg-query -W -f='${Status}\n' "$pkg" 2>/dev/null | grep -q '^install ok installed$' || missing+=("$pkg")
done
if ((${#missing[@]} > 0)); then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null ||
    { echo "tunnel.sh: cannot install ${missing[*]}" >&2; exit 2; }
fi

srv=vbench-srv
cli=vbench-cli
srv_ip=10.201.0.1
cli_ip=10.201.0.2
work=$(mktemp -d /tmp/vbench.XXXXXX)
pids=()

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  ip netns del "$srv" 2>/dev/null
  ip netns del "$cli" 2>/dev/null
  [[ -n ${KEEP_WORK:-} ]] && echo "work kept in $work" || rm -rf "$work"
}
trap cleanup EXIT INT TERM

pin=()
[[ -n ${PIN_CPUS:-} ]] && pin=(taskset -c "$PIN_CPUS")
in_srv() { ip netns exec "$srv" "${pin[@]}" "$@"; }
in_cli() { ip netns exec "$cli" "${pin[@]}" "$@"; }

setup_link() {
  ip netns del "$srv" 2>/dev/null
  ip netns del "$cli" 2>/dev/null
  ip netns add "$srv" && ip netns add "$cli" || exit 1
  ip link add vb0 netns "$srv" type veth peer name vb1 netns "$cli" || exit 1
  in_srv ip addr add "$srv_ip/24" dev vb0
  in_cli ip addr add "$cli_ip/24" dev vb1
  for ns in "$srv" "$cli"; do
    ip netns exec "$ns" ip link set lo up
  done
  in_srv ip link set vb0 up
  in_cli ip link set vb1 up
}

make_pki() {
  (
    cd "$work" || exit 1
    openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 \
      -subj /CN=vbench-ca -keyout ca.key -out ca.pem 2>/dev/null
    for name in server client; do
      openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes \
        -subj "/CN=vbench-$name" -keyout "$name.key" -out "$name.csr" 2>/dev/null
      printf 'keyUsage=critical,digitalSignature,keyAgreement\nextendedKeyUsage=%s\n' \
        "$([[ $name == server ]] && echo serverAuth || echo clientAuth)" >"$name.ext"
      openssl x509 -req -in "$name.csr" -CA ca.pem -CAkey ca.key -CAcreateserial -days 2 \
        -extfile "$name.ext" -out "$name.pem" 2>/dev/null
    done
  ) || exit 1
}

# Starts a command in the background in a namespace and remembers it.
spawn() {
  local ns=$1
  shift
  ip netns exec "$ns" "${pin[@]}" "$@" >>"$work/spawn.log" 2>&1 &
  pids+=($!)
  last_pid=$!
}

stop_all() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  pids=()
}

wait_for() {  # wait_for <seconds> <command...>: true once the command succeeds
  local limit=$1
  shift
  for ((i = 0; i < limit * 10; i++)); do
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

median() { sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else print v[int((NR + 1) / 2)]}'; }

# iperf3 from the client namespace to <target>: megabits per second, upload
# (client to server) or download (-R).
throughput() {
  local target=$1 direction=$2
  local flags=()
  [[ $direction == down ]] && flags=(-R)
  # A run that gives no figure (the server still busy with the previous
  # one, say) is tried once more after a pause.
  local mbits
  for attempt in 1 2; do
    mbits=$(in_cli iperf3 -c "$target" -t "$run_seconds" -J "${flags[@]}" 2>/dev/null |
      awk -F'[:,]' '/"sum_received"/ {f=1} f && /"bits_per_second"/ {printf "%.0f\n", $2 / 1e6; exit}')
    [[ -n $mbits ]] && break
    sleep 1
  done
  echo "$mbits"
}

# Median round-trip time in ms of 20 pings from the client namespace.
rtt() {
  in_cli ping -n -q -c 20 -i 0.05 "$1" 2>/dev/null | awk -F'/' '/^rtt/ {print $5}'
}

rtt_loaded() {
  local target=$1
  in_cli iperf3 -c "$target" -t $((run_seconds + 2)) >/dev/null 2>&1 &
  local load=$!
  sleep 1
  rtt "$target"
  wait "$load" 2>/dev/null
}

# Percent of one core the process used over idle_seconds.
idle_cpu() {
  local pid=$1
  local hz
  hz=$(getconf CLK_TCK)
  local before after
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || { echo "-"; return; }
  sleep "$idle_seconds"
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || { echo "-"; return; }
  awk -v a="$after" -v b="$before" -v hz="$hz" -v s="$idle_seconds" 'BEGIN {printf "%.2f\n", (a - b) * 100 / hz / s}'
}

rows=()
# measure <label> <target address> <client pid or ->
measure() {
  local label=$1 target=$2 client_pid=$3
  local up=() down=() idle=() loaded=()
  spawn "$srv" iperf3 -s -B "$target_bind"
  wait_for 5 in_cli ping -c 1 -W 1 "$target" || { rows+=("$label|unreachable"); return; }
  sleep 0.5
  for ((p = 0; p < passes; p++)); do
    up+=("$(throughput "$target" up)")
    down+=("$(throughput "$target" down)")
    idle+=("$(rtt "$target")")
    loaded+=("$(rtt_loaded "$target")")
  done
  local cpu="-"
  [[ $client_pid != - ]] && cpu=$(idle_cpu "$client_pid")
  rows+=("$label|$(printf '%s\n' "${up[@]}" | median)|$(printf '%s\n' "${down[@]}" | median)|$(printf '%s\n' "${idle[@]}" | median)|$(printf '%s\n' "${loaded[@]}" | median)|$cpu")
}

measure_plain_tls() {
  # iperf3 on the server's loopback behind a TLS listener; the client's
  # loopback forwards into a TLS stream across the link.
  target_bind=127.0.0.1
  spawn "$srv" socat -b 131072 "OPENSSL-LISTEN:5443,reuseaddr,fork,cert=$work/server.pem,key=$work/server.key,cafile=$work/ca.pem,verify=0" TCP:127.0.0.1:5201
  spawn "$cli" socat -b 131072 TCP-LISTEN:5201,bind=127.0.0.1,reuseaddr,fork "OPENSSL:$srv_ip:5443,cafile=$work/ca.pem,commonname=vbench-server,cert=$work/client.pem,key=$work/client.key"
  sleep 0.5
  # ping cannot pass a byte stream: the round-trip rows use the link itself.
  local up=() down=()
  spawn "$srv" iperf3 -s -B 127.0.0.1
  sleep 0.5
  for ((p = 0; p < passes; p++)); do
    up+=("$(throughput 127.0.0.1 up)")
    down+=("$(throughput 127.0.0.1 down)")
  done
  rows+=("plain TLS stream|$(printf '%s\n' "${up[@]}" | median)|$(printf '%s\n' "${down[@]}" | median)|$(rtt "$srv_ip") (link)|-|-")
  stop_all
}

measure_peer_vpn() {
  local mode=$1 proto_srv proto_cli
  if [[ $mode == tcp ]]; then proto_srv=tcp-server proto_cli=tcp-client; else proto_srv=udp proto_cli=udp; fi
  local common=(--dev tun --proto "$proto_srv" --port 1194 --data-ciphers AES-128-GCM --cipher AES-128-GCM
                --ca "$work/ca.pem" --dh none --verb 1 --ping 10)
  spawn "$srv" openvpn "${common[@]}" --tls-server --cert "$work/server.pem" --key "$work/server.key" \
    --ifconfig 10.8.0.1 10.8.0.2
  spawn "$cli" openvpn --dev tun --proto "$proto_cli" --remote "$srv_ip" 1194 --data-ciphers AES-128-GCM \
    --cipher AES-128-GCM --ca "$work/ca.pem" --verb 1 --ping 10 --tls-client --remote-cert-tls server \
    --verify-x509-name vbench-server name --cert "$work/client.pem" --key "$work/client.key" \
    --ifconfig 10.8.0.2 10.8.0.1
  local client=$last_pid
  target_bind=10.8.0.1
  if wait_for 30 in_cli ping -c 1 -W 1 10.8.0.1; then
    measure "peer VPN, $mode mode" 10.8.0.1 "$client"
  else
    rows+=("peer VPN, $mode mode|did not connect")
  fi
  stop_all
}

setup_link
if [[ -n ${CONNECTION_PAIRS:-} ]]; then
  source "$root/bench/tunnel_varnel.sh"
  exit 0
fi
make_pki
measure_plain_tls
if [[ -x $root/bench/tunnel_varnel.sh ]]; then
  # Our engine's rows come from their own script, which appends to $rows_file.
  rows_file=$work/varnel_rows
  : >"$rows_file"
  source "$root/bench/tunnel_varnel.sh"
  while IFS= read -r row; do rows+=("$row"); done <"$rows_file"
else
  rows+=("our engine|not measured: no tunnel runner in this build")
fi
measure_peer_vpn tcp
measure_peer_vpn udp

printf '\n%-34s %12s %12s %12s %14s %10s\n' "tunnel" "up Mbit/s" "down Mbit/s" "RTT idle ms" "RTT loaded ms" "idle CPU %"
for row in "${rows[@]}"; do
  IFS='|' read -r label up down idle loaded cpu <<<"$row"
  printf '%-34s %12s %12s %12s %14s %10s\n' "$label" "${up:--}" "${down:--}" "${idle:--}" "${loaded:--}" "${cpu:--}"
done
echo
echo "passes: $passes, ${run_seconds}s per throughput run, idle CPU over ${idle_seconds}s"

#!/usr/bin/env bash
# End-to-end tunnel measurements between two network namespaces, printed as
# one table. Two links:
#
# The clean link (the default): a veth pair, as fast as the machine goes.
#   - a plain TLS stream over the link: bench/tls_stream, one TLS 1.3
#     connection with AES-128-GCM, as the engine negotiates, written in
#     256 KiB pieces by one thread that also seals them. It is what one
#     thread gets through TLS here, not a bound of every TLS tunnel: the
#     engine seals UDP datagrams on a helper thread beside its data loop,
#     and its TLS rows can pass the stream where its loop and the kernel's
#     work on the path run on more cores than the stream's one thread;
#   - our engine against the test VPN server: one TLS connection, eight
#     connections, UDP acceleration;
#   - the peer VPN from Debian's packages in TCP and UDP mode with
#     AES-128-GCM, in the same namespaces.
#
# The lossy link (LINK=lossy): the namespaces joined through two VDE
# switches and a wirefilter between them that delays every frame by half of
# LOSSY_RTT_MS (20) and loses LOSS_PERCENT (2) of them, each way; FLOWS (4)
# parallel iperf3 flows. Rows: the bare link (iperf3 over it, no tunnel),
# our engine's three, the peer VPN's two, and a recovery row: the engine's
# UDP fast path, the link cut for OUTAGE_SECONDS (20), then the seconds
# until the fast path carries again.
#
# Both links run cubic in both namespaces, for the connections outside the
# tunnel and the ones inside it. Each row: throughput both ways (iperf3),
# round-trip time idle and under load both ways (ping while iperf3 runs),
# the idle CPU of the client over IDLE_SECONDS (clean link only). Every
# figure is the median of PASSES passes. Under the table: the ratios
# against the targets and (clean link) the CPU seconds per GB moved of each
# process on the path (the engine or the peer's client, the test server or
# the peer's server), which depend less on the machine than Mbit/s do.
# Needs root; installs what it needs. SIGTERM or Ctrl-C ends the run (once
# the program it runs at that moment has returned) and removes what it made.
#
#   bench/tunnel.sh [build-dir]       (default: build)
#
# Settings from the environment: PASSES (3), SECONDS_PER_RUN (10),
# IDLE_SECONDS (30); PIN_CPUS (a taskset list such as 4-7) runs every
# program in the namespaces on those cores. CONNECTION_PAIRS=N prints no
# table but compares our engine with 1 and with 8 connections, run in turn
# N times, and QUEUE_ROUNDS=N one connection with the adapter's queue at 32,
# 128 and 500 packets (see bench/tunnel_varnel.sh).
set -uo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-$root/build}
passes=${PASSES:-3}
run_seconds=${SECONDS_PER_RUN:-10}
idle_seconds=${IDLE_SECONDS:-30}
link=${LINK:-clean}
lossy_rtt_ms=${LOSSY_RTT_MS:-20}
loss_percent=${LOSS_PERCENT:-2}
outage_seconds=${OUTAGE_SECONDS:-20}
flows=1
mbit_digits=0
if [[ $link == lossy ]]; then
  flows=${FLOWS:-4}
  mbit_digits=2
  idle_seconds=0
elif [[ $link != clean ]]; then
  echo "tunnel.sh: LINK is clean or lossy" >&2
  exit 2
fi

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
# The lossy link's switches, taps and filter: they live through every row.
link_pidfiles=()

# Last started first: the filter, the taps, the switches (a plug whose
# switch went first ends and takes its pidfile along).
stop_link() {
  local i pid
  for ((i = ${#link_pidfiles[@]} - 1; i >= 0; i--)); do
    pid=$(cat "${link_pidfiles[i]}" 2>/dev/null) && [[ -n $pid ]] && kill "$pid" 2>/dev/null
  done
  link_pidfiles=()
}

cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null; done
  wait 2>/dev/null
  stop_link
  ip netns del "$srv" 2>/dev/null
  ip netns del "$cli" 2>/dev/null
  [[ -n ${KEEP_WORK:-} ]] && echo "work kept in $work" || rm -rf "$work"
}
# A signal ends the run: the exit runs the clean-up once.
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

pin=()
[[ -n ${PIN_CPUS:-} ]] && pin=(taskset -c "$PIN_CPUS")
in_srv() { ip netns exec "$srv" "${pin[@]}" "$@"; }
in_cli() { ip netns exec "$cli" "${pin[@]}" "$@"; }

# Cubic in a namespace, whatever the host's default. A namespace may only
# take one that the host allows to all; when cubic is not among those, it is
# allowed for the moment the namespace takes it, and the host's list is put
# back at once.
use_cubic() {
  local ns=$1
  ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control=cubic 2>/dev/null && return
  local allowed
  allowed=$(cat /proc/sys/net/ipv4/tcp_allowed_congestion_control)
  sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed cubic" &&
    ip netns exec "$ns" sysctl -qw net.ipv4.tcp_congestion_control=cubic
  sysctl -qw net.ipv4.tcp_allowed_congestion_control="$allowed"
  [[ $(ip netns exec "$ns" cat /proc/sys/net/ipv4/tcp_congestion_control) == cubic ]] ||
    { echo "tunnel.sh: cannot run cubic in $ns" >&2; exit 1; }
}

# The wirefilter between the two switches (again after an outage).
start_filter() {
  local half=$((lossy_rtt_ms / 2))
  wirefilter -v "$work/sw0:$work/sw1" -d "$half" -l "$loss_percent" --daemon --pidfile "$work/filter.pid" \
    </dev/null >>"$work/spawn.log" 2>&1
}

# The lossy link: a TAP interface in each namespace on a VDE switch of its
# own, the switches joined by the wirefilter.
setup_lossy_link() {
  local i ns tap
  for i in 0 1; do
    vde_switch -s "$work/sw$i" --daemon --pidfile "$work/sw$i.pid" </dev/null >>"$work/spawn.log" 2>&1 || exit 1
    link_pidfiles+=("$work/sw$i.pid")
  done
  for i in 0 1; do
    ns=$srv tap=vb0
    [[ $i == 1 ]] && ns=$cli tap=vb1
    ip netns exec "$ns" vde_plug2tap -s "$work/sw$i" --daemon --pidfile "$work/tap$i.pid" "$tap" \
      </dev/null >>"$work/spawn.log" 2>&1 || exit 1
    link_pidfiles+=("$work/tap$i.pid")
  done
  start_filter
  link_pidfiles+=("$work/filter.pid")
  wait_for 5 ip -n "$srv" link show vb0 && wait_for 5 ip -n "$cli" link show vb1 ||
    { echo "tunnel.sh: the lossy link's interfaces did not come up" >&2; exit 1; }
}

setup_link() {
  ip netns del "$srv" 2>/dev/null
  ip netns del "$cli" 2>/dev/null
  ip netns add "$srv" && ip netns add "$cli" || exit 1
  if [[ $link == lossy ]]; then
    setup_lossy_link
  else
    ip link add vb0 netns "$srv" type veth peer name vb1 netns "$cli" || exit 1
  fi
  use_cubic "$srv"
  use_cubic "$cli"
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

median() { sed '/^-*$/d' | sort -g | awk '{v[NR]=$1} END {if (NR == 0) print "-"; else print v[int((NR + 1) / 2)]}'; }

hz=$(getconf CLK_TCK)
# User and system ticks of the given processes together ("-" counts 0).
cpu_ticks() {
  local total=0 pid t
  for pid in "$@"; do
    [[ $pid == - ]] && continue
    t=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || t=0
    total=$((total + t))
  done
  echo "$total"
}
# CPU seconds per GB: ticks over a run of <mbits> for run_seconds.
per_gb() {
  awk -v t="$1" -v hz="$hz" -v m="${2:-0}" -v s="$run_seconds" \
    'BEGIN {if (m + 0 > 0) printf "%.2f\n", t / hz / (m * s / 8000); else print "-"}'
}

# iperf3 from the client namespace to <target>: megabits per second, upload
# (client to server) or download (-R).
throughput() {
  local target=$1 direction=$2
  local flags=(-P "$flows")
  [[ $direction == down ]] && flags+=(-R)
  # A run that gives no figure (the server still busy with the previous
  # one, say) is tried once more after a pause.
  local mbits
  for attempt in 1 2; do
    mbits=$(in_cli iperf3 -c "$target" -t "$run_seconds" -J "${flags[@]}" 2>/dev/null |
      awk -F'[:,]' -v d="$mbit_digits" '/"sum_received"/ {f=1} f && /"bits_per_second"/ {printf "%.*f\n", d, $2 / 1e6; exit}')
    [[ -n $mbits ]] && break
    sleep 1
  done
  echo "$mbits"
}

# Median round-trip time in ms of 20 pings from the client namespace.
rtt() {
  in_cli ping -n -q -c 20 -i 0.05 "$1" 2>/dev/null | awk -F'/' '/^rtt/ {print $5}'
}

# Round trip while iperf3 loads the path: up (client to server) or down.
rtt_loaded() {
  local target=$1 direction=$2
  local flags=(-P "$flows")
  [[ $direction == down ]] && flags+=(-R)
  in_cli iperf3 -c "$target" -t $((run_seconds + 2)) "${flags[@]}" >/dev/null 2>&1 &
  local load=$!
  sleep 1
  rtt "$target"
  wait "$load" 2>/dev/null
}

# Percent of one core the process used over idle_seconds.
idle_cpu() {
  local pid=$1
  ((idle_seconds > 0)) || { echo "-"; return; }
  local hz
  hz=$(getconf CLK_TCK)
  local before after
  before=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || { echo "-"; return; }
  sleep "$idle_seconds"
  after=$(awk '{print $14 + $15}' "/proc/$pid/stat" 2>/dev/null) || { echo "-"; return; }
  awk -v a="$after" -v b="$before" -v hz="$hz" -v s="$idle_seconds" 'BEGIN {printf "%.2f\n", (a - b) * 100 / hz / s}'
}

rows=()
memory_lines=()
# CPU lines under the table: "label|client up|client down|server up|server down".
cpu_rows=()
# measure <label> <target address> <client pid or -> <server pid or ->
measure() {
  local label=$1 target=$2 client_pid=$3 server_pid=${4:--}
  local up=() down=() idle=() loaded=() loaded_down=()
  local c_up=() c_down=() s_up=() s_down=()
  spawn "$srv" iperf3 -s -B "$target_bind"
  wait_for 5 in_cli ping -c 1 -W 1 "$target" || { rows+=("$label|unreachable"); return; }
  sleep 0.5
  local c0 s0 c1 s1 c2 s2 mb
  for ((p = 0; p < passes; p++)); do
    c0=$(cpu_ticks "$client_pid") s0=$(cpu_ticks "$server_pid")
    mb=$(throughput "$target" up)
    c1=$(cpu_ticks "$client_pid") s1=$(cpu_ticks "$server_pid")
    up+=("$mb") c_up+=("$(per_gb $((c1 - c0)) "$mb")") s_up+=("$(per_gb $((s1 - s0)) "$mb")")
    mb=$(throughput "$target" down)
    c2=$(cpu_ticks "$client_pid") s2=$(cpu_ticks "$server_pid")
    down+=("$mb") c_down+=("$(per_gb $((c2 - c1)) "$mb")") s_down+=("$(per_gb $((s2 - s1)) "$mb")")
    idle+=("$(rtt "$target")")
    loaded+=("$(rtt_loaded "$target" up)")
    loaded_down+=("$(rtt_loaded "$target" down)")
  done
  local cpu="-"
  [[ $client_pid != - ]] && cpu=$(idle_cpu "$client_pid")
  rows+=("$label|$(printf '%s\n' "${up[@]}" | median)|$(printf '%s\n' "${down[@]}" | median)|$(printf '%s\n' "${idle[@]}" | median)|$(printf '%s\n' "${loaded[@]}" | median)|$(printf '%s\n' "${loaded_down[@]}" | median)|$cpu")
  cpu_rows+=("$label|$(printf '%s\n' "${c_up[@]}" | median)|$(printf '%s\n' "${c_down[@]}" | median)|$(printf '%s\n' "${s_up[@]}" | median)|$(printf '%s\n' "${s_down[@]}" | median)")
}

measure_plain_tls() {
  local stream=$build/bench/tls_stream/varnel-tls-stream
  if [[ ! -x $stream ]]; then
    rows+=("plain TLS stream|not measured: build varnel-tls-stream first")
    return
  fi
  spawn "$srv" "$stream" server --listen "$srv_ip" --port 5443 --cert "$work/server.pem" --key "$work/server.key"
  local server=$last_pid
  sleep 0.5
  stream_run() {  # stream_run <up|down> [seconds]: one line of the stream client
    in_cli "$stream" client --connect "$srv_ip" --port 5443 --seconds "${2:-$run_seconds}" --direction "$1" 2>>"$work/spawn.log"
  }
  local up=() down=() loaded=() c_up=() c_down=() s_up=() s_down=() line s0 s1 mb
  for ((p = 0; p < passes; p++)); do
    for direction in up down; do
      s0=$(cpu_ticks "$server")
      line=$(stream_run "$direction")
      s1=$(cpu_ticks "$server")
      mb=$(awk '{printf "%.0f", $2}' <<<"$line")
      if [[ $direction == up ]]; then
        up+=("$mb") s_up+=("$(per_gb $((s1 - s0)) "$mb")")
        c_up+=("$(awk -v s="$run_seconds" '{if ($2 > 0) printf "%.2f", $9 / ($2 * s / 8000); else print "-"}' <<<"$line")")
      else
        down+=("$mb") s_down+=("$(per_gb $((s1 - s0)) "$mb")")
        c_down+=("$(awk -v s="$run_seconds" '{if ($2 > 0) printf "%.2f", $9 / ($2 * s / 8000); else print "-"}' <<<"$line")")
      fi
    done
    # ping cannot pass a byte stream: the round trips are the link's, idle
    # and beside a running stream.
    stream_run up $((run_seconds + 2)) >/dev/null &
    local load=$!
    sleep 1
    loaded+=("$(rtt "$srv_ip")")
    wait "$load" 2>/dev/null
  done
  rows+=("plain TLS stream|$(printf '%s\n' "${up[@]}" | median)|$(printf '%s\n' "${down[@]}" | median)|$(rtt "$srv_ip") (link)|$(printf '%s\n' "${loaded[@]}" | median) (link)|-|-")
  cpu_rows+=("plain TLS stream|$(printf '%s\n' "${c_up[@]}" | median)|$(printf '%s\n' "${c_down[@]}" | median)|$(printf '%s\n' "${s_up[@]}" | median)|$(printf '%s\n' "${s_down[@]}" | median)")
  stop_all
}

measure_peer_vpn() {
  local mode=$1 proto_srv proto_cli
  if [[ $mode == tcp ]]; then proto_srv=tcp-server proto_cli=tcp-client; else proto_srv=udp proto_cli=udp; fi
  local common=(--dev tun --proto "$proto_srv" --port 1194 --data-ciphers AES-128-GCM --cipher AES-128-GCM
                --ca "$work/ca.pem" --dh none --verb 1 --ping 10)
  spawn "$srv" openvpn "${common[@]}" --tls-server --cert "$work/server.pem" --key "$work/server.key" \
    --ifconfig 10.8.0.1 10.8.0.2
  local server=$last_pid
  spawn "$cli" openvpn --dev tun --proto "$proto_cli" --remote "$srv_ip" 1194 --data-ciphers AES-128-GCM \
    --cipher AES-128-GCM --ca "$work/ca.pem" --verb 1 --ping 10 --tls-client --remote-cert-tls server \
    --verify-x509-name vbench-server name --cert "$work/client.pem" --key "$work/client.key" \
    --ifconfig 10.8.0.2 10.8.0.1
  local client=$last_pid
  target_bind=10.8.0.1
  if wait_for 30 in_cli ping -c 1 -W 1 10.8.0.1; then
    measure "peer VPN, $mode mode" 10.8.0.1 "$client" "$server"
  else
    rows+=("peer VPN, $mode mode|did not connect")
  fi
  stop_all
}

setup_link
if [[ -n ${CONNECTION_PAIRS:-}${QUEUE_ROUNDS:-} ]]; then
  source "$root/bench/tunnel_varnel.sh"
  exit 0
fi
make_pki
if [[ $link == lossy ]]; then
  target_bind=$srv_ip
  measure "bare link" "$srv_ip" - -
  stop_all
else
  measure_plain_tls
fi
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

printf '\n%-30s %10s %11s %11s %13s %15s %10s\n' "tunnel" "up Mbit/s" "down Mbit/s" "RTT idle ms" "RTT loaded up" "RTT loaded down" "idle CPU %"
for row in "${rows[@]}"; do
  IFS='|' read -r label up down idle loaded loaded_down cpu <<<"$row"
  printf '%-30s %10s %11s %11s %13s %15s %10s\n' "$label" "${up:--}" "${down:--}" "${idle:--}" "${loaded:--}" "${loaded_down:--}" "${cpu:--}"
done
[[ -n ${recovery_line:-} ]] && echo "$recovery_line"
echo
if [[ $link == lossy ]]; then
  echo "lossy link: ${lossy_rtt_ms} ms round trip, ${loss_percent} % loss each way, $flows flows, cubic;" \
    "passes: $passes, ${run_seconds}s per throughput run," \
    "$(nproc) cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
else
  echo "passes: $passes, ${run_seconds}s per throughput run, idle CPU over ${idle_seconds}s, cubic," \
    "$(nproc) cores, $(awk -F': ' '/^model name/ {print $2; exit}' /proc/cpuinfo)"
fi

[[ $link == lossy ]] || {
echo
echo "CPU seconds per GB moved (user + system, medians):"
printf '%-30s %12s %12s %12s %12s\n' "" "client up" "client down" "server up" "server down"
for row in "${cpu_rows[@]}"; do
  IFS='|' read -r label c_up c_down s_up s_down <<<"$row"
  printf '%-30s %12s %12s %12s %12s\n' "$label" "${c_up:--}" "${c_down:--}" "${s_up:--}" "${s_down:--}"
done
echo "(client: the stream's client, our engine, or the peer's client; server: the stream's server, the test server, or the peer's server)"
}

# field <label> <column>: a figure of the table, "-" when it has none.
field() {
  local row
  for row in "${rows[@]}"; do
    IFS='|' read -r -a f <<<"$row"
    if [[ ${f[0]} == "$1" ]]; then
      local v=${f[$2]:--}
      v=${v%% *}
      [[ $v =~ ^[0-9.]+$ ]] && echo "$v" || echo "-"
      return
    fi
  done
  echo "-"
}
# ratio_line <text> <a> <b> <op> <bound>: a / b against the target.
ratio_line() {
  local text=$1 a=$2 b=$3 op=$4 bound=$5
  if [[ $a == - || $b == - ]]; then
    printf '  %-58s %8s\n' "$text" "-"
    return
  fi
  awk -v t="$text" -v a="$a" -v b="$b" -v op="$op" -v bound="$bound" 'BEGIN {
    if (b + 0 == 0) {
      # Nothing to divide by: only nothing at all measures up to it.
      printf "  %-58s %8s  target %s %s  %s\n", t, a + 0 == 0 ? "0 / 0" : a " / 0", op, bound, a + 0 == 0 ? "met" : "MISSED"
      exit
    }
    r = a / b
    ok = (op == ">=") ? (r >= bound) : (r <= bound)
    printf "  %-58s %8.2f  target %s %s  %s\n", t, r, op, bound, ok ? "met" : "MISSED"
  }'
}
one="our engine, 1 TLS connection"
eight="our engine, 8 connections"
udp="our engine, UDP acceleration"
echo
echo "Ratios against the targets (this run):"
if [[ $link == lossy ]]; then
  ratio_line "8 connections / 1 connection, up" "$(field "$eight" 1)" "$(field "$one" 1)" ">=" 2.5
  for d in up:1 down:2; do
    dir=${d%%:*} col=${d##*:}
    ratio_line "UDP acceleration / peer VPN udp mode, $dir" "$(field "$udp" "$col")" "$(field "peer VPN, udp mode" "$col")" ">=" 1
    ratio_line "UDP acceleration / bare link, $dir" "$(field "$udp" "$col")" "$(field "bare link" "$col")" ">=" 0.85
  done
  ratio_line "loaded RTT (up), 1 connection / the link's idle RTT" "$(field "$one" 4)" "$(field "bare link" 3)" "<=" 10
  ratio_line "loaded RTT (up), UDP acceleration / the link's idle RTT" "$(field "$udp" 4)" "$(field "bare link" 3)" "<=" 1.5
  ratio_line "seconds until the fast path carries after the outage" "${recovery_seconds:--}" 1 "<=" 15
  exit 0
fi
ratio_line "8 connections / 1 connection, up" "$(field "$eight" 1)" "$(field "$one" 1)" ">=" 1
ratio_line "8 connections / 1 connection, down" "$(field "$eight" 2)" "$(field "$one" 2)" ">=" 1
for d in up:1 down:2; do
  dir=${d%%:*} col=${d##*:}
  ratio_line "1 connection / plain TLS stream, $dir" "$(field "$one" "$col")" "$(field "plain TLS stream" "$col")" ">=" 0.45
  ratio_line "1 connection / peer VPN tcp mode, $dir" "$(field "$one" "$col")" "$(field "peer VPN, tcp mode" "$col")" ">=" 5
  ratio_line "UDP acceleration / 1 connection, $dir" "$(field "our engine, UDP acceleration" "$col")" "$(field "$one" "$col")" ">=" 1
done
ratio_line "loaded RTT (up), 1 connection / peer VPN tcp mode" "$(field "$one" 4)" "$(field "peer VPN, tcp mode" 4)" "<=" 0.5
ratio_line "loaded RTT (down), 1 connection / peer VPN tcp mode" "$(field "$one" 5)" "$(field "peer VPN, tcp mode" 5)" "<=" 0.5
ratio_line "idle CPU, 1 connection / peer VPN tcp mode" "$(field "$one" 6)" "$(field "peer VPN, tcp mode" 6)" "<=" 1
for line in "${memory_lines[@]}"; do echo "  $line"; done

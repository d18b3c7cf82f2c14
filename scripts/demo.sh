#!/usr/bin/env bash
# The main job on this machine, without root: builds what is missing, then runs the VQ watch
# service on config/sample.xml against two simulated sensors (COM1, COM2) in a scratch folder,
# and shows the engine at work (debug log, saved data, TCP publisher, mail, service state) until
# Ctrl-C. Then it stops and uninstalls the service.
#
#   scripts/demo.sh             the service, installed and started through the service manager
#   scripts/demo.sh --window    the debug mode instead (verbose engine lines; no display needed)
#
# VQ_DEMO_DIR moves the scratch folder (default: ./scratch, wiped at each run; a demo running in
# it is never wiped under). The SMTP sink listens on 8025 and the TCP publisher on 10001, as
# config/sample.xml says; when another program holds one of them, the demo says so and uses a free
# port instead, in its scratch copy of the configuration. Once started, it checks that its own sink
# and its own service hold those ports (another demo started at the same moment may have taken
# one), and stops when they do not. Its stop (Ctrl-C, SIGINT or SIGTERM) ends every process it
# started.
set -euo pipefail
cd "$(dirname "$0")/.."
ROOT=$PWD

MODE=service
[ "${1:-}" = "--window" ] && MODE=window

scripts/setup.sh VQservice vqsc vq_sensor_sim
BUILD=$ROOT/build
SERVICE=$BUILD/service/VQservice
VQSC=$BUILD/tools/vqsc
SIM=$BUILD/tools/vq_sensor_sim
PY=/usr/bin/python3
for f in "$SERVICE" "$VQSC" "$SIM"; do
  [ -x "$f" ] || { echo "missing $f (build failed?)" >&2; exit 1; }
done

SCRATCH=${VQ_DEMO_DIR:-$ROOT/scratch}
SCRATCH=${SCRATCH%/}
# Held while the demo and what it started run: another demo does not wipe the folder under them.
exec 9>"$SCRATCH.lock"
flock -n 9 || {
  echo "another demo runs in $SCRATCH: set VQ_DEMO_DIR to run one elsewhere" >&2
  exit 1
}
rm -rf "$SCRATCH"
# The service's folders must be writable by nobody but their owner, whatever the caller's umask.
umask 022
mkdir -p "$SCRATCH"/{registry,run,dosdevices,log,data}
SCRATCH=$(cd "$SCRATCH" && pwd)

export VQ_REGISTRY_ROOT=$SCRATCH/registry
export VQ_RUN_DIR=$SCRATCH/run
export VQ_DOSDEVICES=$SCRATCH/dosdevices
export VQ_LOG_DIR=$SCRATCH/log
export VQ_EVENTLOG_FILE=$SCRATCH/eventlog.jsonl
export VQ_SHUTDOWN_COMMAND=$SCRATCH/shutdown-recorder
unset QT_QPA_PLATFORM

# A shut-down only leaves a line here; the machine stays up.
cat >"$VQ_SHUTDOWN_COMMAND" <<EOF
#!/bin/sh
echo "\$(date '+%F %T') shut-down requested: \$*" >> "$SCRATCH/shutdown.log"
EOF
chmod +x "$VQ_SHUTDOWN_COMMAND"

# Whether a TCP port is free to listen on at an address ($1 port, $2 address), and a port that
# is free there now.
port_free() {
  "$PY" - "$1" "$2" <<'EOF'
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
try:
    s.bind((sys.argv[2], int(sys.argv[1])))
    s.listen()
except OSError:
    sys.exit(1)
EOF
}
free_port() {
  "$PY" -c 'import socket, sys; s = socket.socket(); s.bind((sys.argv[1], 0)); print(s.getsockname()[1])' "$1"
}
# The port to use ($1 the wanted one, $2 the listening address, $3 what listens there).
choose_port() {
  if port_free "$1" "$2"; then
    echo "$1"
    return
  fi
  local other
  other=$(free_port "$2")
  echo "== port $1 ($3) is taken by another program: the demo uses port $other instead" >&2
  echo "$other"
}
SMTP_PORT=$(choose_port 8025 127.0.0.1 "SMTP sink")
TCP_PORT=$(choose_port 10001 0.0.0.0 "TCP publisher")

# The scratch copy of the configuration, with those ports.
CONFIG=$SCRATCH/sample.xml
sed -e "s/\(<SMTP [^>]*port=\"\)8025\"/\1$SMTP_PORT\"/" \
  -e "s/\(<DATAPUBLISHER [^>]*port=\"\)10001\"/\1$TCP_PORT\"/" \
  "$ROOT/config/sample.xml" >"$CONFIG"
grep -q "<SMTP [^>]*port=\"$SMTP_PORT\"" "$CONFIG" &&
  grep -q "<DATAPUBLISHER [^>]*port=\"$TCP_PORT\"" "$CONFIG" || {
  echo "config/sample.xml no longer names the ports 8025 and 10001 as the demo expects" >&2
  exit 1
}

# The configuration path, as VQSetup stores it (registry editor syntax).
escaped=${CONFIG//\\/\\\\}
escaped=${escaped//\"/\\\"}
printf 'Windows Registry Editor Version 5.00\n\n[HKEY_LOCAL_MACHINE\\SOFTWARE\\Korvale\\VQservice]\n"config"="%s"\n\n' \
  "$escaped" >"$VQ_REGISTRY_ROOT/HKEY_LOCAL_MACHINE.reg"

pids=()   # processes the demo started
groups=() # process groups it started (pipelines)
installed=0
cleanup() {
  trap - EXIT
  trap '' INT TERM # the stop runs to its end
  echo
  echo "== stopping"
  if [ "$MODE" = service ] && [ $installed = 1 ]; then
    "$VQSC" stop ZAvud --wait 30 >/dev/null 2>&1 || true
    "$VQSC" query ZAvud 2>/dev/null | grep STATE || true
    "$SERVICE" /uninstall /silent || true
  fi
  for g in "${groups[@]}"; do kill -- "-$g" 2>/dev/null || true; done
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  echo "== scratch folder kept for a look: $SCRATCH"
}
trap cleanup EXIT
trap 'exit 0' INT TERM

# The SMTP server the sample's e-mail item sends to (prints each mail). Mails are counted only
# while it runs: when it does not listen, another program may be taking them.
"$PY" -m aiosmtpd -n -l "127.0.0.1:$SMTP_PORT" -c aiosmtpd.handlers.Debugging \
  >"$SCRATCH/mail.log" 2>&1 &
SINK=$!
pids+=($SINK)
# Whether a process ($1) itself listens on a TCP port ($2), not another program that took it.
holds_port() {
  "$PY" - "$1" "$2" <<'EOF'
import os, sys
pid, port = sys.argv[1], int(sys.argv[2])
listening = set()
for table in ("/proc/net/tcp", "/proc/net/tcp6"):
    try:
        with open(table) as f:
            for fields in (line.split() for line in list(f)[1:]):
                if fields[3] == "0A" and int(fields[1].rsplit(":", 1)[1], 16) == port:
                    listening.add("socket:[%s]" % fields[9])
    except OSError:
        pass
try:
    fds = os.listdir("/proc/%s/fd" % pid)
except OSError:
    sys.exit(1)
for fd in fds:
    try:
        if os.readlink("/proc/%s/fd/%s" % (pid, fd)) in listening:
            sys.exit(0)
    except OSError:
        pass
sys.exit(1)
EOF
}
sink_running() { holds_port "$SINK" "$SMTP_PORT"; }
for _ in $(seq 100); do
  if sink_running || ! kill -0 "$SINK" 2>/dev/null; then break; fi
  sleep 0.1
done
if ! sink_running; then
  echo "== the SMTP sink could not listen on port $SMTP_PORT, which another program (perhaps" >&2
  echo "   another demo) took after the check: its mails would not be this demo's. Run again." >&2
  echo "   The sink's last words: $(tail -n 1 "$SCRATCH/mail.log")" >&2
  exit 1
fi

# Two sensors: a server room warming up past its limit and back, a store at a steady value.
"$SIM" --com 1 --dosdevices "$VQ_DOSDEVICES" --mode ramp --from 24 --to 31 --step 0.5 --rate 1 \
  >"$SCRATCH/sensor1.out" 2>&1 &
pids+=($!)
"$SIM" --com 2 --dosdevices "$VQ_DOSDEVICES" --mode steady --values 5.5,6.0,6.5 --rate 1 \
  >"$SCRATCH/sensor2.out" 2>&1 &
pids+=($!)
for n in 1 2; do
  for _ in $(seq 50); do [ -e "$VQ_DOSDEVICES/com$n" ] && break; sleep 0.1; done
done

SERVICE_PID=
if [ "$MODE" = service ]; then
  echo "== installing and starting the service ZAvud"
  "$SERVICE" /install /silent
  installed=1
  "$VQSC" start ZAvud --wait 60
  # The service manager's status file (named in lower case) gives the service's process.
  SERVICE_PID=$(sed -n 's/^pid=//p' "$VQ_RUN_DIR/zavud.status" 2>/dev/null || true)
else
  echo "== debug mode (offscreen window, verbose engine lines)"
  (cd "$VQ_LOG_DIR" && QT_QPA_PLATFORM=offscreen exec "$SERVICE" -debug) >/dev/null 2>&1 &
  SERVICE_PID=$!
  pids+=($SERVICE_PID)
fi

# The publisher listens once the engine has loaded its configuration.
for _ in $(seq 150); do
  if [ -z "$SERVICE_PID" ] || holds_port "$SERVICE_PID" "$TCP_PORT" ||
    ! kill -0 "$SERVICE_PID" 2>/dev/null; then
    break
  fi
  sleep 0.2
done
if [ -z "$SERVICE_PID" ] || ! holds_port "$SERVICE_PID" "$TCP_PORT"; then
  echo "== the service (pid ${SERVICE_PID:-unknown}) does not listen on port $TCP_PORT: another" >&2
  echo "   program (perhaps another demo) took it after the check, and its lines would not be" >&2
  echo "   this demo's. Run again." >&2
  exit 1
fi

# Lines the TCP publisher of the server-room sensor hands out.
"$PY" - "$TCP_PORT" <<'EOF' &
import socket, sys, time
port = int(sys.argv[1])
for _ in range(100):
    try:
        s = socket.create_connection(("127.0.0.1", port))
        break
    except OSError:
        time.sleep(0.5)
else:
    sys.exit(0)
buf = b""
while True:
    data = s.recv(4096)
    if not data:
        break
    buf += data
    while b"\r" in buf:
        line, buf = buf.split(b"\r", 1)
        print("[tcp %d] %s" % (port, line.decode("latin-1").strip()), flush=True)
EOF
pids+=($!)

# The debug log as the logger writes it (a file per start, in the working directory; each line
# ends with a carriage return alone). A group of its own, so that the stop ends the whole pipeline.
set -m
(
  for _ in $(seq 100); do ls "$VQ_LOG_DIR"/*.txt >/dev/null 2>&1 && break; sleep 0.5; done
  tail -n +1 -F "$VQ_LOG_DIR"/*.txt 2>/dev/null | stdbuf -oL tr '\r' '\n' |
    sed -u 's/^/[debug log] /'
) &
groups+=($!)
set +m

echo "== scratch folder: $SCRATCH   (Ctrl-C ends the demo)"
while true; do
  # Waited for in the background: a signal ends the wait at once.
  sleep 10 &
  pids+=($!)
  wait $! || true
  unset 'pids[-1]'
  if [ "$MODE" = service ]; then
    state=$("$VQSC" query ZAvud 2>&1 | awk '/STATE/ {print $3, $4}')
    echo "[service] ZAvud: ${state:-unknown}"
  fi
  saved=0
  for f in "$SCRATCH"/data/*; do
    [ -f "$f" ] || continue
    saved=1
    echo "[saved] $(basename "$f"): $(tail -c 120 "$f" | tr '\n' '  ' | tail -c 80)"
  done
  [ $saved = 1 ] || echo "[saved] nothing yet: the savers begin 30 s after the start, then save every minute"
  events=$({ wc -l <"$VQ_EVENTLOG_FILE"; } 2>/dev/null || echo 0)
  if sink_running; then
    mails=$(grep -c '^---------- MESSAGE FOLLOWS' "$SCRATCH/mail.log" 2>/dev/null || true)
    echo "[mail] ${mails:-0} message(s) received on port $SMTP_PORT; event log: $events entries"
  else
    echo "[mail] no SMTP sink on port $SMTP_PORT, mails are not counted; event log: $events entries"
  fi
done

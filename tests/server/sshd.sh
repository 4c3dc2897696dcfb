#!/usr/bin/env bash
# A private OpenSSH sshd for the tests and benchmarks, on 127.0.0.1 and a free
# port chosen at start, with its own configuration and host keys in a scratch
# folder, and the test user "korvanetest".
#
#   sshd.sh start DIR   starts sshd, prints its port; PID in DIR/sshd.pid,
#                       log in DIR/sshd.log. Optional inputs in DIR:
#                         subsystem.conf  the Subsystem line(s) (default:
#                                         "Subsystem sftp internal-sftp";
#                                         an empty file: no subsystem)
#                         extra.conf      lines appended to the configuration
#                         authorized_keys/korvanetest  the user's keys
#   sshd.sh stop DIR    stops it (and what it started) by PID
#   sshd.sh benutzer    makes sure the test user exists; prints its name
#   sshd.sh passwort    prints the test user's password (root only)
#
# Needs root (sshd, useradd). Exits 77 when sshd is not installed.
set -euo pipefail

BENUTZER=korvanetest
ZUSTAND=/var/lib/korvane-test
SPERRE=/run/lock/korvane-test-benutzer.lock

sshd_bin=$(command -v sshd || echo /usr/sbin/sshd)

benutzer_sicherstellen() {
  mkdir -p "$ZUSTAND" "$(dirname "$SPERRE")"
  chmod 700 "$ZUSTAND"
  # Several test programs start servers at once: one at a time here.
  exec 9>"$SPERRE"
  flock -w 30 9
  if ! id "$BENUTZER" >/dev/null 2>&1; then
    useradd -m -s /bin/sh "$BENUTZER"
  fi
  if [ ! -s "$ZUSTAND/passwort" ]; then
    # A random password, known only to root: the account must not be an
    # open door on a machine whose own sshd also runs.
    head -c 18 /dev/urandom | base64 | tr -d '/+=' >"$ZUSTAND/passwort.neu"
    chmod 600 "$ZUSTAND/passwort.neu"
    printf '%s:%s\n' "$BENUTZER" "$(cat "$ZUSTAND/passwort.neu")" | chpasswd
    mv "$ZUSTAND/passwort.neu" "$ZUSTAND/passwort"
  fi
  exec 9>&-
}

lebt() {
  local stat
  stat=$(ps -o stat= -p "$1" 2>/dev/null || true)
  [ -n "$stat" ] && [[ "$stat" != Z* ]]
}

nachfahren() {
  local kind
  for kind in $(ps -o pid= --ppid "$1" 2>/dev/null || true); do
    nachfahren "$kind"
    echo "$kind"
  done
}

starten() {
  local dir=$1
  [ -x "$sshd_bin" ] || { echo "sshd not installed" >&2; exit 77; }
  benutzer_sicherstellen
  mkdir -p /run/sshd "$dir/authorized_keys"
  # sshd reads authorized keys as the user.
  chmod 755 "$dir" "$dir/authorized_keys"
  for art in ed25519 rsa; do
    [ -f "$dir/host_$art" ] || ssh-keygen -q -t "$art" -N '' -f "$dir/host_$art" </dev/null >/dev/null
  done
  touch "$dir/authorized_keys/$BENUTZER"
  chmod 644 "$dir/authorized_keys/$BENUTZER"

  local subsystem="Subsystem sftp internal-sftp"
  [ -f "$dir/subsystem.conf" ] && subsystem=$(cat "$dir/subsystem.conf")
  local versuch port pid
  for versuch in $(seq 1 20); do
    port=$(shuf -i 20000-60999 -n 1)
    {
      echo "Port $port"
      echo "ListenAddress 127.0.0.1"
      echo "HostKey $dir/host_ed25519"
      echo "HostKey $dir/host_rsa"
      echo "PidFile $dir/sshd.pid"
      echo "AuthorizedKeysFile $dir/authorized_keys/%u"
      echo "StrictModes no"
      echo "PermitRootLogin no"
      echo "AllowUsers $BENUTZER"
      echo "PubkeyAuthentication yes"
      echo "PasswordAuthentication yes"
      echo "KbdInteractiveAuthentication no"
      echo "UsePAM no"
      echo "LogLevel DEBUG1"
      echo "MaxStartups 100"
      echo "$subsystem"
      [ -f "$dir/extra.conf" ] && cat "$dir/extra.conf"
    } >"$dir/sshd_config"
    "$sshd_bin" -t -f "$dir/sshd_config"
    "$sshd_bin" -D -e -f "$dir/sshd_config" </dev/null >"$dir/sshd.log" 2>&1 &
    pid=$!
    echo "$pid" >"$dir/sshd.pid.start"
    local i
    for i in $(seq 1 100); do
      if grep -q "Server listening on 127.0.0.1 port $port" "$dir/sshd.log"; then
        echo "$pid" >"$dir/sshd.pid"
        echo "$port" >"$dir/port"
        echo "$port"
        return 0
      fi
      lebt "$pid" || break
      sleep 0.1
    done
    if lebt "$pid"; then
      kill -KILL "$pid" 2>/dev/null || true
      echo "sshd did not get ready:" >&2
      cat "$dir/sshd.log" >&2
      exit 1
    fi
    wait "$pid" 2>/dev/null || true
    # Port taken by someone else: another one.
    grep -q 'Address already in use' "$dir/sshd.log" || { cat "$dir/sshd.log" >&2; exit 1; }
  done
  echo "no free port found" >&2
  exit 1
}

stoppen() {
  local dir=$1 pid
  pid=$(cat "$dir/sshd.pid.start" 2>/dev/null || true)
  [ -n "$pid" ] || return 0
  # The connections' own sshd processes too, stopped ones included.
  local alle
  alle="$(nachfahren "$pid") $pid"
  for p in $alle; do kill -CONT "$p" 2>/dev/null || true; kill -TERM "$p" 2>/dev/null || true; done
  local i
  for i in $(seq 1 100); do
    lebt "$pid" || break
    sleep 0.1
  done
  for p in $alle; do lebt "$p" && kill -KILL "$p" 2>/dev/null || true; done
  rm -f "$dir/sshd.pid.start"
}

case "${1:-}" in
  start) starten "$2" ;;
  stop) stoppen "$2" ;;
  benutzer) benutzer_sicherstellen; echo "$BENUTZER" ;;
  passwort) benutzer_sicherstellen; cat "$ZUSTAND/passwort" ;;
  *) sed -n '2,17p' "$0" >&2; exit 2 ;;
esac

#!/usr/bin/env bash
# Starts one test server on 127.0.0.1 on a free port chosen now, and returns
# once it answers. Usage: starten.sh ART ARBEITSORDNER WAECHTER_PID
#   ART: webdav  apache2 with mod_dav_fs, Basic auth (user "korvane",
#                password "geheim"), the share at /dav
#        webdav-nginx   nginx with its DAV modules (dav_ext), the same user,
#                password and share, with its default settings for the rest
#                (no create_full_put_path)
#        webdav-rclone  `rclone serve webdav`, the same user, password and share
#        sftp-dropbear  dropbear with OpenSSH's sftp-server, for sshd.sh's test
#                user (password login), its files in ARBEITSORDNER/data, an
#                ed25519 host key of its own (ARBEITSORDNER/host_ed25519,
#                its public half in host_ed25519.pub);
#                needs root
#        s3      s3rver (s3/s3server.js: listing and storing as S3 does) behind
#                the SigV4-verifying proxy (key S3RVER, secret S3RVER), buckets
#                "korvane" and "leer"
#        tls     a TLS server with a self-signed certificate (for the refusal)
#        webdav-echo  the webdav server behind dav_echo.py, a careless server
#                that echoes the password of requests for "echo" files; the
#                client's password is printed as "passwort=..."
#        rgw     Ceph's RADOS Gateway on a throw-away single-host cluster
#                (key KORVANETEST, secret korvane-geheim), buckets "korvane"
#                and "leer"; 15-20 s to start; its storage is memory,
#                KORVANE_RGW_SPEICHER_MIB of it (default 1536)
#        cloud   the OneDrive, Dropbox and Google Drive stand-ins (cloud/fake.py)
#                over https with a test CA made now; also prints
#                "inhalt_port=N" (the content host) and "ca=FILE"
# Prints "port=N", "pids=..." (every process to stop, by stoppen.sh) and for s3
# also "s3rver_pid=N"; for s3, a word written into ARBEITSORDNER/proxy.modus
# makes the proxy damage every PUT body (see s3/sigv4-proxy.js). A watchdog
# stops the servers when WAECHTER_PID ends, so a test that crashes leaves
# nothing running. Server output goes to files
# in ARBEITSORDNER, so the caller's pipes close when this script ends.
set -euo pipefail
art=$1
w=$2
waechter=$3
hier=$(cd "$(dirname "$0")" && pwd)
mkdir -p "$w"

freier_port() {
  python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1]); s.close()'
}

lebt() { # a zombie counts as dead
  local st
  st=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $st != Z* ]]
}

# Waits at most 10 s for "$@" to succeed while PID $1 lives.
warten() {
  local pid=$1; shift
  for _ in $(seq 100); do
    lebt "$pid" || return 1
    "$@" >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

# A server's user other than root (www-data, the SFTP test user) must pass
# through the (private) temporary folders above the working folder.
durchgang_fuer_andere() {
  local d=$w
  while [ "$d" != / ] && [ "$d" != /tmp ]; do
    chmod o+x "$d"
    d=$(dirname "$d")
  done
}

# Starts a server on a free port chosen now, up to five times (the port may
# be taken between the choice and the start): "$1" starts it on $port in
# the background and sets $pid; "$2" waits until the server of PID and port
# answers; "$3" names the server and "$4" its log for a failure.
auf_freiem_port_starten() {
  local starten=$1 bereit=$2 name=$3 log=$4 versuch port pid
  for versuch in 1 2 3 4 5; do
    port=$(freier_port)
    "$starten"
    if "$bereit" "$pid" "$port"; then
      echo "port=$port"
      waechter_starten "$pid"
      return 0
    fi
    # Dead: most likely the port was taken meanwhile; try another one.
    lebt "$pid" && break
  done
  "$hier/stoppen.sh" "$pid" || true
  echo "$name did not start; see $log" >&2
  exit 1
}

waechter_starten() {
  local pids=("$@")
  (
    trap '' HUP
    while lebt "$waechter"; do sleep 0.5; done
    "$hier/stoppen.sh" "${pids[@]}"
  ) </dev/null >/dev/null 2>&1 &
  echo "pids=${pids[*]} $!"
}

webdav() {
  mkdir -p "$w/data" "$w/lock" "$w/run"
  htpasswd -cbB "$w/htpasswd" korvane geheim >/dev/null 2>&1
  local benutzer=""
  if [ "$(id -u)" -eq 0 ]; then
    chown -R www-data:www-data "$w/data" "$w/lock"
    benutzer=$'User www-data\nGroup www-data'
    durchgang_fuer_andere
  fi
  apache_starten() {
    cat >"$w/apache.conf" <<CONF
ServerRoot /etc/apache2
ServerName 127.0.0.1
Listen 127.0.0.1:$port
PidFile $w/run/apache.pid
DefaultRuntimeDir $w/run
Mutex file:$w/run default
ErrorLog $w/apache-fehler.log
LogLevel warn
$benutzer
LoadModule mpm_event_module /usr/lib/apache2/modules/mod_mpm_event.so
LoadModule authz_core_module /usr/lib/apache2/modules/mod_authz_core.so
LoadModule authz_user_module /usr/lib/apache2/modules/mod_authz_user.so
LoadModule authn_core_module /usr/lib/apache2/modules/mod_authn_core.so
LoadModule authn_file_module /usr/lib/apache2/modules/mod_authn_file.so
LoadModule auth_basic_module /usr/lib/apache2/modules/mod_auth_basic.so
LoadModule dav_module /usr/lib/apache2/modules/mod_dav.so
LoadModule dav_fs_module /usr/lib/apache2/modules/mod_dav_fs.so
LoadModule alias_module /usr/lib/apache2/modules/mod_alias.so
StartServers 1
ServerLimit 2
ThreadsPerChild 16
MaxRequestWorkers 32
MinSpareThreads 16
MaxSpareThreads 32
DAVLockDB $w/lock/davlock
<Directory />
  AllowOverride None
</Directory>
Alias /dav $w/data
<Directory $w/data>
  Dav On
  AuthType Basic
  AuthName korvane
  AuthUserFile $w/htpasswd
  Require valid-user
</Directory>
CONF
    apache2 -t -f "$w/apache.conf" >"$w/apache-pruefung.log" 2>&1 || { cat "$w/apache-pruefung.log" >&2; exit 1; }
    apache2 -f "$w/apache.conf" -DFOREGROUND </dev/null >"$w/apache.log" 2>&1 &
    pid=$!
  }
  auf_freiem_port_starten apache_starten dav_bereit apache2 "$w/apache-fehler.log"
}

# Waits until the SSH server of PID $1 on port $2 shows its ed25519 key.
ssh_bereit() {
  warten "$1" sh -c "ssh-keyscan -T 1 -p $2 127.0.0.1 2>/dev/null | grep -q ssh-ed25519"
}

# Waits until the server of PID $1 on port $2 asks for the credentials at /dav/.
dav_bereit() {
  warten "$1" sh -c "curl -s -m 1 -o /dev/null -w '%{http_code}' http://127.0.0.1:$2/dav/ | grep -q 401"
}

webdav_nginx() {
  mkdir -p "$w/data" "$w/run" "$w/temp"
  # nginx's own crypt form of the password (its auth_basic takes no bcrypt).
  printf 'korvane:%s\n' "$(openssl passwd -apr1 geheim)" >"$w/htpasswd"
  local benutzer=""
  if [ "$(id -u)" -eq 0 ]; then
    chown -R www-data:www-data "$w/data" "$w/temp"
    benutzer="user www-data www-data;"
    durchgang_fuer_andere
  fi
  nginx_starten() {
    cat >"$w/nginx.conf" <<CONF
load_module /usr/lib/nginx/modules/ngx_http_dav_ext_module.so;
daemon off;
master_process on;
worker_processes 1;
$benutzer
pid $w/run/nginx.pid;
error_log $w/nginx-fehler.log warn;
events { worker_connections 64; }
http {
  access_log off;
  client_body_temp_path $w/temp/body;
  proxy_temp_path $w/temp/proxy;
  fastcgi_temp_path $w/temp/fastcgi;
  uwsgi_temp_path $w/temp/uwsgi;
  scgi_temp_path $w/temp/scgi;
  client_max_body_size 0;
  server {
    listen 127.0.0.1:$port;
    location /dav/ {
      alias $w/data/;
      auth_basic korvane;
      auth_basic_user_file $w/htpasswd;
      dav_methods PUT DELETE MKCOL COPY MOVE;
      dav_ext_methods PROPFIND OPTIONS;
      dav_access user:rw group:rw all:r;
    }
  }
}
CONF
    nginx -t -c "$w/nginx.conf" -p "$w" -e "$w/nginx-fehler.log" >"$w/nginx-pruefung.log" 2>&1 \
      || { cat "$w/nginx-pruefung.log" >&2; exit 1; }
    nginx -c "$w/nginx.conf" -p "$w" -e "$w/nginx-fehler.log" </dev/null >"$w/nginx.log" 2>&1 &
    pid=$!
  }
  auf_freiem_port_starten nginx_starten dav_bereit nginx "$w/nginx-fehler.log"
}

webdav_rclone() {
  mkdir -p "$w/data" "$w/rclone"
  rclone_starten() {
    RCLONE_CONFIG="$w/rclone/rclone.conf" rclone serve webdav "$w/data" --addr "127.0.0.1:$port" \
      --baseurl /dav --user korvane --pass geheim --cache-dir "$w/rclone" \
      </dev/null >"$w/rclone.log" 2>&1 &
    pid=$!
  }
  auf_freiem_port_starten rclone_starten dav_bereit rclone "$w/rclone.log"
}

sftp_dropbear() {
  local benutzer
  benutzer=$(bash "$hier/sshd.sh" benutzer)
  mkdir -p "$w/data"
  chown "$benutzer": "$w/data"
  durchgang_fuer_andere
  if [ ! -f "$w/host_ed25519" ]; then
    dropbearkey -t ed25519 -f "$w/host_ed25519" >/dev/null 2>&1
    # Its public half as OpenSSH writes it, for ssh-keygen's fingerprint.
    dropbearkey -y -f "$w/host_ed25519" | grep '^ssh-ed25519 ' >"$w/host_ed25519.pub"
  fi
  dropbear_starten() {
    dropbear -F -E -w -j -k -m -p "127.0.0.1:$port" -r "$w/host_ed25519" -P "$w/dropbear.pid" \
      </dev/null >"$w/dropbear.log" 2>&1 &
    pid=$!
  }
  auf_freiem_port_starten dropbear_starten ssh_bereit dropbear "$w/dropbear.log"
}

s3() {
  local modul="$hier/s3/node_modules/.bin/s3rver"
  if [ ! -x "$modul" ]; then
    # One installation at a time, however many tests start at once.
    (flock -w 120 9; [ -x "$modul" ] || (cd "$hier/s3" && npm ci --no-audit --no-fund >/dev/null)) \
      9>"$hier/s3/.npm-ci.lock"
  fi
  mkdir -p "$w/s3"
  local port s3pid proxypid proxyport
  # s3rver as a library, with the parts where it lists and stores unlike S3
  # replaced (s3/s3server.js); like the proxy, it picks its own free port.
  rm -f "$w/s3.port"
  NODE_OPTIONS=--openssl-legacy-provider node "$hier/s3/s3server.js" --ordner "$w/s3" --portdatei "$w/s3.port" \
    --bucket korvane --bucket leer </dev/null >"$w/s3rver.log" 2>&1 &
  s3pid=$!
  if ! warten "$s3pid" test -s "$w/s3.port"; then
    "$hier/stoppen.sh" "$s3pid" || true
    echo "the S3 server did not start; see $w/s3rver.log" >&2
    exit 1
  fi
  port=$(cat "$w/s3.port")
  # The proxy picks its own free port and writes it into a file (a fresh one:
  # a file left by an earlier run in the same folder would name a dead port).
  rm -f "$w/proxy.port"
  node "$hier/s3/sigv4-proxy.js" --ziel "$port" --schluessel S3RVER --geheimnis S3RVER \
    --portdatei "$w/proxy.port" --modusdatei "$w/proxy.modus" </dev/null >"$w/proxy.log" 2>&1 &
  proxypid=$!
  if ! warten "$proxypid" test -s "$w/proxy.port"; then
    "$hier/stoppen.sh" "$proxypid" "$s3pid" || true
    echo "the SigV4 proxy did not start; see $w/proxy.log" >&2
    exit 1
  fi
  proxyport=$(cat "$w/proxy.port")
  echo "port=$proxyport"
  echo "s3rver_port=$port"
  echo "s3rver_pid=$s3pid"
  waechter_starten "$proxypid" "$s3pid"
}

tls() {
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=127.0.0.1 \
    -keyout "$w/tls.key" -out "$w/tls.crt" >/dev/null 2>&1
  local versuch port pid
  for versuch in 1 2 3 4 5; do
    port=$(freier_port)
    openssl s_server -quiet -accept "127.0.0.1:$port" -cert "$w/tls.crt" -key "$w/tls.key" -www \
      </dev/null >"$w/tls.log" 2>&1 &
    pid=$!
    if warten "$pid" curl -s -k -m 1 -o /dev/null "https://127.0.0.1:$port/"; then
      echo "port=$port"
      waechter_starten "$pid"
      return 0
    fi
    "$hier/stoppen.sh" "$pid" || true
  done
  echo "the TLS server did not start" >&2
  exit 1
}

cloud() {
  # A CA of this run, and a server certificate for 127.0.0.1 signed by it,
  # so the client verifies TLS as it does against the real services.
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2 -subj /CN=korvane-test-ca \
    -keyout "$w/ca.key" -out "$w/ca.crt" >/dev/null 2>&1
  openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=127.0.0.1 \
    -keyout "$w/server.key" -out "$w/server.csr" >/dev/null 2>&1
  printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\n' >"$w/san.ext"
  openssl x509 -req -in "$w/server.csr" -CA "$w/ca.crt" -CAkey "$w/ca.key" -CAcreateserial -days 2 \
    -extfile "$w/san.ext" -out "$w/server.crt" >/dev/null 2>&1
  python3 "$hier/cloud/fake.py" --arbeitsordner "$w" --zertifikat "$w/server.crt" --schluessel "$w/server.key" \
    --portdatei "$w/cloud.ports" </dev/null >"$w/cloud.log" 2>&1 &
  local pid=$!
  if ! warten "$pid" test -s "$w/cloud.ports"; then
    "$hier/stoppen.sh" "$pid" || true
    echo "the cloud stand-ins did not start; see $w/cloud.log" >&2
    exit 1
  fi
  local ports
  read -r -a ports <"$w/cloud.ports"
  echo "port=${ports[0]}"
  echo "inhalt_port=${ports[1]}"
  echo "ca=$w/ca.crt"
  waechter_starten "$pid"
}

webdav_echo() {
  # In a subshell: a function call with its output redirected keeps a copy
  # of the caller's output, which the watchdog started inside would inherit.
  ( webdav ) >"$w/webdav.werte" || exit 1
  local davport davpids pid eigene
  davport=$(sed -n 's/^port=//p' "$w/webdav.werte")
  davpids=$(sed -n 's/^pids=//p' "$w/webdav.werte")
  local passwort=$'Pw:%41z\xC3\xB6'
  rm -f "$w/echo.port"
  python3 "$hier/dav_echo.py" --ziel "$davport" --passwort "$passwort" --portdatei "$w/echo.port" \
    </dev/null >"$w/echo.log" 2>&1 &
  pid=$!
  if ! warten "$pid" test -s "$w/echo.port"; then
    "$hier/stoppen.sh" "$pid" $davpids || true
    echo "dav_echo.py did not start; see $w/echo.log" >&2
    exit 1
  fi
  echo "port=$(cat "$w/echo.port")"
  echo "passwort=$passwort"
  eigene=$(waechter_starten "$pid")
  echo "pids=$davpids ${eigene#pids=}"
}

rgw() {
  # A throw-away single-host Ceph cluster under $w/rgw: one monitor (v1
  # protocol only), one OSD on memstore, one manager, no cephx, and the
  # gateway on 127.0.0.1. Account "korvane" (key KORVANETEST, secret
  # korvane-geheim), buckets "korvane" and "leer".
  local c=$w/rgw
  rm -rf "$c"
  mkdir -p "$c/mon" "$c/osd/0" "$c/mgr/x" "$c/run" "$c/log" "$c/crash" "$c/rgw"
  : >"$c/keyring"
  local fsid osduuid monport rgwport basis host
  fsid=$(uuidgen)
  osduuid=$(uuidgen)
  monport=$(freier_port)
  rgwport=$(freier_port)
  # The OSD and the manager bind within this range (a few ports each).
  basis=$((20000 + RANDOM % 20000))
  host=$(hostname -s)
  cat >"$c/ceph.conf" <<CONF
[global]
fsid = $fsid
mon host = v1:127.0.0.1:$monport
public addr = 127.0.0.1
public network = 127.0.0.0/8
cluster network = 127.0.0.0/8
ms bind msgr2 = false
ms bind ipv6 = false
ms bind port min = $basis
ms bind port max = $((basis + 99))
auth cluster required = none
auth service required = none
auth client required = none
osd pool default size = 1
osd pool default min size = 1
osd pool default pg num = 8
osd pool default pgp num = 8
osd pool default pg autoscale mode = off
mon allow pool size one = true
mon warn on pool no redundancy = false
osd crush chooseleaf type = 0
osd crush update on start = false
osd class update on start = false
run dir = $c/run
admin socket = $c/run/\$name.asok
log file = $c/log/\$name.log
pid file = $c/run/\$name.pid
keyring = $c/keyring
mon data = $c/mon/\$id
osd data = $c/osd/\$id
mgr data = $c/mgr/\$id
mon cluster log file = $c/log/cluster.log
crash dir = $c/crash
osd objectstore = memstore
memstore device bytes = $(( ${KORVANE_RGW_SPEICHER_MIB:-1536} << 20 ))
[client.rgw.a]
rgw frontends = beast endpoint=127.0.0.1:$rgwport
rgw data = $c/rgw
rgw dns name =
CONF
  local conf=(-c "$c/ceph.conf")
  local pids=() monpid osdpid mgrpid rgwpid
  scheitern() {
    "$hier/stoppen.sh" "${pids[@]}" || true
    echo "the Ceph gateway did not start: $1; see the logs in $c/log" >&2
    exit 1
  }
  # Waits at most $2 s for "${@:3}" to succeed while PID $1 lives.
  lange_warten() {
    local pid=$1 sekunden=$2; shift 2
    for _ in $(seq $((sekunden * 10))); do
      lebt "$pid" || return 1
      "$@" >/dev/null 2>&1 && return 0
      sleep 0.1
    done
    return 1
  }
  monmaptool --create --fsid "$fsid" --addv a "[v1:127.0.0.1:$monport]" "$c/monmap" >"$c/log/monmaptool.out" 2>&1 \
    || scheitern "monmaptool failed"
  ceph-mon "${conf[@]}" --mkfs -i a --monmap "$c/monmap" >"$c/log/mon-mkfs.out" 2>&1 || scheitern "ceph-mon --mkfs failed"
  ceph-mon "${conf[@]}" -i a -f </dev/null >"$c/log/mon.out" 2>&1 &
  monpid=$!
  pids=("$monpid")
  lange_warten "$monpid" 20 timeout 5 ceph "${conf[@]}" --connect-timeout 2 mon stat || scheitern "the monitor does not answer"
  # Now and then the command line client sends its command before it has
  # the monitor's map (the monitor logs "handle_command on fsid 0000...",
  # the client says EPERM): both commands may be given again.
  nochmals() {
    local versuch
    for versuch in 1 2 3 4 5; do
      timeout 20 ceph "${conf[@]}" "$@" 2>>"$c/log/ceph.out" && return 0
      sleep 0.5
    done
    return 1
  }
  local nummer
  nummer=$(nochmals osd new "$osduuid") || scheitern "ceph osd new failed"
  [ "$nummer" = 0 ] || scheitern "ceph osd new gave \"$nummer\""
  nochmals osd crush add osd.0 1.0 root=default host="$host" >>"$c/log/ceph.out" || scheitern "ceph osd crush add failed"
  ceph-osd "${conf[@]}" -i 0 --mkfs --osd-uuid "$osduuid" >"$c/log/osd-mkfs.out" 2>&1 || scheitern "ceph-osd --mkfs failed"
  ceph-osd "${conf[@]}" -i 0 -f </dev/null >"$c/log/osd.out" 2>&1 &
  osdpid=$!
  ceph-mgr "${conf[@]}" -i x -f </dev/null >"$c/log/mgr.out" 2>&1 &
  mgrpid=$!
  pids=("$osdpid" "$mgrpid" "$monpid")
  lange_warten "$osdpid" 60 sh -c "timeout 5 ceph ${conf[*]} osd dump | grep -q '^osd.0 up *in '" \
    || scheitern "the OSD did not come up"
  radosgw "${conf[@]}" -n client.rgw.a -f </dev/null >"$c/log/rgw.out" 2>&1 &
  rgwpid=$!
  pids=("$rgwpid" "$osdpid" "$mgrpid" "$monpid")
  lange_warten "$rgwpid" 60 sh -c "curl -s -m 1 -o /dev/null -w '%{http_code}' http://127.0.0.1:$rgwport/ | grep -q 200" \
    || scheitern "the gateway does not answer"
  local versuch
  for versuch in 1 2 3; do
    timeout 30 radosgw-admin "${conf[@]}" user create --uid korvane --display-name korvane \
      --access-key KORVANETEST --secret-key korvane-geheim >>"$c/log/user.out" 2>&1 && break
    timeout 30 radosgw-admin "${conf[@]}" user info --uid korvane >>"$c/log/user.out" 2>&1 && break
    [ "$versuch" = 3 ] && scheitern "radosgw-admin user create failed"
    sleep 0.5
  done
  local bucket
  for bucket in korvane leer; do
    curl -s -f -m 10 -X PUT --aws-sigv4 aws:amz:default:s3 --user KORVANETEST:korvane-geheim \
      -H 'x-amz-content-sha256: UNSIGNED-PAYLOAD' "http://127.0.0.1:$rgwport/$bucket" >>"$c/log/buckets.out" 2>&1 \
      || scheitern "the bucket $bucket could not be made"
  done
  echo "port=$rgwport"
  # Stopped in this order: the gateway (it ignores SIGTERM once its OSD is
  # gone), the OSD at once (a clean memstore stop writes all its data to
  # disk), then manager and monitor.
  waechter_starten "$rgwpid" / "kill:$osdpid" / "$mgrpid" "$monpid"
}

case "$art" in
  webdav) webdav ;;
  webdav-echo) webdav_echo ;;
  webdav-nginx) webdav_nginx ;;
  webdav-rclone) webdav_rclone ;;
  sftp-dropbear) sftp_dropbear ;;
  cloud) cloud ;;
  s3) s3 ;;
  rgw) rgw ;;
  tls) tls ;;
  *) echo "unknown server kind: $art" >&2; exit 2 ;;
esac

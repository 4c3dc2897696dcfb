#!/usr/bin/env python3
"""korvane-cli anmelden end to end, run by anmelden.test.sh inside a private
D-Bus session with gnome-keyring. Plays the browser against the program's
printed address: the token stand-in (token_attrappe.py, HTTPS with a CA made
here) redirects to the listener on port 53682, and checks PKCE for real.
Usage: anmelden_e2e.py TESTCLI QUELLORDNER"""
import json
import os
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import urllib.parse
import http.client

testcli, quellen = sys.argv[1], sys.argv[2]
hier = os.path.join(quellen, "tests", "anmeldung")
w = tempfile.mkdtemp(prefix="korvane-anmelden-")
prozesse = []
fehler = []

SEITE_ANFANG = b"<!doctype html><html><head><meta charset=\"utf-8\"><title>KOR_VANE</title>"


def pruefen(bedingung, text):
    if not bedingung:
        fehler.append(text)
        print("FAILED:", text, flush=True)


def starten(befehl, **kw):
    p = subprocess.Popen(befehl, **kw)
    prozesse.append(p)
    return p


def beenden(p):
    if p.poll() is None:
        p.terminate()
        try:
            p.wait(10)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


def ca_anlegen():
    def ossl(*args):
        subprocess.run(["openssl", *args], check=True, capture_output=True, timeout=60)
    ossl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "2", "-subj", "/CN=korvane test CA",
         "-keyout", f"{w}/ca.key", "-out", f"{w}/ca.crt")
    ossl("req", "-newkey", "rsa:2048", "-nodes", "-subj", "/CN=127.0.0.1",
         "-keyout", f"{w}/server.key", "-out", f"{w}/server.csr")
    with open(f"{w}/san.ext", "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\n")
    ossl("x509", "-req", "-in", f"{w}/server.csr", "-CA", f"{w}/ca.crt", "-CAkey", f"{w}/ca.key",
         "-CAcreateserial", "-days", "2", "-extfile", f"{w}/san.ext", "-out", f"{w}/server.crt")


def attrappe_starten():
    portdatei = f"{w}/attrappe.port"
    p = starten([sys.executable, os.path.join(hier, "token_attrappe.py"), f"{w}/server.crt", f"{w}/server.key",
                 portdatei, f"{w}/attrappe.log"], stdout=subprocess.DEVNULL, stderr=open(f"{w}/attrappe.err", "w"))
    for _ in range(100):
        if os.path.exists(portdatei):
            return int(open(portdatei).read())
        if p.poll() is not None:
            break
        time.sleep(0.1)
    raise RuntimeError("the token stand-in did not start: " + open(f"{w}/attrappe.err").read())


def tokenanfragen():
    try:
        with open(f"{w}/attrappe.log") as f:
            return [json.loads(z) for z in f]
    except FileNotFoundError:
        return []


def daten_anlegen(name, cloud):
    d = os.path.join(w, name)
    os.makedirs(os.path.join(d, "profile"))
    quelle = os.path.join(w, "quelle")
    os.makedirs(quelle, exist_ok=True)
    with open(os.path.join(d, "settings.json"), "w") as f:
        json.dump({"cloud": cloud}, f)
    for pid, pname, art in [("od", "OneDrive Profil", "onedrive"), ("gd", "Google Profil", "googledrive"),
                            ("db", "Dropbox Profil", "dropbox"), ("sf", "SFTP Profil", "sftp")]:
        ziel = {"art": art, "pfad": "/Sicherung"}
        if art == "sftp":
            ziel["verbindung"] = {"rechner": "127.0.0.1", "benutzer": "x"}
        with open(os.path.join(d, "profile", pid + ".json"), "w") as f:
            json.dump({"name": pname, "quellen": [quelle], "ziel": ziel}, f)
    return d


class Lauf:
    """One korvane-cli run in the background. Two threads read its stdout and
    stderr while it runs, so a child that writes more than a pipe holds never
    blocks; the test takes stdout line by line."""

    def __init__(self, daten, args, frist_ms=None):
        env = {"PATH": os.environ["PATH"], "HOME": os.environ.get("HOME", w), "LANG": "en_US.UTF-8",
               "TZ": "UTC", "KORVANE_DATEN": daten, "KORVANE_TEST_ENDPUNKTE": f"{w}/endpunkte.json"}
        for k in ("DBUS_SESSION_BUS_ADDRESS", "XDG_RUNTIME_DIR",
                  "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "TSAN_OPTIONS"):
            if k in os.environ:
                env[k] = os.environ[k]
        if frist_ms is not None:
            env["KORVANE_TEST_ANMELDEFRIST_MS"] = str(frist_ms)
        self.p = starten([testcli, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.zeilen = []
        self._aus = bytearray()  # stdout not yet taken as a line
        self._err = bytearray()
        self._aus_zu = False
        self._bedingung = threading.Condition()
        self._leser = [threading.Thread(target=self._lesen, args=(self.p.stdout, self._aus, True), daemon=True),
                       threading.Thread(target=self._lesen, args=(self.p.stderr, self._err, False), daemon=True)]
        for t in self._leser:
            t.start()

    def _lesen(self, strom, puffer, ist_aus):
        while stueck := strom.read1(65536):
            with self._bedingung:
                puffer += stueck
                self._bedingung.notify_all()
        with self._bedingung:
            if ist_aus:
                self._aus_zu = True
            self._bedingung.notify_all()

    def zeile(self, zeit=20):
        """The next stdout line (without the line feed); None at the end."""
        with self._bedingung:
            if not self._bedingung.wait_for(lambda: b"\n" in self._aus or self._aus_zu, zeit):
                raise RuntimeError("no output line in time")
            if b"\n" not in self._aus:
                return None
            z, _, rest = bytes(self._aus).partition(b"\n")
            self._aus[:] = rest
        self.zeilen.append(z.decode())
        return z.decode()

    def ende(self, zeit=30):
        try:
            rc = self.p.wait(zeit)
        except subprocess.TimeoutExpired:
            beenden(self.p)
            raise RuntimeError("korvane-cli did not end in time")
        for t in self._leser:
            t.join(zeit)
        rest = bytes(self._aus)
        self.aus = "\n".join(self.zeilen + ([rest.decode()] if rest else []))
        self.err = bytes(self._err).decode()
        return rc


def anfrage_an_lauscher(ziel, roh=None):
    """A request to the listener as a browser sends it; the whole answer."""
    s = socket.create_connection(("127.0.0.1", 53682), timeout=10)
    s.sendall(roh if roh is not None else
              f"GET {ziel} HTTP/1.1\r\nHost: localhost:53682\r\nAccept: text/html\r\n\r\n".encode())
    daten = b""
    while True:
        b = s.recv(65536)
        if not b:
            break
        daten += b
    s.close()
    return daten


def anmelden_im_browser(adresse):
    """Opens the sign-in address at the stand-in: the redirect target."""
    u = urllib.parse.urlsplit(adresse)
    kontext = ssl.create_default_context(cafile=f"{w}/ca.crt")
    c = http.client.HTTPSConnection(u.hostname, u.port, context=kontext, timeout=10)
    c.request("GET", u.path + "?" + u.query)
    a = c.getresponse()
    a.read()
    pruefen(a.status == 302, f"the stand-in answered the sign-in address with {a.status}")
    return a.getheader("Location")


def parameter(adresse):
    return dict(urllib.parse.parse_qsl(urllib.parse.urlsplit(adresse).query, keep_blank_values=True))


def keyring(konto):
    r = subprocess.run(["secret-tool", "lookup", "service", "KOR_VANE", "account", konto],
                       capture_output=True, text=True, timeout=30)
    return r.stdout if r.returncode == 0 else None


def geheimnisse_nirgends(lauf, werte, was):
    for wert in werte:
        if wert:
            pruefen(wert not in lauf.aus and wert not in lauf.err, f"{was}: a secret value appears in the output")


def fall(name):
    print(f"--- {name}", flush=True)


try:
    ca_anlegen()
    port = attrappe_starten()
    basis = f"https://127.0.0.1:{port}"
    with open(f"{w}/endpunkte.json", "w") as f:
        json.dump({d: {"anmeldung": f"{basis}/{d}/authorize", "token": f"{basis}/{d}/token"}
                   for d in ("onedrive", "google", "dropbox")} |
                  {"google_scope": f"{basis}/auth/drive.file", "ca_datei": f"{w}/ca.crt"}, f)
    daten = daten_anlegen("daten", {"onedrive_client_id": "od-app.1", "google_client_id": "g-app",
                                    "google_client_secret": "g-geheim-" + secrets.token_hex(6),
                                    "dropbox_client_id": "db-app", "dropbox_client_secret": "db-geheim-x"})
    fehlerdaten = daten_anlegen("fehlerdaten", {"onedrive_client_id": "od-app", "dropbox_client_id": "fehler-app",
                                                "dropbox_client_secret": "db-geheim-y"})
    einstellungen = json.load(open(os.path.join(daten, "settings.json")))["cloud"]

    fall("OneDrive, text: page icon, foreign state, then the right redirect")
    lauf = Lauf(daten, ["anmelden", "OneDrive Profil"])
    pruefen(lauf.zeile() == "Please open this address in your browser and sign in:", "the address heading")
    adresse = lauf.zeile()
    p = parameter(adresse)
    pruefen(adresse.startswith(f"{basis}/onedrive/authorize?response_type=code&client_id=od%2Dapp%2E1&"
                               "redirect_uri=http%3A%2F%2Flocalhost%3A53682%2F&state="), adresse)
    pruefen(re.fullmatch("[0-9a-f]{64}", p.get("state", "")) is not None, "state form")
    pruefen(p.get("code_challenge_method") == "S256" and len(p.get("code_challenge", "")) == 43, "challenge")
    pruefen(p.get("scope") == "offline_access Files.ReadWrite", "OneDrive scope")
    weiter = anmelden_im_browser(adresse)
    pruefen(weiter.startswith("http://localhost:53682/?code="), weiter)
    pruefen(anfrage_an_lauscher("/favicon.ico").startswith(b"HTTP/1.1 404 Not Found\r\n"), "404 for the icon")
    fremd = anfrage_an_lauscher("/?code=FREMD&state=" + "0" * 64)
    pruefen(fremd.startswith(b"HTTP/1.1 200 OK\r\n") and SEITE_ANFANG in fremd, "page for a foreign state")
    time.sleep(0.5)
    pruefen(lauf.p.poll() is None, "a foreign state ended the sign-in")
    seite = anfrage_an_lauscher(urllib.parse.urlsplit(weiter).path + "?" + urllib.parse.urlsplit(weiter).query)
    pruefen(seite.startswith(b"HTTP/1.1 200 OK\r\n") and seite.endswith(b"</body></html>"), "the success page")
    rc = lauf.ende()
    pruefen(rc == 0, f"OneDrive sign-in ended with {rc}: {lauf.err}")
    pruefen(lauf.aus.rstrip("\n").endswith("The sign-in for profile “OneDrive Profil” has been saved."), lauf.aus)
    anfragen = tokenanfragen()
    pruefen(len(anfragen) == 1 and anfragen[0]["pkce_ok"], f"token request: {anfragen}")
    od = anfragen[-1]
    pruefen("client_secret" not in od["form"], "OneDrive without a secret sent client_secret")
    pruefen(keyring("od#ziel") == od.get("refresh_token"), "the refresh token is not in the keyring under od#ziel")
    geheimnisse_nirgends(lauf, [od["form"].get("code"), od["form"].get("code_verifier"), od.get("refresh_token")],
                         "OneDrive")

    fall("Google Drive at once after it (the port is free again), JSON output")
    lauf = Lauf(daten, ["--json", "anmelden", "Google Profil"])
    ereignis = json.loads(lauf.zeile())
    pruefen(sorted(ereignis) == ["adresse", "ereignis"] and ereignis["ereignis"] == "anmeldung", str(ereignis))
    p = parameter(ereignis["adresse"])
    pruefen(p.get("access_type") == "offline" and p.get("prompt") == "consent", "Google extras")
    pruefen(p.get("scope") == f"{basis}/auth/drive.file", "Google scope")
    weiter = anmelden_im_browser(ereignis["adresse"])
    anfrage_an_lauscher(weiter.removeprefix("http://localhost:53682"))
    rc = lauf.ende()
    pruefen(rc == 0 and lauf.aus == json.dumps(ereignis, separators=(",", ":"), ensure_ascii=False),
            f"JSON run: {rc} {lauf.aus!r} {lauf.err}")
    gd = tokenanfragen()[-1]
    pruefen(gd["pkce_ok"] and gd["form"].get("client_secret") == einstellungen["google_client_secret"],
            "Google body: PKCE and client_secret")
    pruefen(keyring("gd#ziel") == gd.get("refresh_token"), "Google token not stored")
    geheimnisse_nirgends(lauf, [gd["form"].get("code"), gd["form"].get("code_verifier"), gd.get("refresh_token"),
                                einstellungen["google_client_secret"]], "Google")

    fall("Dropbox with --still: the address lines, nothing after them")
    lauf = Lauf(daten, ["--still", "anmelden", "Dropbox Profil"])
    lauf.zeile()
    adresse = lauf.zeile()
    pruefen(parameter(adresse).get("token_access_type") == "offline" and "scope" not in parameter(adresse),
            "Dropbox extras")
    anfrage_an_lauscher(anmelden_im_browser(adresse).removeprefix("http://localhost:53682"))
    rc = lauf.ende()
    pruefen(rc == 0 and len(lauf.aus.splitlines()) == 2, f"--still: {rc} {lauf.aus!r}")
    pruefen(keyring("db#ziel") == tokenanfragen()[-1].get("refresh_token"), "Dropbox token not stored")

    fall("SFTP needs no sign-in; nothing is bound or asked")
    vorher = len(tokenanfragen())
    blocker = socket.socket()
    blocker.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    blocker.bind(("127.0.0.1", 53682))
    blocker.listen(1)
    lauf = Lauf(daten, ["anmelden", "SFTP Profil"])
    rc = lauf.ende()
    pruefen(rc == 0 and lauf.aus.strip() ==
            "The destination of profile “SFTP Profil” does not need a sign-in through the browser.", lauf.aus)

    fall("the port is taken by another process")
    lauf = Lauf(daten, ["anmelden", "OneDrive Profil"])
    rc = lauf.ende()
    pruefen(rc == 4 and lauf.err.strip() ==
            "Signing in to OneDrive failed: Address already in use (os error 98)", f"{rc} {lauf.err!r}")
    blocker.close()
    pruefen(len(tokenanfragen()) == vorher, "a token request without a sign-in")

    fall("an error redirect from the provider")
    lauf = Lauf(daten, ["anmelden", "OneDrive Profil"])
    lauf.zeile()
    status = parameter(lauf.zeile())["state"]
    anfrage_an_lauscher("/?error=access_denied&error_description=The+user+said+no%2E&state=" + status)
    rc = lauf.ende()
    pruefen(rc == 4 and lauf.err.strip() == "Signing in to OneDrive failed: The user said no.", f"{rc} {lauf.err!r}")

    fall("an error answer of the token endpoint is never stored, even with a refresh_token in it")
    lauf = Lauf(fehlerdaten, ["--json", "anmelden", "Dropbox Profil"])
    adresse = json.loads(lauf.zeile())["adresse"]
    anfrage_an_lauscher(anmelden_im_browser(adresse).removeprefix("http://localhost:53682"))
    rc = lauf.ende()
    zeilen = [json.loads(z) for z in lauf.aus.splitlines()]
    pruefen(rc == 4 and zeilen[-1] == {"ereignis": "fehler", "meldung": {
        "schluessel": "fehler.anmeldung", "werte": {"details": "Der Code ist ungültig.", "dienst": "Dropbox"}}},
        f"{rc} {lauf.aus!r}")
    falsch = tokenanfragen()[-1]
    pruefen(falsch["pkce_ok"], "PKCE of the failing exchange")
    pruefen(keyring("db#ziel") != falsch.get("refresh_token"), "the error answer's token was stored")
    geheimnisse_nirgends(lauf, [falsch["form"].get("code"), falsch["form"].get("code_verifier"),
                                falsch.get("refresh_token"), "db-geheim-y"], "token error")

    fall("no redirect before the (shortened) deadline")
    lauf = Lauf(daten, ["anmelden", "Google Profil"], frist_ms=800)
    rc = lauf.ende()
    pruefen(rc == 4 and lauf.err.strip() ==
            "Signing in to Google Drive was not completed in time. Please try again.", f"{rc} {lauf.err!r}")

    # Nothing of the sign-ins is written into the data folder.
    for ordner, _, dateien in os.walk(daten):
        for d in dateien:
            inhalt = open(os.path.join(ordner, d), "rb").read()
            for a in tokenanfragen():
                for wert in (a.get("refresh_token"), a["form"].get("code"), a["form"].get("code_verifier")):
                    pruefen(not wert or wert.encode() not in inhalt, f"a secret in {d}")
finally:
    for p in prozesse:
        beenden(p)
    shutil.rmtree(w, ignore_errors=True)

if fehler:
    print(f"{len(fehler)} check(s) failed", flush=True)
    sys.exit(1)
print("ok")

#!/usr/bin/python3
"""A small SFTP version 3 server on standard input and output, run by sshd as
the "sftp" subsystem, for behaviour a real server does not show on demand.

Usage: sftp_attrappe.py MODE[,MODE...]
  feindlich          every folder listing also names ".", "..", "", "a/b",
                     "x<NUL>y" and a name that is not UTF-8
  rename_verweigert  every RENAME is answered "permission denied"
  verweise_folgen    READDIR describes a link by what it points to (as some
                     servers do); LSTAT still describes the link itself
  endlos             every folder lists 50,000 made-up names of 40 bytes,
                     100 per READDIR reply
  ordner_nebenher    every MKDIR finds the folder made by someone else just
                     before: it is there, and the MKDIR fails as OpenSSH's does
  umgekehrt          replies are held back while further requests arrive
                     and then sent in the reverse order of their requests
  voll               the disk is full: every WRITE is answered FAILURE
                     "Failure", as OpenSSH's server reports ENOSPC
Otherwise it serves the real file system like OpenSSH's server: a RENAME
onto an existing name fails with SSH_FX_FAILURE. It never offers
posix-rename@openssh.com.
"""
import errno
import os
import select
import stat
import struct
import sys

MODI = set(sys.argv[1].split(",")) if len(sys.argv) > 1 else set()
AUS = sys.stdout.buffer

OK, EOF, NO_SUCH_FILE, PERMISSION_DENIED, FAILURE, BAD_MESSAGE, OP_UNSUPPORTED = 0, 1, 2, 3, 4, 5, 8


EINGANG = bytearray()
ZURUECK = []  # replies held back (mode umgekehrt)


def genau(n):
    while len(EINGANG) < n:
        t = os.read(0, 1 << 20)
        if not t:
            sys.exit(0)
        EINGANG.extend(t)
    d = bytes(EINGANG[:n])
    del EINGANG[:n]
    return d


def weitere_anfrage():
    """Whether another request is there or comes within a moment."""
    return bool(EINGANG) or bool(select.select([0], [], [], 0.05)[0])


def senden(typ, daten):
    paket = struct.pack(">IB", len(daten) + 1, typ) + daten
    if "umgekehrt" in MODI and typ != 2:
        ZURUECK.append(paket)
        if weitere_anfrage():
            return
        paket = b"".join(reversed(ZURUECK))
        ZURUECK.clear()
    AUS.write(paket)
    AUS.flush()


def s(b):
    return struct.pack(">I", len(b)) + b


def status(rid, code, text=""):
    senden(101, struct.pack(">II", rid, code) + s(text.encode()) + s(b""))


def oserr(rid, e):
    code = {errno.ENOENT: NO_SUCH_FILE, errno.EACCES: PERMISSION_DENIED, errno.EPERM: PERMISSION_DENIED}.get(
        e.errno, FAILURE)
    status(rid, code, e.strerror or "")


def attrs(st):
    return struct.pack(">IQIIIII", 0xF, st.st_size, st.st_uid, st.st_gid, st.st_mode, int(st.st_atime),
                       int(st.st_mtime))


class Leser:
    def __init__(self, d):
        self.d, self.p = d, 0

    def u32(self):
        v = struct.unpack_from(">I", self.d, self.p)[0]
        self.p += 4
        return v

    def u64(self):
        v = struct.unpack_from(">Q", self.d, self.p)[0]
        self.p += 8
        return v

    def str(self):
        n = self.u32()
        v = self.d[self.p:self.p + n]
        self.p += n
        return v


handles = {}
naechster = [0]


def neuer_handle(wert):
    naechster[0] += 1
    h = str(naechster[0]).encode()
    handles[h] = wert
    return h


def main():
    while True:
        laenge = struct.unpack(">I", genau(4))[0]
        paket = genau(laenge)
        typ = paket[0]
        if typ == 1:  # INIT
            senden(2, struct.pack(">I", 3))
            continue
        l = Leser(paket[1:])
        rid = l.u32()
        try:
            if typ == 16:  # REALPATH
                p = os.path.realpath(l.str())
                senden(104, struct.pack(">II", rid, 1) + s(p) + s(p) + struct.pack(">I", 0))
            elif typ == 17:  # STAT
                senden(105, struct.pack(">I", rid) + attrs(os.stat(l.str())))
            elif typ == 7:  # LSTAT
                senden(105, struct.pack(">I", rid) + attrs(os.lstat(l.str())))
            elif typ == 3:  # OPEN
                p = l.str()
                fl = l.u32()
                f = os.O_RDWR if fl & 3 == 3 else os.O_WRONLY if fl & 2 else os.O_RDONLY
                if fl & 8:
                    f |= os.O_CREAT
                if fl & 0x10:
                    f |= os.O_TRUNC
                fd = os.open(p, f, 0o644)
                senden(102, struct.pack(">I", rid) + s(neuer_handle(("datei", fd))))
            elif typ == 11 and "endlos" in MODI:  # OPENDIR
                l.str()
                senden(102, struct.pack(">I", rid) + s(neuer_handle(("endlos", [0]))))
            elif typ == 11:  # OPENDIR
                p = l.str()
                beschreiben = os.stat if "verweise_folgen" in MODI else os.lstat
                eintraege = [(n, attrs(beschreiben(os.path.join(p, n)))) for n in os.listdir(p)]
                if "feindlich" in MODI:
                    leer = struct.pack(">I", 0)
                    for n in (b".", b"..", b"", b"a/b", b"x\0y", b"caf\xe9"):
                        eintraege.append((n, leer))
                senden(102, struct.pack(">I", rid) + s(neuer_handle(("ordner", eintraege))))
            elif typ == 12:  # READDIR
                art, eintraege = handles[l.str()]
                if art == "endlos":
                    if eintraege[0] >= 50000:
                        status(rid, EOF, "End of file")
                        continue
                    daten = struct.pack(">II", rid, 100)
                    for i in range(eintraege[0], eintraege[0] + 100):
                        n = b"eintrag-%032d" % i
                        daten += s(n) + s(n) + struct.pack(">I", 0)
                    eintraege[0] += 100
                    senden(104, daten)
                elif not eintraege:
                    status(rid, EOF, "End of file")
                else:
                    daten = struct.pack(">II", rid, len(eintraege))
                    for n, a in eintraege:
                        daten += s(n) + s(n) + a
                    eintraege.clear()
                    senden(104, daten)
            elif typ == 4:  # CLOSE
                art, wert = handles.pop(l.str())
                if art == "datei":
                    os.close(wert)
                status(rid, OK)
            elif typ == 5:  # READ
                art, fd = handles[l.str()]
                pos = l.u64()
                n = l.u32()
                d = os.pread(fd, n, pos)
                if not d:
                    status(rid, EOF, "End of file")
                else:
                    senden(103, struct.pack(">I", rid) + s(d))
            elif typ == 6:  # WRITE
                art, fd = handles[l.str()]
                pos = l.u64()
                if "voll" in MODI:
                    status(rid, FAILURE, "Failure")
                    continue
                os.pwrite(fd, l.str(), pos)
                status(rid, OK)
            elif typ == 13:  # REMOVE
                os.unlink(l.str())
                status(rid, OK)
            elif typ == 14:  # MKDIR
                p = l.str()
                os.mkdir(p)
                if "ordner_nebenher" in MODI:
                    status(rid, FAILURE, "Failure")
                else:
                    status(rid, OK)
            elif typ == 15:  # RMDIR
                os.rmdir(l.str())
                status(rid, OK)
            elif typ == 18:  # RENAME
                von, nach = l.str(), l.str()
                if "rename_verweigert" in MODI:
                    status(rid, PERMISSION_DENIED, "Permission denied")
                else:
                    os.link(von, nach)  # like OpenSSH: never replaces
                    os.unlink(von)
                    status(rid, OK)
            else:
                status(rid, OP_UNSUPPORTED, "Operation unsupported")
        except OSError as e:
            oserr(rid, e)
        except (KeyError, struct.error, IndexError):
            status(rid, BAD_MESSAGE, "Bad message")


main()

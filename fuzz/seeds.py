#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are kept in the repository; run this only to change them. Each one
is a conversation or a file that the target should get through cleanly, so
the fuzzer starts from logged-in sessions, uploads, deliveries and settings
files rather than from noise.
"""
import os
import struct

ROOT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "corpus")
PASSWORD = b"Tr0ub4dor&3"


def frame(cmd, payload=b""):
    return cmd.encode() + struct.pack("<h", len(payload)) + payload


def login(letter, account=b"john", password=PASSWORD):
    return frame(letter, account + b"@" + password)


def upload(name, data, block):
    out = frame("L", struct.pack("<i", len(data)) + name)
    seq = 0
    at = 0
    while True:
        part = data[at:at + block]
        out += frame("G", bytes([seq & 0xFF]) + part)
        seq += 1
        at += len(part)
        if len(part) < block:
            return out


def take_outbox(files, blocks):
    """Acknowledges generously and confirms, file after file."""
    out = frame("L")
    for _ in range(files):
        for seq in range(blocks):
            out += frame("Z", bytes([seq]))
        out += frame("C", struct.pack("<i", 0))
    return out


def session(flags, cut, wire):
    return bytes([flags, cut]) + wire


SESSION = {
    "login_deliver": session(0, 0, login("U") + take_outbox(12, 17)),
    "login_deliver_split": session(2, 13, login("U") + take_outbox(12, 17)),
    "upload_collide": session(0, 0, login("A")
                              + upload(b"r.txt", bytes(range(256)) * 4, 1456)
                              + upload(b"C:\\dir\\sub/x:y.txt", b"", 1456)
                              + upload(b"report.txt\0ignored", b"z" * 1456, 1456)
                              + take_outbox(3, 3)),
    "upload_8192": session(4, 0, login("D") + upload(b"big.bin", b"\x01" * 8200, 8192)
                           + take_outbox(12, 3)),
    "confirm_early": session(0, 0, login("U") + frame("L")
                             + frame("C", struct.pack("<i", 0)) * 12 + frame("L")),
    "logins": session(0, 0, login("a") + login("e", b"ann") + login("U", b"john", b"wrong")
                      + login("U", b"../john") + frame("U", b"john") + login("U", b"")
                      + login("U", b"bob") + login("N") + frame("L") + frame("M", b"x")
                      + frame("X")),
    "before_login": session(1, 5, frame("M", b"hello") + frame("L") + frame("Z", b"\x00")
                            + frame("C", b"\x00\x00\x00\x00") + frame("G", b"\x00abc")
                            + frame("q") + b"L\xff\xff"),
    "upload_during_delivery": session(4, 77, login("U") + frame("L") + frame("Z", b"\x00")
                                      + upload(b"mid.txt", b"m" * 600, 512) + frame("Z", b"\x01")
                                      + frame("C", b"\x00\x00\x00\x00") + frame("L")
                                      + frame("G", b"\x00") + take_outbox(4, 9)),
}


def provided(*strings):
    """Strings as FuzzedDataProvider takes them: each ended by a backslash
    and one more byte, a backslash inside doubled."""
    return b"".join(s.replace(b"\\", b"\\\\") + b"\\ " for s in strings)


PROFILE = {
    "replace": provided(b"Setup", b"FileSequence", b"42")
    + b"[Setup]\r\nPassword=x\r\nFileSequence=1\r\nDebugLog=1\r\n",
    "add_key_lf": provided(b"Setup", b"Port", b"2067") + b"[Setup]\nPassword=x\n\n[Other]\nk=v",
    "add_section": provided(b"TimeZones", b"EST", b"-5.5") + b"[AccountTimeZones]\r\njohn=EST",
    "no_file": provided(b"Setup", b"FileSequence", b"7"),
    "quotes": provided(b"setup", b"Password", b" \"quoted\" ")
    + b"[Setup]\r\n  PASSWORD =  'old'  \r\n; comment\r\n",
    "hex": provided(b"Setup", b"FileSequence", b"$FF") + b"[Setup]\r\nFileSequence=0x10\r\n",
    "duplicates": provided(b"Setup", b"a", b"1") + b"a=0\r\n[Setup]\r\n[ Setup ]\r\na=2\r\n",
    "bom": provided(b"Setup", b"FileSequence", b"3") + b"\xef\xbb\xbf[Setup]\r\nFileSequence=2\r\n",
    "same_value_bom": provided(b"Setup", b"a", b"2") + b"\xef\xbb\xbf\r\n[Setup]\r\na=2\r\n",
    "last_line_cr": provided(b"Other", b"a", b"1") + b"a=0\n[S\retup]\r\nau=p ]\r",
    "double_bom": provided(b"Setup", b"FileSequence", b"2")
    + b"\xef\xbb\xbf\xef\xbb\xbf[Setup]\r\nFileSequence=1\r\n",
    "line_break": provided(b"Setup", b"a", b"x\ny") + b"[Setup]\r\na=1\r\n",
}

COMMAND = {
    "basic": b"/fuzz/users/john/a.txt\r\n"
    b"\"/fuzz/users/ann/x.txt\",2,3\r\n"
    b"/fuzz/users/john/missing.txt\r\n"
    b"   \r\n"
    b",leading comma\r\n"
    b"/fuzz/users/john/sub\r\n"
    b"/etc/passwd\r\n"
    b"relative.txt\r\n",
    "over_limit": b"/fuzz/users/john/a.txt\r\n" * 40,
    "spellings": b"/fuzz/users/john/../john/b.bin\n"
    b"/fuzz/users//john/k512.dat\n"
    b"/fuzz/users/john/a.txt/\n"
    b"/fuzz/outside/secret.txt\n"
    b"/fuzz/app/FServer.ini\n"
    b"/fuzz/recv/FE_john_r.txt\n"
    b"/fuzz/users/john/command.upd\n"
    b"/fuzz/app/log/FServer1.log\n"
    b"/fuzz/users/john/empty.dat\x00tail\n",
    "quoting": b"\"/fuzz/users/john/d8192.dat\"\"x\"\r\n"
    b"\"/fuzz/users/john/.hidden\r\n"
    b"/fuzz/users/john/*.txt\r"
    b"\t/fuzz/users/ann/x.txt\r\n",
    "empty": b"",
}


def write(target, seeds):
    folder = os.path.join(ROOT, target)
    os.makedirs(folder, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


write("session", SESSION)
write("profile", PROFILE)
write("command", COMMAND)

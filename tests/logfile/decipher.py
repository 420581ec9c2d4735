#!/usr/bin/python3
"""Independent reader of the enciphered log: Blowfish-ECB from pycryptodome.
Reads the key from the environment variable LOG_KEY, prints one JSON string per record."""
import json, os, sys
from Cryptodome.Cipher import Blowfish

key = os.environ["LOG_KEY"].encode("ascii")
cipher = Blowfish.new(key, Blowfish.MODE_ECB)
header = b"=== Sorvel Encrypted Log v1 ==="
data = open(sys.argv[1], "rb").read()
if not data.endswith(b"\r\n"):
    sys.exit("file does not end in CR LF")
for line in data.split(b"\r\n")[:-1]:
    if line == header:
        print(json.dumps({"header": True}))
        continue
    plain = cipher.decrypt(bytes.fromhex(line.decode("ascii")))
    n = int.from_bytes(plain[:4], "big")
    pad = plain[4 + n:]
    print(json.dumps({"message": plain[4:4 + n].decode("utf-8"), "size": len(plain),
                      "zeroPadding": all(b == 0 for b in pad), "padding": len(pad)}))

#!/usr/bin/env python3
"""Sends a short message through the SMTP relay named on the command line
with the library loaded through ctypes, and prints the result code's text.

    send_message.py HOST [LIBRARY]

LIBRARY defaults to libtessik32.so.1 (found the usual way); on Windows pass
the path of tessik32.dll (32-bit Python; the functions are stdcall: WinDLL).
"""
import ctypes
import sys


def load(path):
    if sys.platform == "win32":
        return ctypes.WinDLL(path or "tessik32.dll")
    return ctypes.CDLL(path or "libtessik32.so.1")


def main():
    if len(sys.argv) < 2:
        print(__doc__.strip(), file=sys.stderr)
        return 2
    lib = load(sys.argv[2] if len(sys.argv) > 2 else None)
    lib.SendSMTPMessage.argtypes = [ctypes.c_char_p] * 5
    lib.SendSMTPMessage.restype = ctypes.c_uint32
    lib.TessikFormatMessage.argtypes = [ctypes.c_uint32, ctypes.c_char_p, ctypes.c_uint32]
    lib.TessikFormatMessage.restype = ctypes.c_int32

    code = lib.SendSMTPMessage(sys.argv[1].encode(), b"example@localhost",
                               b"postmaster@localhost", b"tessik32 example from Python",
                               b"Hello from Python.\r\n")
    text = ctypes.create_string_buffer(512)
    if lib.TessikFormatMessage(code, text, len(text)) != 1:
        text.value = b""
    print("%d: %s" % (code, text.value.decode("latin-1")))
    return 0 if code == 0 else 1


if __name__ == "__main__":
    sys.exit(main())

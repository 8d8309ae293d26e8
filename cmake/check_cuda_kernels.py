#!/usr/bin/env python3
"""Checks the GPU code carried by the engine library: its fat binary must
hold machine code (ELF) and PTX for every architecture given, and each ELF
must define every kernel given (by mangled name).

  check_cuda_kernels.py LIBRARY ARCHS KERNELS
    ARCHS    e.g. "75;86;89"
    KERNELS  mangled names separated by ';'

Reads the '.nv_fatbin' section of the ELF library: a sequence of fat-binary
containers (magic 0xBA55ED50), each a list of entries with their kind (1 PTX,
2 ELF), architecture and payload.
"""
import struct
import sys

FATBIN_MAGIC = 0xBA55ED50
PTX, ELF = 1, 2
COMPRESSED = 0x2000


def section(path, name):
    data = open(path, "rb").read()
    if data[:4] != b"\x7fELF" or data[4] != 2:
        raise SystemExit(f"{path}: not a 64-bit ELF file")
    shoff, = struct.unpack_from("<Q", data, 0x28)
    shentsize, shnum, shstrndx = struct.unpack_from("<HHH", data, 0x3A)
    headers = [struct.unpack_from("<IIQQQQIIQQ", data, shoff + i * shentsize) for i in range(shnum)]
    names = headers[shstrndx]
    for h in headers:
        start = names[4] + h[0]
        if data[start:data.index(b"\0", start)].decode() == name:
            return data[h[4]:h[4] + h[5]]
    return b""


def entries(fatbin):
    pos = 0
    while pos + 16 <= len(fatbin):
        magic, _, header, size = struct.unpack_from("<IHHQ", fatbin, pos)
        if magic != FATBIN_MAGIC:
            pos += 8
            continue
        p, end = pos + header, pos + header + size
        while p < end:
            kind, _, entry_header, payload = struct.unpack_from("<HHIQ", fatbin, p)
            arch, = struct.unpack_from("<I", fatbin, p + 28)
            flags, = struct.unpack_from("<Q", fatbin, p + 40)
            yield kind, arch, flags, fatbin[p + entry_header:p + entry_header + payload]
            p += entry_header + payload
        pos = end


def main():
    library, archs, kernels = sys.argv[1], sys.argv[2].split(";"), sys.argv[3].split(";")
    fatbin = section(library, ".nv_fatbin")
    if not fatbin:
        raise SystemExit(f"{library}: no .nv_fatbin section")
    found = {}  # arch -> (has ptx, kernels in its ELF)
    for kind, arch, flags, payload in entries(fatbin):
        ptx, names = found.get(arch, (False, set()))
        if kind == PTX:
            ptx = True
        elif kind == ELF:
            if flags & COMPRESSED:
                raise SystemExit(f"sm_{arch}: compressed ELF, cannot list its kernels")
            names |= {k for k in kernels if (".text." + k + "\0").encode() in payload}
        found[arch] = (ptx, names)
    failed = False
    for arch in archs:
        ptx, names = found.get(int(arch), (False, set()))
        missing = sorted(set(kernels) - names)
        print(f"sm_{arch}: ptx={'yes' if ptx else 'no'} kernels={len(names)}/{len(kernels)}"
              + (f" missing={','.join(missing)}" if missing else ""))
        failed |= not ptx or bool(missing)
    sys.exit(1 if failed else 0)


if __name__ == "__main__":
    main()

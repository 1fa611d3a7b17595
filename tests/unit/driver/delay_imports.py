#!/usr/bin/env python3
"""Lists the delay-loaded DLLs of a MinGW-built PE32 image, one per line.

GNU ld leaves the image's delay-import directory entry empty, so the
descriptors are found by their symbols (`nm`). Each descriptor is read from
the image: its DLL name, and its import slots, which must all hold the
address of their loading stub (a slot of 0 means a call that jumps to 0).
Exit 1 with a message on any fault.
Usage: delay_imports.py NM IMAGE
"""
import struct
import subprocess
import sys


def main():
    nm, image = sys.argv[1], sys.argv[2]
    data = open(image, 'rb').read()
    pe = struct.unpack_from('<I', data, 0x3C)[0]
    if data[pe:pe + 4] != b'PE\0\0':
        sys.exit('not a PE image')
    sections = struct.unpack_from('<H', data, pe + 6)[0]
    opt_size = struct.unpack_from('<H', data, pe + 20)[0]
    opt = pe + 24
    base = struct.unpack_from('<I', data, opt + 28)[0]
    table = []
    for i in range(sections):
        s = opt + opt_size + 40 * i
        vsize, rva, rawsize, rawptr = struct.unpack_from('<IIII', data, s + 8)
        table.append((rva, max(vsize, rawsize), rawptr, rawsize))

    def at(rva, size):
        for start, length, ptr, raw in table:
            if start <= rva and rva + size <= start + length:
                if rva - start + size > raw:
                    return b'\0' * size  # in the zero-filled tail
                return data[ptr + rva - start:ptr + rva - start + size]
        sys.exit('RVA 0x%x is outside every section' % rva)

    def section_of(rva):
        for start, length, _, _ in table:
            if start <= rva < start + length:
                return start
        return None

    symbols = subprocess.run([nm, image], capture_output=True, text=True, check=True).stdout.split('\n')
    descriptors = [int(line.split()[0], 16) for line in symbols
                   if line.split()[-1:] and line.split()[-1].startswith('__DELAY_IMPORT_DESCRIPTOR_')]
    helper = any(line.endswith('___delayLoadHelper2@8') for line in symbols)
    if helper and not descriptors:
        sys.exit('the delay-load helper is linked but no descriptor was found')
    for va in descriptors:
        attrs, name, _hmod, iat, int_, _bound, _unload, _stamp = struct.unpack('<8I', at(va - base, 32))
        if not attrs & 1:
            sys.exit('descriptor at 0x%x does not use RVAs' % va)
        raw = b''
        while not raw.endswith(b'\0'):
            raw += at(name + len(raw), 1)
        dll = raw[:-1].decode('ascii').lower()
        slot = 0
        while True:
            entry = struct.unpack('<I', at(int_ + 4 * slot, 4))[0]
            if entry == 0:
                break
            target = struct.unpack('<I', at(iat + 4 * slot, 4))[0]
            if target < base or section_of(target - base) is None:
                sys.exit('%s: import slot %d holds 0x%x, not its loading stub' % (dll, slot, target))
            slot += 1
        if slot == 0:
            sys.exit('%s: delay-loaded without a function' % dll)
        print(dll)


if __name__ == '__main__':
    main()

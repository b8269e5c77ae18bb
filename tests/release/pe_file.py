"""What the release tests read from a PE file (a Windows program or
library), straight from its headers and sections: its import table and its
resource directory.

  PeFile(path).imports()            [(library, name or "#ordinal"), ...]
  PeFile(path).resources(type_id)   [(name or id, language, bytes), ...]
  version_info(data)                the strings and fixed versions of an RT_VERSION resource
"""

import struct

RT_VERSION = 16
RT_MANIFEST = 24


class PeError(Exception):
    pass


class PeFile:
    def __init__(self, path):
        self.path = path
        with open(path, "rb") as f:
            self.data = f.read()
        data = self.data
        if data[:2] != b"MZ":
            raise PeError("%s: no MZ header" % path)
        pe = struct.unpack_from("<I", data, 0x3C)[0]
        if data[pe:pe + 4] != b"PE\0\0":
            raise PeError("%s: no PE signature" % path)
        # The COFF header: machine, section count, ..., optional header size.
        self.machine, sections = struct.unpack_from("<HH", data, pe + 4)
        optional_size = struct.unpack_from("<H", data, pe + 20)[0]
        optional = pe + 24
        magic = struct.unpack_from("<H", data, optional)[0]
        if magic == 0x10B:      # PE32
            self.pe32_plus, directories = False, optional + 96
        elif magic == 0x20B:    # PE32+
            self.pe32_plus, directories = True, optional + 112
        else:
            raise PeError("%s: optional header magic 0x%X" % (path, magic))
        count = struct.unpack_from("<I", data, directories - 4)[0]
        self.directories = [struct.unpack_from("<II", data, directories + 8 * i)
                            for i in range(min(count, 16))]
        self.sections = []
        table = optional + optional_size
        for i in range(sections):
            virtual_size, address, raw_size, raw = struct.unpack_from("<IIII", data,
                                                                      table + 40 * i + 8)
            self.sections.append((address, max(virtual_size, raw_size), raw, raw_size))

    def offset(self, rva):
        for address, size, raw, raw_size in self.sections:
            if address <= rva < address + size:
                if rva - address >= raw_size:
                    raise PeError("%s: RVA 0x%X lies in no stored data" % (self.path, rva))
                return raw + rva - address
        raise PeError("%s: RVA 0x%X lies in no section" % (self.path, rva))

    def string(self, rva):
        start = self.offset(rva)
        return self.data[start:self.data.index(b"\0", start)].decode("latin-1")

    def directory(self, index):
        return self.directories[index] if index < len(self.directories) else (0, 0)

    def imports(self):
        """Every import of the import directory, by name, or by ordinal as
        "#n" (which names no function a table could list)."""
        rva, size = self.directory(1)
        if not rva:
            return []
        result = []
        at = self.offset(rva)
        thunk_size, ordinal_flag = (8, 1 << 63) if self.pe32_plus else (4, 1 << 31)
        while True:
            lookup, _, _, name, first_thunk = struct.unpack_from("<IIIII", self.data, at)
            if not (lookup or name or first_thunk):
                break
            library = self.string(name)
            entry = self.offset(lookup or first_thunk)
            while True:
                value = int.from_bytes(self.data[entry:entry + thunk_size], "little")
                if not value:
                    break
                if value & ordinal_flag:
                    result.append((library, "#%d" % (value & 0xFFFF)))
                else:
                    result.append((library, self.string((value & 0x7FFFFFFF) + 2)))
                entry += thunk_size
            at += 20
        return result

    def resources(self, type_id):
        """The resources of one type: (name or id, language, data) each."""
        rva, _ = self.directory(2)
        if not rva:
            return []
        base = self.offset(rva)

        def entries(offset):
            named, ids = struct.unpack_from("<HH", self.data, base + offset + 12)
            for i in range(named + ids):
                key, target = struct.unpack_from("<II", self.data, base + offset + 16 + 8 * i)
                if key & 0x80000000:
                    at = base + (key & 0x7FFFFFFF)
                    length = struct.unpack_from("<H", self.data, at)[0]
                    key = self.data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
                yield key, target

        found = []
        for key, target in entries(0):
            if key != type_id or not target & 0x80000000:
                continue
            for name, languages in entries(target & 0x7FFFFFFF):
                if not languages & 0x80000000:
                    continue
                for language, leaf in entries(languages & 0x7FFFFFFF):
                    data_rva, size = struct.unpack_from("<II", self.data, base + leaf)
                    start = self.offset(data_rva)
                    found.append((name, language, self.data[start:start + size]))
        return found


def _version_node(data, at):
    """One node of a version resource: (key, value, children, end)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_start = at + 6
    key_end = key_start
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[key_start:key_end].decode("utf-16-le")
    value_at = (key_end + 2 + 3) & ~3
    value_bytes = value_length * 2 if kind == 1 else value_length
    value = data[value_at:value_at + value_bytes]
    children = []
    child = (value_at + value_bytes + 3) & ~3
    while child < end:
        node = _version_node(data, child)
        children.append(node)
        child = (node[3] + 3) & ~3
    return key, value, children, end


def version_info(data):
    """The fixed file and product versions (four numbers each) and the
    strings of every string table of an RT_VERSION resource."""
    key, value, children, _ = _version_node(data, 0)
    if key != "VS_VERSION_INFO" or len(value) < 52:
        raise PeError("not a version resource (key %r)" % key)
    signature, _, fv_ms, fv_ls, pv_ms, pv_ls = struct.unpack_from("<IIIIII", value, 0)
    if signature != 0xFEEF04BD:
        raise PeError("version resource without its fixed part")
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)  # noqa: E731
    strings = {}
    for child_key, _, tables, _ in children:
        if child_key != "StringFileInfo":
            continue
        for _, _, entries, _ in tables:
            for name, text, _, _ in entries:
                strings[name] = text.decode("utf-16-le").rstrip("\0")
    return {"file_version": split(fv_ms, fv_ls), "product_version": split(pv_ms, pv_ls),
            "strings": strings}

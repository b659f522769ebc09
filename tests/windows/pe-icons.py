#!/usr/bin/env python3
"""The icon a Windows program shows for itself, compared with an icon file.

    pe-icons.py list FILE               the images of FILE's icon (a .exe: its first icon group,
                                        the one Explorer shows; an .ico: all), one line each
    pe-icons.py same ICON.ico FILE...   exit 0 when each FILE's icon has exactly the images of
                                        ICON.ico, byte for byte; else names what differs, exit 1.
                                        An image may be followed by zero bytes: makensis puts
                                        each image into a slot of its stub's icon, padded.

A small reader of the PE resource section (Python's standard library only): the first
RT_GROUP_ICON in the resource directory's order (named entries first, then ids ascending) and
the RT_ICON images it lists.
"""
import hashlib
import struct
import sys

RT_ICON = 3
RT_GROUP_ICON = 14


class BadFile(Exception):
    pass


def u16(data, at):
    return struct.unpack_from("<H", data, at)[0]


def u32(data, at):
    return struct.unpack_from("<I", data, at)[0]


def resource_tree(data):
    """(section bytes offset function, root offset) of the resource directory, or None."""
    if data[:2] != b"MZ":
        raise BadFile("not a Windows program (no MZ header)")
    pe = u32(data, 0x3C)
    if data[pe:pe + 4] != b"PE\0\0":
        raise BadFile("not a PE file")
    sections = u16(data, pe + 6)
    optional_size = u16(data, pe + 20)
    optional = pe + 24
    magic = u16(data, optional)
    directories = optional + (112 if magic == 0x20B else 96)
    resource_rva = u32(data, directories + 2 * 8)
    table = optional + optional_size
    spans = []
    for i in range(sections):
        entry = table + 40 * i
        virtual_size, rva, raw_size, raw_at = struct.unpack_from("<IIII", data, entry + 8)
        spans.append((rva, max(virtual_size, raw_size), raw_at))

    def offset(rva):
        for start, size, raw_at in spans:
            if start <= rva < start + size:
                return raw_at + rva - start
        raise BadFile("address 0x%x is in no section" % rva)

    if resource_rva == 0:
        return None
    return offset, offset(resource_rva)


def entries(data, root, directory):
    """The entries of a resource directory: (id or name, is_directory, offset from root)."""
    named = u16(data, directory + 12)
    ids = u16(data, directory + 14)
    out = []
    for i in range(named + ids):
        name, target = struct.unpack_from("<II", data, directory + 16 + 8 * i)
        if name & 0x80000000:
            at = root + (name & 0x7FFFFFFF)
            length = u16(data, at)
            name = data[at + 2:at + 2 + 2 * length].decode("utf-16-le")
        out.append((name, bool(target & 0x80000000), target & 0x7FFFFFFF))
    return out


def resources(data, kind):
    """{name or id: bytes} of every resource of a type (the first language of each)."""
    tree = resource_tree(data)
    if tree is None:
        return [], {}
    offset, root = tree
    order = []
    found = {}
    for type_id, is_dir, at in entries(data, root, root):
        if type_id != kind or not is_dir:
            continue
        for name, name_is_dir, name_at in entries(data, root, root + at):
            target = name_at
            if name_is_dir:
                languages = entries(data, root, root + name_at)
                if not languages:
                    continue
                target = languages[0][2]
            rva, size = struct.unpack_from("<II", data, root + target)
            start = offset(rva)
            order.append(name)
            found[name] = data[start:start + size]
    return order, found


def exe_images(data):
    order, groups = resources(data, RT_GROUP_ICON)
    if not order:
        raise BadFile("no icon")
    group = groups[order[0]]
    _, icons = resources(data, RT_ICON)
    images = []
    for i in range(u16(group, 4)):
        icon_id = u16(group, 6 + 14 * i + 12)
        if icon_id not in icons:
            raise BadFile("the icon group lists image %d, which is missing" % icon_id)
        images.append(icons[icon_id])
    return images


def ico_images(data):
    if u16(data, 0) != 0 or u16(data, 2) != 1:
        raise BadFile("not an icon file")
    images = []
    for i in range(u16(data, 4)):
        size, at = struct.unpack_from("<II", data, 6 + 16 * i + 8)
        images.append(data[at:at + size])
    return images


def images_of(path):
    with open(path, "rb") as f:
        data = f.read()
    try:
        return ico_images(data) if path.lower().endswith(".ico") else exe_images(data)
    except (struct.error, IndexError) as e:
        raise BadFile("cannot be read: %s" % e)


def describe(image):
    if image[:8] == b"\x89PNG\r\n\x1a\n":
        width, height = struct.unpack_from(">II", image, 16)
        kind = "PNG"
    else:
        width, height = struct.unpack_from("<ii", image, 4)
        height //= 2
        kind = "%d-bit" % u16(image, 14)
    return "%dx%d %s %s" % (width, height, kind, hashlib.sha256(image).hexdigest()[:16])


def padded_from(image, slot):
    return slot[:len(image)] == image and not slot[len(image):].strip(b"\0")


def same_images(expected, found):
    """Whether `found` holds each image of `expected` (perhaps zero-padded) and no other."""
    left = list(found)
    for image in expected:
        match = next((slot for slot in left if padded_from(image, slot)), None)
        if match is None:
            return False
        left.remove(match)
    return not left


def main():
    if len(sys.argv) == 3 and sys.argv[1] == "list":
        for image in images_of(sys.argv[2]):
            print(describe(image))
        return 0
    if len(sys.argv) >= 4 and sys.argv[1] == "same":
        expected = images_of(sys.argv[2])
        status = 0
        for path in sys.argv[3:]:
            try:
                found = images_of(path)
            except BadFile as e:
                print("%s: %s" % (path, e))
                status = 1
                continue
            if not same_images(expected, found):
                print("%s has the icon images\n  %s\nnot those of %s\n  %s" %
                      (path, "\n  ".join(map(describe, found)), sys.argv[2],
                       "\n  ".join(map(describe, expected))))
                status = 1
        return status
    print(__doc__.strip(), file=sys.stderr)
    return 2


if __name__ == "__main__":
    try:
        sys.exit(main())
    except BadFile as e:
        sys.exit(str(e))

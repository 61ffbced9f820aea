"""Ids in the forms the editor itself writes."""

import hashlib
import uuid


def new_guid():
    """An upper-case GUID whose third group is lower-case, as the Windows editor writes them."""
    text = str(uuid.uuid4()).upper()
    parts = text.split("-")
    parts[2] = parts[2].lower()
    return "-".join(parts)


def local_material_id(key):
    """A lower-case version-4 style UUID derived from `key`: one file always gets the same bin entry id."""
    digest = bytearray(hashlib.md5(key.encode("utf-8")).digest())
    digest[6] = (digest[6] & 0x0F) | 0x40
    digest[8] = (digest[8] & 0x3F) | 0x80
    return str(uuid.UUID(bytes=bytes(digest)))

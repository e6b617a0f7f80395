"""Builds what the fake update server hands out: bundle containers, patch packages (zip files
with one encrypted bundle), full packages with their Ed25519 signatures, and deterministic
content of any size.

Everything here is written from the published formats (the zip application note, the WinZip
AES rules, AES-256-GCM, RFC 8032) and on purpose shares nothing with the agent, so that a
mistake on the agent's side shows up as a refusal instead of being mirrored.
"""

import bz2
import hashlib
import hmac
import struct
import zlib

from cryptography.hazmat.primitives.asymmetric.ed25519 import Ed25519PrivateKey
from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes
from cryptography.hazmat.primitives.ciphers.aead import AESGCM
from cryptography.hazmat.primitives import serialization

# The order of the Ed25519 group, used to make a signature whose S is not canonical.
ED25519_L = 2**252 + 27742317777372353535851937790883648493

# ---------------------------------------------------------------------------------------------
# Deterministic content
# ---------------------------------------------------------------------------------------------

_CHUNK = 1 << 20
_PAGE = 4096


def _base_block(seed):
    """One MiB of pseudo-random bytes, the same for the same seed."""
    key = hashlib.sha256(b"fake-update-server content " + seed.encode()).digest()
    # SHAKE gives any length in one call and is fast enough for one MiB.
    return bytearray(hashlib.shake_256(key).digest(_CHUNK))


class Content:
    """Bytes of a given size made from a seed without holding them all: every MiB is the same
    base block with the chunk and page numbers stamped into each 4 KiB page, so that bytes put
    at the wrong offset never hash the same as the right ones."""

    def __init__(self, seed, size):
        self.seed = seed
        self.size = size
        self._base = None

    def chunk(self, index):
        if self._base is None:
            self._base = _base_block(self.seed)
        block = bytearray(self._base)
        for page in range(_CHUNK // _PAGE):
            block[page * _PAGE:page * _PAGE + 16] = struct.pack("<QQ", index, page)
        start = index * _CHUNK
        end = min(start + _CHUNK, self.size)
        return bytes(block[:end - start])

    def iter_range(self, start, end, piece=_CHUNK):
        """Yields the bytes from start (inclusive) to end (exclusive) in pieces of at most
        `piece` bytes."""
        pos = start
        while pos < end:
            index = pos // _CHUNK
            data = self.chunk(index)
            off = pos - index * _CHUNK
            take = min(len(data) - off, end - pos)
            view = memoryview(data)[off:off + take]
            for p in range(0, take, piece):
                yield bytes(view[p:p + piece])
            pos += take

    def sha256(self):
        h = hashlib.sha256()
        for part in self.iter_range(0, self.size):
            h.update(part)
        return h.hexdigest()

    def all_bytes(self):
        return b"".join(self.iter_range(0, self.size))


def seeded_bytes(seed, size):
    return Content(seed, size).all_bytes()


# ---------------------------------------------------------------------------------------------
# Bundle container
# ---------------------------------------------------------------------------------------------


def bundle_key(tag, secret):
    """The 32-byte key: SHA-256 of the bundle-key tag followed by the secret's UTF-8 bytes."""
    return hashlib.sha256(tag.encode("utf-8") + secret.encode("utf-8")).digest()


def bundle_container(key, plaintext, nonce, version=1, magic=b"KAVB"):
    """magic, format version, 12-byte nonce, AES-256-GCM ciphertext and 16-byte tag."""
    sealed = AESGCM(key).encrypt(nonce, plaintext, None)
    return magic + bytes([version]) + nonce + sealed


# ---------------------------------------------------------------------------------------------
# Zip encryption
# ---------------------------------------------------------------------------------------------

AES_KEY_BYTES = {128: 16, 192: 24, 256: 32}
AES_STRENGTH = {128: 1, 192: 2, 256: 3}
AES_SALT_BYTES = {128: 8, 192: 12, 256: 16}


def winzip_aes_encrypt(password, data, bits, salt):
    """WinZip AES: PBKDF2-HMAC-SHA1 (1000 rounds) gives the AES key, the HMAC key and a 2-byte
    password check; the data is AES in counter mode with a little-endian counter starting at 1;
    the first 10 bytes of HMAC-SHA1 over the ciphertext follow it."""
    n = AES_KEY_BYTES[bits]
    derived = hashlib.pbkdf2_hmac("sha1", password, salt, 1000, 2 * n + 2)
    enc_key, mac_key, check = derived[:n], derived[n:2 * n], derived[2 * n:]
    blocks = (len(data) + 15) // 16
    counters = b"".join(i.to_bytes(16, "little") for i in range(1, blocks + 1))
    encryptor = Cipher(algorithms.AES(enc_key), modes.ECB()).encryptor()
    stream = encryptor.update(counters) + encryptor.finalize()
    if data:
        x = int.from_bytes(data, "little") ^ int.from_bytes(stream[:len(data)], "little")
        cipher = x.to_bytes(len(data), "little")
    else:
        cipher = b""
    mac = hmac.new(mac_key, cipher, hashlib.sha1).digest()[:10]
    return salt + check + cipher + mac


_CRC_TABLE = []
for _n in range(256):
    _c = _n
    for _ in range(8):
        _c = (0xEDB88320 ^ (_c >> 1)) if (_c & 1) else (_c >> 1)
    _CRC_TABLE.append(_c)


def traditional_encrypt(password, data, check_byte, header_seed):
    """The traditional zip encryption: three keys stirred by the password, a 12-byte header
    whose last byte is the check byte (the high byte of the entry's CRC), then the data. Pure
    Python, so it is meant for small entries."""
    k = [0x12345678, 0x23456789, 0x34567890]
    table = _CRC_TABLE

    def update(b):
        k[0] = table[(k[0] ^ b) & 0xFF] ^ (k[0] >> 8)
        k[1] = (k[1] + (k[0] & 0xFF)) & 0xFFFFFFFF
        k[1] = (k[1] * 134775813 + 1) & 0xFFFFFFFF
        k[2] = table[(k[2] ^ (k[1] >> 24)) & 0xFF] ^ (k[2] >> 8)

    for b in password:
        update(b)
    header = bytearray(hashlib.sha256(header_seed).digest()[:11]) + bytes([check_byte])
    out = bytearray()
    for b in bytes(header) + data:
        t = (k[2] | 2) & 0xFFFF
        out.append(b ^ (((t * (t ^ 1)) >> 8) & 0xFF))
        update(b)
    return bytes(out)


# ---------------------------------------------------------------------------------------------
# Zip writer
# ---------------------------------------------------------------------------------------------

METHODS = {"stored": 0, "deflate": 8, "bzip2": 12}
DOS_TIME, DOS_DATE = 0x6000, 0x5A21  # 2025-01-01 12:00


def _entry(name, data, password, encryption="none", method="deflate", aes_bits=256, salt_seed=b"",
           method_code=None, declared_size=None, crc_xor=0):
    """Returns the local header with data and the fields of the central record of one entry."""
    name_b = name.encode("utf-8")
    crc = zlib.crc32(data) & 0xFFFFFFFF
    real_method = METHODS[method]
    if real_method == 8:
        c = zlib.compressobj(6, zlib.DEFLATED, -15)
        payload = c.compress(data) + c.flush()
    elif real_method == 12:
        payload = bz2.compress(data)
    else:
        payload = data
    if method_code is not None:
        real_method = method_code
    flags = 0
    extra = b""
    version_needed = 20
    header_method = real_method
    crc_field = crc
    if encryption in ("ae1", "ae2"):
        flags |= 1
        salt = hashlib.sha256(b"salt" + salt_seed).digest()[:AES_SALT_BYTES[aes_bits]]
        payload = winzip_aes_encrypt(password, payload, aes_bits, salt)
        vendor_version = 1 if encryption == "ae1" else 2
        extra = struct.pack("<HHH2sBH", 0x9901, 7, vendor_version, b"AE", AES_STRENGTH[aes_bits],
                            real_method)
        header_method = 99
        version_needed = 51
        # The WinZip rules put no CRC into AE-2 entries: the authentication code protects them.
        if encryption == "ae2":
            crc_field = 0
    elif encryption == "zipcrypto":
        flags |= 1
        payload = traditional_encrypt(password, payload, crc >> 24, b"hdr" + salt_seed)
    elif encryption != "none":
        raise ValueError("unknown encryption " + encryption)
    crc_field ^= crc_xor
    usize = len(data) if declared_size is None else declared_size
    local = struct.pack("<IHHHHHIIIHH", 0x04034B50, version_needed, flags, header_method, DOS_TIME,
                        DOS_DATE, crc_field, len(payload), usize, len(name_b), len(extra))
    local += name_b + extra + payload
    central = dict(version_needed=version_needed, flags=flags, method=header_method, crc=crc_field,
                   csize=len(payload), usize=usize, name=name_b, extra=extra)
    return local, central


def zip_archive(entries, break_directory=False, break_local=False):
    """entries: list of (local bytes, central fields). Writes them, the central directory and
    its end record."""
    out = bytearray()
    records = bytearray()
    for local, c in entries:
        offset = len(out)
        out += local
        records += struct.pack("<IHHHHHHIIIHHHHHII", 0x02014B50, 0x031E, c["version_needed"],
                               c["flags"], c["method"], DOS_TIME, DOS_DATE, c["crc"], c["csize"],
                               c["usize"], len(c["name"]), len(c["extra"]), 0, 0, 0,
                               0o100644 << 16, offset)
        records += c["name"] + c["extra"]
    cd_offset = len(out)
    if break_directory:
        # The first central record's signature no longer reads as one.
        records[0:4] = b"XK\x01\x02"
    out += records
    out += struct.pack("<IHHHHIIH", 0x06054B50, 0, 0, len(entries), len(entries), len(records),
                       cd_offset, 0)
    if break_local:
        out[0:4] = b"PK\x03\x04"  # keeps the leading signature that callers test first
        # Break the version and name length of the local header: the data cannot be located.
        out[26:28] = struct.pack("<H", 0xFFF0)
    return bytes(out)


PATCH_FAULTS = ("crc", "directory", "two_entries", "wrong_name", "wrong_method",
                "larger_than_declared", "wrong_bundle_key", "wrong_password", "tampered_bundle",
                "bad_magic", "bad_version", "local_header", "html", "short_container")


def build_container(spec, values):
    """The bundle container of a patch or bundle description, with its content faults.
    Returns (container, plaintext)."""
    seed = spec.get("seed", "patch")
    plaintext = seeded_bytes(seed + "/plain", int(spec.get("content_size", 4096)))
    fault = spec.get("fault")
    key = bundle_key(values["bundle_key_tag"], values["bundle_secret"])
    if fault == "wrong_bundle_key":
        key = hashlib.sha256(b"another key" + key).digest()
    nonce = hashlib.sha256(b"nonce" + seed.encode()).digest()[:12]
    container = bundle_container(key, plaintext, nonce,
                                 version=2 if fault == "bad_version" else 1,
                                 magic=b"KAVX" if fault == "bad_magic" else b"KAVB")
    if fault == "tampered_bundle":
        b = bytearray(container)
        b[len(b) // 2 if len(b) > 33 else len(b) - 1] ^= 0x01
        container = bytes(b)
    if fault == "short_container":
        container = container[:17]
    if "container_hex" in spec:
        container = bytes.fromhex(spec["container_hex"])
    return container, plaintext


def build_patch(spec, values):
    """A patch package from its file description (see the README). Returns (bytes, plaintext)."""
    seed = spec.get("seed", "patch")
    fault = spec.get("fault")
    if fault is not None and fault not in PATCH_FAULTS:
        raise ValueError("unknown patch fault " + str(fault))
    container, plaintext = build_container(spec, values)
    if fault == "html":
        return (b"<!doctype html><html><head><title>Not found</title></head><body><h1>Sorry,"
                b" this page is not available</h1></body></html>\n"), plaintext
    password = values["bundle_secret"].encode("utf-8")
    if fault == "wrong_password":
        password = b"not-the-package-password"
    name = spec.get("name", "F.bundle" if fault == "wrong_name" else "f.bundle")
    declared = spec.get("declared_size")
    if fault == "larger_than_declared" and declared is None:
        declared = max(0, len(container) - int(spec.get("shortfall", 16)))
    method_code = spec.get("method_code")
    method = spec.get("method", "deflate")
    if fault == "wrong_method" and method_code is None:
        # Real bzip2 data, which a general zip reader decodes: only a check of the method
        # itself refuses it.
        method = "bzip2"
    entries = [_entry(name, container, password, spec.get("encryption", "ae2"), method,
                      int(spec.get("aes_bits", 256)), seed.encode(), method_code, declared,
                      1 if fault == "crc" else 0)]
    if fault == "two_entries":
        entries.append(_entry("readme.txt", b"a second entry\n", password, "none", "stored"))
    data = zip_archive(entries, break_directory=(fault == "directory"),
                       break_local=(fault == "local_header"))
    return data, plaintext


# ---------------------------------------------------------------------------------------------
# Full packages and their signatures
# ---------------------------------------------------------------------------------------------


def ed25519_key(seed_hex):
    return Ed25519PrivateKey.from_private_bytes(bytes.fromhex(seed_hex))


def ed25519_public_hex(seed_hex):
    pub = ed25519_key(seed_hex).public_key().public_bytes(serialization.Encoding.Raw,
                                                           serialization.PublicFormat.Raw)
    return pub.hex()


def full_message(tag, platform, version, sha256_hex):
    """The signed text: tag, "1", platform key, version and the file's lowercase SHA-256, each
    followed by a line feed but the last."""
    return (tag.encode("utf-8") + b"\n1\n" + platform.encode("utf-8") + b"\n" +
            version.encode("utf-8") + b"\n" + sha256_hex.lower().encode("ascii"))


SIGNATURE_FAULTS = ("wrong", "non_canonical_s", "other_key", "other_version", "other_platform",
                    "other_tag", "bad_hex", "short")


def full_signature(values, platform, version, sha256_hex, fault=None):
    if fault is not None and fault not in SIGNATURE_FAULTS:
        raise ValueError("unknown signature fault " + str(fault))
    seed = values["ed25519_seed"]
    tag = values["message_tag"]
    if fault == "other_key":
        seed = hashlib.sha256(b"other" + bytes.fromhex(seed)).hexdigest()
    if fault == "other_version":
        version = version + ".1"
    if fault == "other_platform":
        platform = "linux-x64"
    if fault == "other_tag":
        tag = "x" + tag[1:]
    if fault == "wrong":
        sha256_hex = hashlib.sha256(b"other bytes").hexdigest()
    sig = ed25519_key(seed).sign(full_message(tag, platform, version, sha256_hex))
    if fault == "non_canonical_s":
        # S + L satisfies the same equation but is not the canonical encoding.
        s = int.from_bytes(sig[32:], "little") + ED25519_L
        sig = sig[:32] + s.to_bytes(32, "little")
    text = sig.hex()
    if fault == "bad_hex":
        text = text[:-1] + "g"
    if fault == "short":
        text = text[:-2]
    return text

"""Makes the certificates of the fake update server: a test CA, a server certificate it issued
for 127.0.0.1, ::1 and localhost, one it issued for another host name, and a self-signed one
that no test trusts. Elliptic-curve keys keep the start fast."""

import datetime
import ipaddress
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec
from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID


def _name(cn):
    return x509.Name([x509.NameAttribute(NameOID.ORGANIZATION_NAME, "Quorbelin tests"),
                      x509.NameAttribute(NameOID.COMMON_NAME, cn)])


def _write(path, data):
    with open(path, "wb") as f:
        f.write(data)


def _key_pem(key):
    return key.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                             serialization.NoEncryption())


def _leaf(cn, dns, ips, issuer_name, issuer_key, now):
    key = ec.generate_private_key(ec.SECP256R1())
    san = [x509.DNSName(d) for d in dns] + [x509.IPAddress(ipaddress.ip_address(i)) for i in ips]
    cert = (x509.CertificateBuilder()
            .subject_name(_name(cn))
            .issuer_name(issuer_name or _name(cn))
            .public_key(key.public_key())
            .serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1))
            .not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.SubjectAlternativeName(san), critical=False)
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=True)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.SERVER_AUTH]), critical=False)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False))
    if issuer_key is not None:
        cert = cert.add_extension(
            x509.AuthorityKeyIdentifier.from_issuer_public_key(issuer_key.public_key()), critical=False)
    cert = cert.sign(issuer_key or key, hashes.SHA256())
    return key, cert


def make_tls_files(folder):
    """Writes ca.pem and three certificate/key pairs into folder; returns their paths."""
    os.makedirs(folder, exist_ok=True)
    now = datetime.datetime.now(datetime.timezone.utc)
    ca_key = ec.generate_private_key(ec.SECP256R1())
    ca_name = _name("Quorbelin test CA")
    ca = (x509.CertificateBuilder()
          .subject_name(ca_name).issuer_name(ca_name)
          .public_key(ca_key.public_key())
          .serial_number(x509.random_serial_number())
          .not_valid_before(now - datetime.timedelta(days=1))
          .not_valid_after(now + datetime.timedelta(days=30))
          .add_extension(x509.BasicConstraints(ca=True, path_length=0), critical=True)
          .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                       key_encipherment=False, data_encipherment=False,
                                       key_agreement=False, key_cert_sign=True, crl_sign=True,
                                       encipher_only=False, decipher_only=False), critical=True)
          .add_extension(x509.SubjectKeyIdentifier.from_public_key(ca_key.public_key()), critical=False)
          .sign(ca_key, hashes.SHA256()))
    paths = {"ca": os.path.join(folder, "ca.pem")}
    _write(paths["ca"], ca.public_bytes(serialization.Encoding.PEM))
    leaves = {
        "server": ("127.0.0.1", ["localhost"], ["127.0.0.1", "::1"], ca_name, ca_key),
        "wrong_host": ("wrong-host.invalid", ["wrong-host.invalid"], [], ca_name, ca_key),
        "untrusted": ("127.0.0.1", ["localhost"], ["127.0.0.1", "::1"], None, None),
    }
    for label, (cn, dns, ips, issuer_name, issuer_key) in leaves.items():
        key, cert = _leaf(cn, dns, ips, issuer_name, issuer_key, now)
        cert_path = os.path.join(folder, label + "-cert.pem")
        key_path = os.path.join(folder, label + "-key.pem")
        _write(cert_path, cert.public_bytes(serialization.Encoding.PEM))
        _write(key_path, _key_pem(key))
        os.chmod(key_path, 0o600)
        paths[label] = (cert_path, key_path)
    return paths

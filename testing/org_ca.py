"""The organisation's test CA: an ECDSA P-256 root that may sign certificates, written as
org-ca.key (0600) and org-ca.crt beside each other."""

import datetime
import os

from cryptography import x509
from cryptography.hazmat.primitives import hashes, serialization
from cryptography.hazmat.primitives.asymmetric import ec


def make_org_ca(d):
    """Writes the CA's key and certificate into folder d (a pathlib.Path); returns the
    certificate."""
    key = ec.generate_private_key(ec.SECP256R1())
    name = x509.Name([x509.NameAttribute(x509.NameOID.COMMON_NAME, "Org Test CA")])
    now = datetime.datetime.now(datetime.timezone.utc)
    td = datetime.timedelta
    cert = (x509.CertificateBuilder().subject_name(name).issuer_name(name)
            .public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - td(minutes=5)).not_valid_after(now + td(days=30))
            .add_extension(x509.BasicConstraints(ca=True, path_length=None), critical=True)
            .add_extension(x509.KeyUsage(digital_signature=True, content_commitment=False,
                                         key_encipherment=False, data_encipherment=False,
                                         key_agreement=False, key_cert_sign=True, crl_sign=True,
                                         encipher_only=False, decipher_only=False), critical=True)
            .add_extension(x509.SubjectKeyIdentifier.from_public_key(key.public_key()), critical=False)
            .sign(key, hashes.SHA256()))
    (d / "org-ca.key").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                    serialization.PrivateFormat.TraditionalOpenSSL,
                                                    serialization.NoEncryption()))
    os.chmod(d / "org-ca.key", 0o600)
    (d / "org-ca.crt").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    return cert

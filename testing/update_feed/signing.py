#!/usr/bin/python3
"""Update packages as a maker publishes them, made at test time: OpenPGP signing keys in a
temporary gpg home, the keyring the application checks signatures against, Debian packages
built with dpkg-deb, and their detached signatures.

    keys = SigningKeys(tmp / "gpg")
    maker = keys.generate("Corvane Test Signing")     # the fingerprint
    other = keys.generate("Someone Else")
    keys.export_keyring(tmp / "keyring.gpg", [maker, other])
    deb = build_deb(tmp / "pkg", "corvane", "2.0.0", pad_bytes=300_000)
    keys.sign(deb, maker)                              # writes deb + ".sig"
    keys.close()                                       # stops the gpg-agent it started
"""

import os
import pathlib
import shutil
import subprocess


class SigningKeys:
    def __init__(self, home):
        self.home = pathlib.Path(home)
        self.home.mkdir(parents=True, exist_ok=True)
        self.home.chmod(0o700)
        self.env = dict(os.environ, GNUPGHOME=str(self.home))

    def _gpg(self, *args, **kw):
        return subprocess.run(["gpg", "--batch", "--quiet", "--no-tty", "--pinentry-mode",
                               "loopback", "--passphrase", "", *args],
                              env=self.env, check=True, capture_output=True, **kw)

    def generate(self, name):
        """A new Ed25519 signing key without a passphrase; its fingerprint."""
        email = name.lower().replace(" ", ".") + "@keys.test"
        self._gpg("--quick-gen-key", f"{name} <{email}>", "ed25519", "sign", "never")
        out = self._gpg("--with-colons", "--fingerprint", email).stdout.decode()
        return next(l.split(":")[9] for l in out.splitlines() if l.startswith("fpr:"))

    def export_keyring(self, path, fingerprints):
        """The public keys as one binary keyring file, as gpgv --keyring reads it."""
        data = self._gpg("--export", *fingerprints).stdout
        pathlib.Path(path).write_bytes(data)
        return pathlib.Path(path)

    def sign(self, path, fingerprint, out=None):
        """A detached binary signature of path by the key; written to out (path + ".sig")."""
        out = pathlib.Path(out or f"{path}.sig")
        if out.exists():
            out.unlink()
        self._gpg("--local-user", fingerprint, "--detach-sign", "--output", str(out), str(path))
        return out

    def close(self):
        subprocess.run(["gpgconf", "--kill", "all"], env=self.env, capture_output=True)


def build_deb(directory, package, version, pad_bytes=0):
    """A Debian package named package at version, with a file of pad_bytes pseudo-random
    bytes in it (stored, not compressed, so the size is the package's); its path."""
    directory = pathlib.Path(directory)
    root = directory / f"{package}-{version}"
    shutil.rmtree(root, ignore_errors=True)
    (root / "DEBIAN").mkdir(parents=True)
    (root / "DEBIAN" / "control").write_text(
        f"Package: {package}\nVersion: {version}\nArchitecture: all\n"
        "Maintainer: Corvane Tests <tests@corvane.test>\nDescription: a package for tests\n")
    if pad_bytes:
        (root / "usr" / "share" / package).mkdir(parents=True)
        with open(root / "usr" / "share" / package / "pad", "wb") as f:
            chunk = os.urandom(min(pad_bytes, 1 << 20))
            left = pad_bytes
            while left > 0:
                f.write(chunk[:left])
                left -= len(chunk)
    out = directory / f"{package}_{version}.deb"
    subprocess.run(["dpkg-deb", "-Znone", "--root-owner-group", "--build", str(root), str(out)],
                   check=True, capture_output=True)
    shutil.rmtree(root)
    return out

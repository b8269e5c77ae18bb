#!/usr/bin/env python3
"""The package's optional Authenticode signature, with a certificate and a
password-protected key made here (openssl), given in the environment:

- both binaries carry a SHA-256 signature that osslsigncode verifies against
  that certificate, and apart from it they are the unsigned package's bytes;
- SHA256SUMS holds the signed ZIP's hash;
- the password reaches osslsigncode on no command line (a stand-in
  osslsigncode first on PATH records its arguments and calls the real one);
- a wrong password, or a certificate without its key, makes no package;
- without a certificate the binaries have no certificate table.

No time-stamp server is given, so none is contacted.

  signature_test.py --build DIR --source DIR --package NAME
"""

import argparse
import hashlib
import os
import shutil
import stat
import struct
import subprocess
import sys
import tempfile
import zipfile

BINARIES = ["DispResources.dll", "tapcal-run.exe", "tapcal.exe"]
PASSWORD = "horse-battery-7"
SECURITY_DIRECTORY = 4


def certificate_table(data):
    """The offset of a PE file's checksum field, and its certificate table
    (the security data directory's offset and size)."""
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    magic = struct.unpack_from("<H", data, optional)[0]
    directories = optional + (112 if magic == 0x20B else 96)
    return optional + 64, struct.unpack_from("<II", data, directories + 8 * SECURITY_DIRECTORY)


def pack(opts, out, env):
    return subprocess.run([sys.executable, os.path.join(opts.source, "cmake", "package.py"),
                           os.path.join(opts.build, "package-config.json"),
                           "--package-dir", os.path.join(out, "package"),
                           "--symbols-dir", os.path.join(out, "symbols")],
                          env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)


def unpacked(out, package):
    with zipfile.ZipFile(os.path.join(out, "package", package + ".zip")) as z:
        return {b: z.read("%s/%s" % (package, b)) for b in BINARIES}


def make_signer(scratch):
    cert = os.path.join(scratch, "signer.pem")
    key = os.path.join(scratch, "signer-key.pem")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "rsa:2048", "-days", "2",
                    "-subj", "/CN=tapcal package test", "-keyout", key, "-out", cert,
                    "-addext", "extendedKeyUsage=codeSigning",
                    "-addext", "keyUsage=digitalSignature",
                    "-passout", "env:TAPCAL_TEST_PASSWORD"],
                   env=dict(os.environ, TAPCAL_TEST_PASSWORD=PASSWORD), check=True,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return cert, key


def recording_osslsigncode(scratch):
    """An osslsigncode first on PATH that appends its arguments, one per
    line, to a file, then runs the real one."""
    real = shutil.which("osslsigncode")
    folder = os.path.join(scratch, "tools")
    os.makedirs(folder)
    record = os.path.join(scratch, "osslsigncode-arguments.txt")
    wrapper = os.path.join(folder, "osslsigncode")
    with open(wrapper, "w") as f:
        f.write('#!/bin/sh\nprintf "%%s\\n" "$@" >> "%s"\nexec "%s" "$@"\n' % (record, real))
    os.chmod(wrapper, os.stat(wrapper).st_mode | stat.S_IXUSR)
    return folder, record


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--source", required=True)
    parser.add_argument("--package", required=True)
    opts = parser.parse_args()

    failures = []
    scratch = tempfile.mkdtemp(prefix="tapcal-signature.")
    base = {k: v for k, v in os.environ.items() if not k.startswith("TAPCAL_SIGN_")}
    cert, key = make_signer(scratch)
    tools, record = recording_osslsigncode(scratch)
    signing = dict(base, PATH=tools + os.pathsep + base["PATH"], TAPCAL_SIGN_CERT=cert,
                   TAPCAL_SIGN_KEY=key, TAPCAL_SIGN_PASSWORD=PASSWORD)

    r = pack(opts, os.path.join(scratch, "unsigned"), base)
    if r.returncode != 0:
        failures.append("unsigned packaging failed:\n" + r.stdout)
    s = pack(opts, os.path.join(scratch, "signed"), signing)
    if s.returncode != 0:
        failures.append("signed packaging failed:\n" + s.stdout)
    if failures:
        return report(failures, scratch, opts)

    plain = unpacked(os.path.join(scratch, "unsigned"), opts.package)
    signed = unpacked(os.path.join(scratch, "signed"), opts.package)
    for name in BINARIES:
        _, table = certificate_table(plain[name])
        if table != (0, 0):
            failures.append("unsigned %s has a certificate table %r" % (name, table))
        path = os.path.join(scratch, name)
        with open(path, "wb") as f:
            f.write(signed[name])
        v = subprocess.run(["osslsigncode", "verify", "-CAfile", cert, "-in", path],
                           stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        if v.returncode != 0 or "Signature verification: ok" not in v.stdout:
            failures.append("%s: osslsigncode verify fails:\n%s" % (name, v.stdout[-1500:]))
        if "Message digest algorithm  : SHA256" not in v.stdout:
            failures.append("%s is not signed with SHA-256:\n%s" % (name, v.stdout[-1500:]))
        # Without its signature, the signed file is the unsigned one but for
        # the checksum and the padding that the signature was aligned by.
        bare = path + ".bare"
        subprocess.run(["osslsigncode", "remove-signature", "-in", path, "-out", bare], check=True,
                       stdout=subprocess.DEVNULL)
        data = bytearray(open(bare, "rb").read())
        checksum, _ = certificate_table(plain[name])
        data[checksum:checksum + 4] = plain[name][checksum:checksum + 4]
        if bytes(data).rstrip(b"\0") != plain[name].rstrip(b"\0"):
            failures.append("%s without its signature is not the unsigned package's" % name)

    sums = os.path.join(scratch, "signed", "package")
    with open(os.path.join(sums, opts.package + ".zip"), "rb") as f:
        zip_hash = hashlib.sha256(f.read()).hexdigest()
    if open(os.path.join(sums, "SHA256SUMS")).read() != "%s  %s.zip\n" % (zip_hash, opts.package):
        failures.append("SHA256SUMS does not hold the signed ZIP's hash")
    arguments = open(record).read() if os.path.exists(record) else ""
    if not arguments:
        failures.append("osslsigncode was not run")
    if PASSWORD in arguments or PASSWORD in s.stdout:
        failures.append("the key's password is on osslsigncode's command line or in the output")

    for label, env in (("a wrong password", dict(signing, TAPCAL_SIGN_PASSWORD="wrong")),
                       ("a certificate without its key",
                        {k: v for k, v in signing.items() if k != "TAPCAL_SIGN_KEY"})):
        out = os.path.join(scratch, "refused")
        r = pack(opts, out, env)
        made = os.path.exists(os.path.join(out, "package", opts.package + ".zip"))
        if r.returncode == 0 or made:
            failures.append("with %s packaging ends with %d and %s a ZIP"
                            % (label, r.returncode, "makes" if made else "makes no"))
        shutil.rmtree(out, ignore_errors=True)
    return report(failures, scratch, opts)


def report(failures, scratch, opts):
    if failures:
        print("FAILED package signature %s (kept in %s):" % (opts.package, scratch))
        for f in failures:
            print("  - " + f)
        return 1
    shutil.rmtree(scratch, ignore_errors=True)
    print("passed package signature %s" % opts.package)
    return 0


if __name__ == "__main__":
    sys.exit(main())

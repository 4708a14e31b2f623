"""Test certificates made on the fly with the openssl command.

make_pki(directory, names) writes ca.pem (a fresh test CA), cert.pem and
key.pem (a server certificate for `names`, DNS names only: Wine does not
accept IP-address names) and returns their paths. With expired=True the
server certificate's validity ended long ago (the CA's has not).
"""

import os
import subprocess


def _run(*args):
    subprocess.run(["openssl", *args], check=True, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _sign_expired(directory, ca, ca_key, csr, cert, ext):
    # `openssl x509 -req` only counts days from now; `openssl ca` takes dates.
    config = os.path.join(directory, "ca.cnf")
    with open(os.path.join(directory, "index.txt"), "w"):
        pass
    with open(os.path.join(directory, "serial"), "w") as f:
        f.write("1000\n")
    with open(config, "w") as f:
        f.write("[ca]\ndefault_ca = test\n[test]\n")
        f.write("database = " + os.path.join(directory, "index.txt") + "\n")
        f.write("new_certs_dir = " + directory + "\n")
        f.write("serial = " + os.path.join(directory, "serial") + "\n")
        f.write("default_md = sha256\npolicy = anything\n[anything]\ncommonName = supplied\n")
    _run("ca", "-batch", "-config", config, "-cert", ca, "-keyfile", ca_key, "-in", csr, "-out", cert,
         "-startdate", "20200101000000Z", "-enddate", "20200102000000Z", "-extfile", ext, "-notext")


def make_pki(directory, names=("localhost",), expired=False):
    os.makedirs(directory, exist_ok=True)
    ca_key = os.path.join(directory, "ca.key")
    ca = os.path.join(directory, "ca.pem")
    key = os.path.join(directory, "key.pem")
    csr = os.path.join(directory, "server.csr")
    cert = os.path.join(directory, "cert.pem")
    ext = os.path.join(directory, "server.ext")
    _run("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", ca_key, "-out", ca,
         "-days", "2", "-subj", "/CN=Kestrune Test CA",
         "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    _run("req", "-newkey", "rsa:2048", "-nodes", "-keyout", key, "-out", csr, "-subj", "/CN=" + names[0])
    with open(ext, "w") as f:
        f.write("basicConstraints=CA:FALSE\n")
        f.write("keyUsage=critical,digitalSignature,keyEncipherment\n")
        f.write("extendedKeyUsage=serverAuth\n")
        f.write("subjectAltName=" + ",".join("DNS:" + n for n in names) + "\n")
    if expired:
        _sign_expired(directory, ca, ca_key, csr, cert, ext)
    else:
        _run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
             "-out", cert, "-days", "2", "-extfile", ext)
    return {"ca": ca, "cert": cert, "key": key}

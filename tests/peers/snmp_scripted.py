"""A scripted SNMP agent on loopback UDP, for answers a real agent does not give.

The community of each request picks the script:
  values   answer every OID from VALUES (noSuchObject when absent); also any
           community not named here
  positions  answer binding i with the text "value i"
  id0      the same answer, with request id 0
  stray    first two answers with foreign request ids and wrong values, then the real one
  fewer    only the first binding
  more     every binding and one more
  second   ignore the first request; answer the second with the first one's id
  garbage  a datagram that is no SNMP message
  silent   no answer
Every request received is appended to requests.jsonl beside the ready file.

Ready info: {"port": PORT, "log": PATH}.
"""

import json
import os
import socket

import peerlib
import snmp_ber as ber

ENTERPRISE = ".1.3.6.1.4.1.99999.1."

VALUES = {
    ENTERPRISE + "1": ber.opaque_float(0.1),
    ENTERPRISE + "2": ber.opaque_double(1e-05),
    ENTERPRISE + "3": ber.opaque_double(1234567.0),
    ENTERPRISE + "4": ber.enc_uint(18446744073709551615, 0x46),
    ENTERPRISE + "5": ber.enc_uint(4294967295, 0x47),
    ENTERPRISE + "6": ber.tlv(0x40, bytes([192, 0, 2, 1])),
    ENTERPRISE + "7": ber.tlv(0x40, bytes.fromhex("20010db8000000000000000000000001")),
    ENTERPRISE + "8": ber.tlv(0x40, b""),
    ENTERPRISE + "9": ber.enc_oid(".1.3.6.1.4.1.8072.3.2.10"),
    ENTERPRISE + "10": ber.enc_int(-42),
    ENTERPRISE + "11": ber.tlv(0x04, b"first"),
    ENTERPRISE + "12": ber.tlv(0x04, b"second"),
    ENTERPRISE + "13": ber.tlv(0x44, bytes([1, 2, 3])),
    ENTERPRISE + "14": ber.tlv(0x82, b""),
}
WRONG = ber.tlv(0x04, b"stray")


def add_arguments(parser):
    parser.add_argument("--ipv6", action="store_true")
    parser.add_argument("--port", type=int, default=0)


def answer_for(request, request_id=None, value_of=None):
    bindings = [(oid, (value_of or (lambda o: VALUES.get(o, b"\x80\x00")))(oid))
                for oid, _, _ in request["bindings"]]
    rid = request["requestId"] if request_id is None else request_id
    return bindings, rid


def reply(request, request_id=None, bindings=None, value_of=None):
    default_bindings, rid = answer_for(request, request_id, value_of)
    return ber.message(1, request["community"], 0xA2, rid,
                       default_bindings if bindings is None else bindings)


def main():
    args = peerlib.parse_args(add_arguments)
    family, host = (socket.AF_INET6, "::1") if args.ipv6 else (socket.AF_INET, "127.0.0.1")
    server = socket.socket(family, socket.SOCK_DGRAM)
    server.bind((host, args.port))
    log_path = os.path.join(os.path.dirname(args.ready_file), "requests.jsonl")
    open(log_path, "w").close()
    peerlib.watch(args)
    peerlib.ready(args, port=server.getsockname()[1], log=log_path)
    held = {}  # requests the "second" script has not answered, by peer address

    while True:
        data, peer = server.recvfrom(65536)
        try:
            request = ber.parse_message(data)
        except (ValueError, IndexError):
            request = None
        with open(log_path, "a") as log:
            entry = {"bytes": data.hex()}
            if request:
                entry.update({k: v for k, v in request.items() if k not in ("community", "bindings")})
                entry["community"] = request["community"].decode("latin-1")
                entry["oids"] = [oid for oid, _, _ in request["bindings"]]
                entry["nullValues"] = all(tag == 0x05 and not value for _, tag, value in request["bindings"])
            log.write(json.dumps(entry) + "\n")
        if not request:
            continue
        script = request["community"].decode("latin-1")
        rid = request["requestId"]
        out = []
        if script == "id0":
            out = [reply(request, request_id=0)]
        elif script == "stray":
            wrong = lambda oid: WRONG
            out = [reply(request, request_id=(rid + 1000) & 0x7FFFFFFF, value_of=wrong),
                   reply(request, request_id=(rid + 1) & 0x7FFFFFFF, value_of=wrong),
                   reply(request)]
        elif script == "fewer":
            bindings, _ = answer_for(request)
            out = [reply(request, bindings=bindings[:1])]
        elif script == "more":
            bindings, _ = answer_for(request)
            out = [reply(request, bindings=bindings + [(ENTERPRISE + "11", VALUES[ENTERPRISE + "11"])])]
        elif script == "second":
            if peer in held:
                out = [reply(request, request_id=held.pop(peer)["requestId"])]
            else:
                held[peer] = request
        elif script == "positions":
            out = [reply(request, bindings=[(oid, ber.tlv(0x04, b"value %d" % i))
                                            for i, (oid, _, _) in enumerate(request["bindings"])])]
        elif script == "garbage":
            out = [b"\x30\x05\x02\x01\x01\x04\x09"]
        elif script != "silent":
            out = [reply(request)]
        for datagram in out:
            server.sendto(datagram, peer)


if __name__ == "__main__":
    main()

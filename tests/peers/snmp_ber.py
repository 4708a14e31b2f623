"""Just enough BER for the SNMP test peers: build GetRequests and Responses,
take requests apart."""

import struct


def enc_len(n):
    if n < 0x80:
        return bytes([n])
    out = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([0x80 | len(out)]) + out


def tlv(tag, content):
    return bytes([tag]) + enc_len(len(content)) + content


def enc_int(value, tag=0x02):
    length = 1
    while not -(1 << (8 * length - 1)) <= value < (1 << (8 * length - 1)):
        length += 1
    return tlv(tag, value.to_bytes(length, "big", signed=True))


def enc_uint(value, tag):
    """Unsigned application types, with the leading zero byte when the top bit is set."""
    return tlv(tag, value.to_bytes(value.bit_length() // 8 + 1, "big"))


def enc_oid_content(text):
    arcs = [int(part) for part in text.strip(".").split(".")]
    out = bytearray()
    for value in [arcs[0] * 40 + arcs[1]] + arcs[2:]:
        groups = [value & 0x7F]
        value >>= 7
        while value:
            groups.append(0x80 | (value & 0x7F))
            value >>= 7
        out += bytes(reversed(groups))
    return bytes(out)


def enc_oid(text):
    return tlv(0x06, enc_oid_content(text))


def opaque_float(value):
    return tlv(0x44, b"\x9f\x78\x04" + struct.pack(">f", value))


def opaque_double(value):
    return tlv(0x44, b"\x9f\x79\x08" + struct.pack(">d", value))


def dec_tlv(data, pos):
    tag = data[pos]
    pos += 1
    first = data[pos]
    pos += 1
    if first < 0x80:
        length = first
    else:
        count = first & 0x7F
        length = int.from_bytes(data[pos:pos + count], "big")
        pos += count
    if pos + length > len(data):
        raise ValueError("truncated")
    return tag, data[pos:pos + length], pos + length


def dec_items(data):
    items, pos = [], 0
    while pos < len(data):
        tag, content, pos = dec_tlv(data, pos)
        items.append((tag, content))
    return items


def dec_int(content):
    return int.from_bytes(content, "big", signed=True)


def dec_oid(content):
    arcs, value = [], 0
    for byte in content:
        value = (value << 7) | (byte & 0x7F)
        if not byte & 0x80:
            arcs.append(value)
            value = 0
    first = min(arcs[0] // 40, 2)
    return "." + ".".join(str(a) for a in [first, arcs[0] - 40 * first] + arcs[1:])


def message(version, community, pdu_tag, request_id, bindings, error_status=0, error_index=0):
    """bindings: (oid text, encoded value TLV) pairs."""
    varbinds = b"".join(tlv(0x30, enc_oid(oid) + value) for oid, value in bindings)
    pdu = enc_int(request_id) + enc_int(error_status) + enc_int(error_index) + tlv(0x30, varbinds)
    return tlv(0x30, enc_int(version) + tlv(0x04, community) + tlv(pdu_tag, pdu))


def get_request(community, request_id, oids):
    return message(1, community, 0xA0, request_id, [(oid, b"\x05\x00") for oid in oids])


def parse_message(data):
    tag, content, _ = dec_tlv(data, 0)
    if tag != 0x30:
        raise ValueError("not a sequence")
    (_, version), (_, community), (pdu_tag, pdu) = dec_items(content)[:3]
    (_, request_id), (_, status), (_, index), (_, varbinds) = dec_items(pdu)[:4]
    bindings = []
    for _, varbind in dec_items(varbinds):
        (_, name), (value_tag, value) = dec_items(varbind)[:2]
        bindings.append((dec_oid(name), value_tag, value))
    return {
        "version": dec_int(version),
        "community": community,
        "pduTag": pdu_tag,
        "requestId": dec_int(request_id),
        "errorStatus": dec_int(status),
        "errorIndex": dec_int(index),
        "bindings": bindings,
    }

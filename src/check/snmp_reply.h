#pragma once

// What a datagram that arrives on a GET's socket means for that GET: its
// answer, a reply to some other request (skipped), or bytes that are no
// response at all (remembered as the attempt's failure).

#include <cstdint>
#include <span>
#include <string>

#include "check/snmp_ber.h"

namespace kestrune::check {

struct SnmpReply {
    enum class Kind { Answer, Undecodable, OtherRequest };
    Kind kind = Kind::Undecodable;
    SnmpResponse response; // the decoded response, for Answer and OtherRequest
    std::string failure;   // why the bytes were refused, for Undecodable
};

// `sentIds` are the request ids of the attempts sent so far: a response to
// any of them answers the GET, and so does one with id 0, which some agents
// send whatever the request carried.
SnmpReply matchReply(std::span<const std::uint8_t> datagram, std::span<const std::int64_t> sentIds);

} // namespace kestrune::check

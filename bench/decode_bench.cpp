// Decoding time of an assignments frame: N assignments of every check kind,
// each with a config of the size the backend sends, built once and decoded
// several times. Prints the best and the median of the rounds.
//
//   kestrune_decode_bench [ASSIGNMENTS] [ROUNDS]

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "protocol/codec.h"

namespace {

// Builds one assignments frame as text and times repeated decodes of that same string. main calls
// assignmentsFrame once, then reads the steady clock right before and right after decodeMessage in
// each round, so neither building the frame nor checking the result is timed. The sorted round
// times give the printed best and median.
std::string assignmentsFrame(std::size_t count) {
    std::string frame = R"({"type":"assignments","requestId":"req-0001","assignments":[)";
    static const char* const kConfigs[] = {
        R"({"url":"https://intranet.example.test/health?probe=1","method":"GET","expectStatus":200,"timeoutMs":5000,"headers":{"Accept":"application/json","X-Probe":"kestrune"}})",
        R"({"host":"10.20.30.40","port":443,"timeoutMs":3000})",
        R"({"host":"192.168.1.1","count":4,"timeoutMs":1000,"payloadSize":56})",
        R"({"hosts":["10.0.0.1","10.0.0.2","10.0.0.3","10.0.0.4"],"count":3,"timeoutMs":800})",
        R"({"host":"10.1.2.3","community":"publïc","oids":["1.3.6.1.2.1.1.3.0","1.3.6.1.2.1.2.2.1.10.1"],"timeoutMs":2000,"retries":1})",
    };
    static const char* const kTypes[] = {"http", "tcp", "icmp", "icmp_group", "snmp"};
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) {
            frame += ',';
        }
        const std::string n = std::to_string(i);
        // Type and config are both picked by i % 5, so the two arrays must keep the same order and
        // length. For i = 301 the interval is 30 + 1 = 31 s and the type is tcp, with the host and
        // port config.
        frame += R"({"assignmentId":"a-)" + n + R"(-4f1c9e2b","targetId":"t-)" + n + R"(","intervalSec":)" +
                 std::to_string(30 + i % 300) + R"(,"targetType":")" + kTypes[i % 5] + R"(","config":)" +
                 kConfigs[i % 5] + "}";
    }
    frame += "]}";
    return frame;
}

} // namespace

int main(int argc, char** argv) {
    const std::size_t count = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 5000;
    const int rounds = argc > 2 ? std::atoi(argv[2]) : 20;
    const std::string frame = assignmentsFrame(count);
    std::vector<double> ms;
    for (int r = 0; r < rounds; ++r) {
        const auto start = std::chrono::steady_clock::now();
        const auto decoded = kestrune::protocol::decodeMessage(frame);
        const auto end = std::chrono::steady_clock::now();
        // A failed or short decode ends the run with status 1, so no time is printed for a frame
        // that was not decoded in full.
        if (!decoded || decoded->Assignments->size() != count) {
            std::fprintf(stderr, "frame did not decode: %s\n", decoded.reason().c_str());
            return 1;
        }
        ms.push_back(std::chrono::duration<double, std::milli>(end - start).count());
    }
    std::sort(ms.begin(), ms.end());
    // With 20 rounds the median is element 10 of the sorted times, the upper of the two middle
    // ones.
    std::printf("assignments=%zu frame_bytes=%zu rounds=%d best_ms=%.3f median_ms=%.3f\n", count, frame.size(), rounds,
                ms.front(), ms[ms.size() / 2]);
    return 0;
}

#include "testing/peer.h"

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "testing/paths.h"
#include "testing/peer_process.h"

namespace kestrune::testing {

std::unique_ptr<Peer> Peer::startPython(const std::string& script, std::vector<std::string> args,
                                        std::chrono::seconds readyWithin) {
    std::unique_ptr<Peer> peer(new Peer());
    peer->dir_ = makeTempDir();
    const std::string readyFile = peer->dir_ + "/ready.json";
    std::vector<std::string> argv{"/usr/bin/python3", unixSourcePath("tests/peers/" + script),
                                  "--ready-file",     readyFile,
                                  "--stop-file",      peer->dir_ + "/stop"};
    argv.insert(argv.end(), args.begin(), args.end());
    peer->process_ = Peer::Process::spawn(argv);
    if (!peer->process_) {
        ADD_FAILURE() << "cannot start peer " << script;
        return nullptr;
    }
    const auto deadline = std::chrono::steady_clock::now() + readyWithin;
    while (std::chrono::steady_clock::now() < deadline) {
        std::string text = readFile(hostPath(readyFile));
        if (!text.empty()) {
            auto parsed = nlohmann::json::parse(text, nullptr, false);
            if (!parsed.is_discarded()) {
                peer->info_ = std::move(parsed);
                return peer;
            }
        }
        if (!peer->process_->alive()) {
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ADD_FAILURE() << "peer " << script << " did not become ready";
    return nullptr;
}

void Peer::stop() {
    if (stopped_) {
        return;
    }
    stopped_ = true;
    // Written before terminate(), which on Windows only waits for the peer to notice this file.
    std::ofstream(hostPath(dir_ + "/stop")).put('\n');
    if (process_) {
        process_->terminate();
    }
}

Peer::~Peer() { stop(); }

} // namespace kestrune::testing

// Asio carries the sockets and timers: epoll on Linux, an I/O completion
// port on Windows (ConnectEx, overlapped receives). This file holds the core:
// the context and the threads that run it; each operation has its own file
// (tcp_dial.cpp, udp_channel.cpp, echo_socket.cpp, icmp_echo_windows.cpp).
// The internal header comes first: it includes <utility> before Asio, which
// MinGW needs.
#include "engine/internal/context.h"

#include <boost/asio/post.hpp>

#include <algorithm>
#include <thread>

#include "base/log.h"
#include "engine/executor.h"
#include "engine/timer_queue.h"
#include "net/sockets.h"
#include "os/thread_name.h"

namespace kestrune::engine {
namespace {

// One thread: the work per check is microseconds, and a second thread only
// adds the handing over of work and the contention on the reactor's and the
// allocator's locks.
constexpr unsigned kDefaultThreads = 1;

} // namespace

EngineContext::EngineContext(const EngineOptions& options)
    : threadCount(options.threads > 0 ? options.threads : kDefaultThreads), io(static_cast<int>(threadCount)),
      work(asio::make_work_guard(io)), lookups(options.lookupThreads) {}

EngineContext& contextOf(Engine& engine) { return *engine.context_; }

boost::asio::any_io_executor executorOf(Engine& engine) { return contextOf(engine).io.get_executor(); }

std::shared_ptr<TimerQueue> timerQueueOf(Engine& engine) { return engine.timers_; }

Engine::Engine(EngineOptions options)
    : context_(std::make_unique<EngineContext>(options)),
      timers_(std::make_shared<TimerQueue>(
          context_->io, std::chrono::duration_cast<Clock::duration>(options.timerSlack), context_->threadCount > 1)) {
    net::startSockets();
    for (unsigned i = 0; i < context_->threadCount; ++i) {
        try {
            context_->threads.emplace_back([context = context_.get()] {
                os::nameThisThread("engine");
                for (;;) {
                    try {
                        context->io.run();
                        return;
                    } catch (const std::exception& error) {
                        base::logLine(std::string("engine: ") + error.what());
                    } catch (...) {
                        base::logLine("engine: unknown failure");
                    }
                }
            });
        } catch (const std::system_error& error) {
            base::logLine(std::string("engine: cannot start a thread: ") + error.what());
            if (!context_->threads.empty()) {
                break;
            }
            throw; // no thread at all: the engine cannot work
        }
    }
}

Engine::~Engine() {
    context_->gate->close();
    context_->lookups.close();
    context_->work.reset();
    context_->io.stop();
    for (auto& thread : context_->threads) {
        thread.join();
    }
    timers_->close();
    // Operations still queued go with the context, which closes their
    // sockets and calls none of their completions.
}

void Engine::post(std::function<void()> work) {
    asio::post(context_->io, [work = std::move(work)] {
        try {
            work();
        } catch (const std::exception& error) {
            base::logLine(std::string("engine: posted work failed: ") + error.what());
        }
    });
}

unsigned Engine::threadCount() const { return static_cast<unsigned>(context_->threads.size()); }

} // namespace kestrune::engine

#pragma once

// The engine's executor, for parts that run their own Asio operations on the
// engine's threads (the session's connection) instead of on threads of their
// own. Wrap it in a strand: the engine runs handlers on several threads.

#include <boost/asio/any_io_executor.hpp>

#include "engine/engine.h"

namespace kestrune::engine {

boost::asio::any_io_executor executorOf(Engine& engine);

} // namespace kestrune::engine

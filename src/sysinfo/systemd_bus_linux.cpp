#include "sysinfo/systemd_bus_linux.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>
#include <cstring>
#include <memory>

#include <systemd/sd-bus.h>

#include "os/env.h"

namespace kestrune::sysinfo {
namespace {

// libsystemd, loaded on first use rather than linked: the agent also runs
// where it is missing (minimal containers), and most reports never get to
// it because there is no system bus. The header is used for types only.
// Only functions of the oldest libsystemd still in service (RHEL 8's 239)
// are used, so the time limit goes with each call.
struct SdBusLibrary {
    // decltype does not evaluate its operand, so these declarations borrow the header's exact
    // signatures without creating a link dependency.
    decltype(&sd_bus_new) busNew = nullptr;
    decltype(&sd_bus_set_address) setAddress = nullptr;
    decltype(&sd_bus_set_bus_client) setBusClient = nullptr;
    decltype(&sd_bus_start) start = nullptr;
    decltype(&sd_bus_flush_close_unref) flushCloseUnref = nullptr;
    decltype(&sd_bus_message_new_method_call) newMethodCall = nullptr;
    decltype(&sd_bus_call) call = nullptr;
    decltype(&sd_bus_message_enter_container) enterContainer = nullptr;
    decltype(&sd_bus_message_exit_container) exitContainer = nullptr;
    decltype(&sd_bus_message_read) read = nullptr;
    decltype(&sd_bus_message_unref) messageUnref = nullptr;
    decltype(&sd_bus_error_free) errorFree = nullptr;
};

constexpr const char* kLibrary = "libsystemd.so.0";
constexpr const char* kDefaultSystemBus = "/run/dbus/system_bus_socket";

// Looks up one symbol and stores it with the type of the table's member. The name and the member
// must belong together: the cast would accept a mismatch without complaint.
template <class Function>
bool resolve(void* library, const char* name, Function& out, std::string& error) {
    ::dlerror();
    void* symbol = ::dlsym(library, name);
    if (symbol == nullptr) {
        const char* reason = ::dlerror();
        // dlerror is null when the lookup succeeded but the symbol's value is null; the symbol's
        // name then serves as the error.
        error = reason != nullptr ? reason : name;
        return false;
    }
    out = reinterpret_cast<Function>(symbol);
    return true;
}

base::Result<SdBusLibrary> loadLibrary() {
    const std::string context = std::string("cannot load ") + kLibrary + ": ";
    // RTLD_NOW reports unresolved function references here as a load error instead of at a later
    // call. RTLD_LOCAL keeps the library's symbols out of other libraries' lookups.
    void* library = ::dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) {
        const char* reason = ::dlerror();
        return base::Error{context + (reason != nullptr ? reason : "unknown reason")};
    }
    SdBusLibrary table;
    std::string error;
    // The chain stops at the first missing symbol, so error names that one. A partly filled table
    // is not handed out, which lets callers use its members without null checks.
    const bool complete = resolve(library, "sd_bus_new", table.busNew, error) &&
                          resolve(library, "sd_bus_set_address", table.setAddress, error) &&
                          resolve(library, "sd_bus_set_bus_client", table.setBusClient, error) &&
                          resolve(library, "sd_bus_start", table.start, error) &&
                          resolve(library, "sd_bus_flush_close_unref", table.flushCloseUnref, error) &&
                          resolve(library, "sd_bus_message_new_method_call", table.newMethodCall, error) &&
                          resolve(library, "sd_bus_call", table.call, error) &&
                          resolve(library, "sd_bus_message_enter_container", table.enterContainer, error) &&
                          resolve(library, "sd_bus_message_exit_container", table.exitContainer, error) &&
                          resolve(library, "sd_bus_message_read", table.read, error) &&
                          resolve(library, "sd_bus_message_unref", table.messageUnref, error) &&
                          resolve(library, "sd_bus_error_free", table.errorFree, error);
    if (!complete) {
        ::dlclose(library);
        return base::Error{context + error};
    }
    // The library stays open on success, because the table's pointers lead into its code.
    return table;
}

base::Result<const SdBusLibrary*> sdBus() {
    // Initialised once, even with concurrent first callers. A failure is remembered too: a library
    // installed later is not noticed until the process restarts.
    static const base::Result<SdBusLibrary> loaded = loadLibrary();
    if (!loaded) {
        return base::Error{loaded.error()};
    }
    return &loaded.value();
}

// sd-bus returns errors as negative errno values, so -13 is negated to 13 before strerror looks it
// up.
std::string systemError(const char* what, int negativeErrno) {
    return std::string(what) + ": " + std::strerror(-negativeErrno);
}

// Building a std::string from a null pointer is undefined, so null becomes an empty text here.
std::string text(const char* value) { return value != nullptr ? value : ""; }

class Connection {
public:
    explicit Connection(const SdBusLibrary& lib) : lib_(lib) {}
    ~Connection() {
        // Still null when open was not called or could not create the bus. A bus whose set-up or
        // start failed is released here too, which is why open returns early without clean-up.
        if (bus_ != nullptr) {
            lib_.flushCloseUnref(bus_);
        }
    }
    Connection(const Connection&) = delete;
    Connection& operator=(const Connection&) = delete;

    base::Status open(const std::string& address) {
        int r = lib_.busNew(&bus_);
        if (r < 0) {
            return base::Error{systemError("sd_bus_new", r)};
        }
        // Both settings have to be made before the start. The second declares the peer a message
        // bus, so that sd-bus introduces itself with Hello; r keeps the code of whichever call
        // failed.
        if ((r = lib_.setAddress(bus_, address.c_str())) < 0 || (r = lib_.setBusClient(bus_, 1)) < 0) {
            return base::Error{systemError("sd-bus set-up", r)};
        }
        if ((r = lib_.start(bus_)) < 0) {
            return base::Error{systemError(("connect to " + address).c_str(), r)};
        }
        return {};
    }

    // Calls a method of the manager without arguments; the reply is owned
    // by the caller.
    base::Result<sd_bus_message*> callManager(const char* method, std::chrono::milliseconds timeout) {
        sd_bus_message* call = nullptr;
        int r = lib_.newMethodCall(bus_, &call, "org.freedesktop.systemd1", "/org/freedesktop/systemd1",
                                   "org.freedesktop.systemd1.Manager", method);
        if (r < 0) {
            return base::Error{systemError(method, r)};
        }
        // Zeroed, as SD_BUS_ERROR_NULL would make it (a C compound literal).
        sd_bus_error error{};
        sd_bus_message* reply = nullptr;
        r = lib_.call(bus_, call, static_cast<std::uint64_t>(timeout.count()) * 1000, &error, &reply);
        lib_.messageUnref(call);
        if (r < 0) {
            std::string message =
                std::string(method) + ": " + (error.message != nullptr ? error.message : std::strerror(-r));
            lib_.errorFree(&error);
            return base::Error{message};
        }
        lib_.errorFree(&error);
        return reply;
    }

private:
    // Held by reference, so the table must outlive the connection; the static one in sdBus does.
    const SdBusLibrary& lib_;
    sd_bus* bus_ = nullptr;
};

// Carries the table along because the release function is known only at run time. The unique_ptr
// does not call it for a null message.
struct ReplyDeleter {
    const SdBusLibrary* lib;
    void operator()(sd_bus_message* m) const { lib->messageUnref(m); }
};
using Reply = std::unique_ptr<sd_bus_message, ReplyDeleter>;

// Appends one BusUnit per array element. If a later element fails to decode, those already
// appended remain, and the caller has to drop them.
base::Status readUnits(const SdBusLibrary& lib, sd_bus_message* reply, std::vector<BusUnit>& units) {
    int r = lib.enterContainer(reply, 'a', "(ssssssouso)");
    if (r < 0) {
        return base::Error{systemError("ListUnits reply", r)};
    }
    for (;;) {
        const char* name = nullptr;
        const char* description = nullptr;
        const char* load = nullptr;
        const char* active = nullptr;
        const char* sub = nullptr;
        const char* following = nullptr;
        const char* path = nullptr;
        std::uint32_t jobId = 0;
        const char* jobType = nullptr;
        const char* jobPath = nullptr;
        // The output pointers must match the signature in order and type: six strings, an object
        // path, a 32-bit number, a string and a path. The texts belong to the reply, so they are
        // copied below while it is still held.
        r = lib.read(reply, "(ssssssouso)", &name, &description, &load, &active, &sub, &following, &path, &jobId,
                     &jobType, &jobPath);
        if (r < 0) {
            return base::Error{systemError("ListUnits reply", r)};
        }
        // Zero marks the end of the array, distinct from the negative error above.
        if (r == 0) {
            break;
        }
        // Filled by position, so this order is tied to the order of BusUnit's fields.
        units.push_back({text(name), text(description), text(load), text(active), text(sub)});
    }
    lib.exitContainer(reply);
    return {};
}

base::Status readUnitFiles(const SdBusLibrary& lib, sd_bus_message* reply, std::map<std::string, std::string>& states) {
    int r = lib.enterContainer(reply, 'a', "(ss)");
    if (r < 0) {
        return base::Error{systemError("ListUnitFiles reply", r)};
    }
    for (;;) {
        const char* path = nullptr;
        const char* state = nullptr;
        r = lib.read(reply, "(ss)", &path, &state);
        if (r < 0) {
            return base::Error{systemError("ListUnitFiles reply", r)};
        }
        if (r == 0) {
            break;
        }
        std::string file = text(path);
        const std::size_t slash = file.rfind('/');
        states.emplace(slash == std::string::npos ? file : file.substr(slash + 1), text(state));
    }
    lib.exitContainer(reply);
    return {};
}

} // namespace

std::string systemBusAddress() {
    if (std::string address = os::envString("DBUS_SYSTEM_BUS_ADDRESS", ""); !address.empty()) {
        return address;
    }
    struct stat info {};
    if (::stat(kDefaultSystemBus, &info) == 0 && S_ISSOCK(info.st_mode)) {
        return std::string("unix:path=") + kDefaultSystemBus;
    }
    return {};
}

base::Result<ServiceManagerState> queryServiceManager(const std::string& address, std::chrono::milliseconds timeout) {
    auto lib = sdBus();
    if (!lib) {
        return base::Error{lib.error()};
    }
    Connection connection(*lib.value());
    if (auto opened = connection.open(address); !opened) {
        return base::Error{opened.error()};
    }
    ServiceManagerState state;
    auto units = connection.callManager("ListUnits", timeout);
    if (!units) {
        return base::Error{units.error()};
    }
    Reply unitsReply(units.value(), ReplyDeleter{lib.value()});
    if (auto read = readUnits(*lib.value(), unitsReply.get(), state.units); !read) {
        return base::Error{read.error()};
    }
    auto files = connection.callManager("ListUnitFiles", timeout);
    if (!files) {
        return base::Error{files.error()};
    }
    Reply filesReply(files.value(), ReplyDeleter{lib.value()});
    if (auto read = readUnitFiles(*lib.value(), filesReply.get(), state.unitFileStates); !read) {
        return base::Error{read.error()};
    }
    return state;
}

} // namespace kestrune::sysinfo

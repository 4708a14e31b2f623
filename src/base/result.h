#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <variant>

namespace kestrune::base {

// What kind of failure an error reports, for code that must tell them apart
// (a time-out from a refusal, a stop from a failure). Code branches on the
// kind, never on the text: the text is worded for people and the backend.
enum class ErrorKind {
    Other,       // none of the kinds below, or not known
    Timeout,     // a time limit passed first
    Cancelled,   // a stop was requested first
    Refused,     // the peer answered with a refusal (a closed port)
    Unreachable, // no route to the peer, or the peer's host said unreachable
    Malformed,   // the input or what a peer sent could not be read
    System,      // a call of the operating system failed
};

// The kind's name for logs and test output ("timeout").
constexpr std::string_view errorKindName(ErrorKind kind) {
    switch (kind) {
    case ErrorKind::Other:
        return "other";
    case ErrorKind::Timeout:
        return "timeout";
    case ErrorKind::Cancelled:
        return "cancelled";
    case ErrorKind::Refused:
        return "refused";
    case ErrorKind::Unreachable:
        return "unreachable";
    case ErrorKind::Malformed:
        return "malformed";
    case ErrorKind::System:
        return "system";
    }
    return "other";
}

// An error: the message in the form the agent logs and reports ("dial: ..."),
// and its kind. `Error{"text"}` is of kind Other.
struct Error {
    std::string message;
    ErrorKind kind = ErrorKind::Other;

    // The same failure told one level up: "context: message", same kind.
    Error within(std::string_view context) const& { return Error{std::string(context) + ": " + message, kind}; }
    Error within(std::string_view context) && {
        message.insert(0, std::string(context) + ": ");
        return std::move(*this);
    }
};

// A value or an error. Errors are values in this code base: nothing throws
// across a module boundary.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    Result(Error error) : state_(std::in_place_index<1>, std::move(error)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // The error's message and kind; only when !ok().
    const std::string& error() const { return failure().message; }
    ErrorKind errorKind() const { return failure().kind; }
    const Error& failure() const& { return std::get<1>(state_); }
    Error&& failure() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, Error> state_;
};

// Success or an error.
class [[nodiscard]] Status {
public:
    Status() = default;
    Status(Error error) : failed_(true), error_(std::move(error)) {}
    static Status success() { return {}; }

    bool ok() const { return !failed_; }
    explicit operator bool() const { return ok(); }
    // The error's message and kind; only when !ok().
    const std::string& error() const { return error_.message; }
    ErrorKind errorKind() const { return error_.kind; }
    const Error& failure() const& { return error_; }
    Error&& failure() && { return std::move(error_); }

private:
    bool failed_ = false;
    Error error_;
};

} // namespace kestrune::base

#pragma once
// Operations of the launcher return either a value or a human-readable
// (Spanish) message; the message is what the log and the status show.
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace orv {

struct Error {
    std::string message;
};

inline Error fail(std::string message) { return Error{std::move(message)}; }

template <class T>
class Result {
public:
    Result(T value) : v_(std::move(value)) {}
    Result(Error e) : v_(std::move(e)) {}

    bool ok() const { return v_.index() == 0; }
    explicit operator bool() const { return ok(); }
    T& value() & { return std::get<0>(v_); }
    const T& value() const& { return std::get<0>(v_); }
    T&& value() && { return std::get<0>(std::move(v_)); }
    T* operator->() { return &std::get<0>(v_); }
    const T* operator->() const { return &std::get<0>(v_); }
    const std::string& error() const { return std::get<1>(v_).message; }

private:
    std::variant<T, Error> v_;
};

struct Done {};
// Success or a message, for operations that give nothing back.
using Status = Result<Done>;
inline Status success() { return Done{}; }

}  // namespace orv

// Failures as values.  A function below the driver that cannot go on
// returns a `failure`: the complete text for the error stream, exactly as it
// is to be printed (prefix, reason lines and newlines included), and the
// status the run ends with.  It travels up through `result<T>` (a value or a
// failure) and `result<>` (nothing or a failure); only the driver prints it
// and ends the run, with `end_run`.  Nothing below the driver ends the
// process, apart from the out-of-memory handler and the signal handlers.
//
// The builders format their text exactly as the message calls of
// core/messages.h print it, so that a failure reads the same wherever it is
// reported: `plain_failure` as message(), `error_failure` with the
// "<program>: <system text for status>. " prefix of error_message() (a
// negative status gives "<program>: "), `system_failure` with errno as both
// the prefix's code and the status, and `failure_because` /
// `failure_with_hint` with the second line that says why.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace talvane {

struct failure {
    int status = 1;
    std::string text;
};

template <class T = void>
class [[nodiscard]] result {
public:
    result(T value) : state_(std::in_place_index<0>, std::move(value)) {}
    result(failure f) : state_(std::in_place_index<1>, std::move(f)) {}

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }

    const failure& error() const& { return std::get<1>(state_); }
    failure&& error() && { return std::get<1>(std::move(state_)); }

private:
    std::variant<T, failure> state_;
};

template <>
class [[nodiscard]] result<void> {
public:
    result() = default;
    result(failure f) : failure_(std::move(f)) {}

    bool ok() const { return !failure_; }
    explicit operator bool() const { return ok(); }

    const failure& error() const& { return *failure_; }
    failure&& error() && { return std::move(*failure_); }

private:
    std::optional<failure> failure_;
};

// Ends the enclosing function with the failure of a result<> expression,
// which then returns it to its own caller.
#define TALVANE_TRY(expression)                                                   \
    do {                                                                          \
        if (auto talvane_try_result_ = (expression); !talvane_try_result_)        \
            return std::move(talvane_try_result_).error();                        \
    } while (0)

failure plain_failure(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
failure error_failure(int status, const char* format, ...) __attribute__((format(printf, 2, 3)));
failure system_failure(const char* format, ...) __attribute__((format(printf, 1, 2)));
failure failure_because(int status, const std::string& subject, int error, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
failure failure_with_hint(int status, const std::string& hint, const char* format, ...)
    __attribute__((format(printf, 3, 4)));

// Prints the failure's text to the error stream and ends the run with its
// status (the exit callbacks run first).  The driver's one way out.
[[noreturn]] void end_run(const failure& f);

}  // namespace talvane

// result: the value of a fallible call together with its Error.
#pragma once

#include <utility>

#include "base/errors.hpp"

namespace chainflow {

// `value` is the answer when `error` is empty. On failure it is empty, except
// where a call says it keeps what it had read before the failure (the list
// reads of the store do). Dropping a returned Result is a compile error.
template <class T>
struct [[nodiscard]] Result {
    T value{};
    Error error;

    bool ok() const { return error.ok(); }

    static Result success(T value) { return Result{std::move(value), {}}; }
    static Result failure(Error error) { return Result{T{}, std::move(error)}; }
};

}  // namespace chainflow

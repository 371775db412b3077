/*
 * Logs a present error's text and tells the caller whether there was none.
 */
#include "base/errors.hpp"

#include "base/log.hpp"

namespace chainflow {

bool check(const Error& error) {
    if (error.ok()) return true;
    logPrintln(error.text);
    return false;
}

}  // namespace chainflow

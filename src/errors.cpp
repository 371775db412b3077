/*
 * Turns an Error into a bool, logging its text on failure.
 */
#include "errors.hpp"

#include "log.hpp"

bool check(const Error& error) {
    if (error.ok()) return true;
    logPrintln(error.text);
    return false;
}

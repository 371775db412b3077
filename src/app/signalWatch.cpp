/*
 * Handles SIGTERM and SIGINT on one io_context thread: the first signal arms a timer and then
 * calls onSignal_, and later ones are swallowed.
 */
#include "app/signalWatch.hpp"

#include <csignal>

namespace chainflow {

SignalWatch::SignalWatch(std::function<void(std::string_view)> onSignal, std::chrono::milliseconds patience,
                         std::function<void(std::string_view)> onTimeout)
    : signals_(io_, SIGTERM, SIGINT),
      timer_(io_),
      onSignal_(std::move(onSignal)),
      onTimeout_(std::move(onTimeout)),
      patience_(patience) {
    // Queued before the thread starts, because run() returns at once without work.
    wait();
    thread_ = std::thread([this] { io_.run(); });
}

SignalWatch::~SignalWatch() {
    io_.stop();
    thread_.join();
}

void SignalWatch::wait() {
    signals_.async_wait([this](const boost::system::error_code& ec, int number) {
        if (ec) return;
        const std::string_view name = number == SIGINT ? "SIGINT" : "SIGTERM";
        if (!caught_) {
            caught_ = true;
            timer_.expires_after(patience_);
            // Both callbacks share the thread, so onTimeout_ cannot run until onSignal_ has
            // returned.
            timer_.async_wait([this, name](const boost::system::error_code& e) {
                if (!e) onTimeout_(name);
            });
            onSignal_(name);
        }
        wait();
    });
}

}  // namespace chainflow

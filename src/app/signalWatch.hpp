// signalWatch: SIGTERM and SIGINT, caught by an asio signal set on a thread of
// its own, so that the process stops in order.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

namespace chainflow {

class SignalWatch {
public:
    // At the first of the two signals, `onSignal` runs with its name
    // ("SIGTERM", "SIGINT"); when the process still runs `patience` later,
    // `onTimeout` runs with the same name. Both on the watch's thread; later
    // signals are ignored.
    SignalWatch(std::function<void(std::string_view)> onSignal, std::chrono::milliseconds patience,
                std::function<void(std::string_view)> onTimeout);
    ~SignalWatch();
    SignalWatch(const SignalWatch&) = delete;
    SignalWatch& operator=(const SignalWatch&) = delete;

private:
    void wait();

    boost::asio::io_context io_;
    boost::asio::signal_set signals_;
    boost::asio::steady_timer timer_;
    std::function<void(std::string_view)> onSignal_, onTimeout_;
    std::chrono::milliseconds patience_;
    bool caught_ = false;
    std::thread thread_;
};

}  // namespace chainflow

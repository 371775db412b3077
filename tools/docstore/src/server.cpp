#include "server.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <cerrno>
#include <array>
#include <cstring>
#include <exception>
#include <thread>
#include <vector>

#include "log.hpp"
#include "wireMessage.hpp"

namespace docstore {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

constexpr std::size_t kReadChunkBytes = 4u * 1024 * 1024;
// A connection's buffer above this size is given back after its message.
constexpr std::size_t kKeptBufferBytes = 1u * 1024 * 1024;
// Messages up to this size are read without asking the shared budget, so
// that small commands always get through.
constexpr std::size_t kUnbudgetedBytes = 64u * 1024;
// How long a connection waits for the budget before it is closed.
constexpr auto kBudgetWait = std::chrono::milliseconds{10000};
constexpr auto kFirstAcceptPause = std::chrono::milliseconds{50};
constexpr auto kLongestAcceptPause = std::chrono::milliseconds{5000};

constexpr std::string_view kLegacyRemoval =
    "The client driver may require an upgrade. For more details see "
    "https://dochub.mongodb.org/core/legacy-opcode-removal";

BsonPtr errorDoc(const Error& e) {
    BsonPtr d = newBson();
    appendErrorFields(d.get(), e);
    return d;
}

class Session {
public:
    Session(tcp::socket socket, ConnectionShared& shared, std::int64_t id)
        : socket_(std::move(socket)), shared_(shared), state_(shared.state), id_(id) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() { releaseBudget(); }

    void run() {
        boost::system::error_code ec;
        for (;;) {
            std::uint8_t head[kHeaderBytes];
            asio::read(socket_, asio::buffer(head), ec);
            if (ec) break;  // the peer closed, or the connection failed
            const MessageHeader h = parseHeader(head);
            if (h.length <= static_cast<std::int32_t>(kHeaderBytes) || h.length > kMaxMessageBytes) {
                logLine("connection " + std::to_string(id_) + ": message length " + std::to_string(h.length) +
                        " is invalid (min 17, max " + std::to_string(kMaxMessageBytes) + "); closing");
                break;
            }
            if (!readBody(head, static_cast<std::size_t>(h.length), ec)) break;
            bool keepOpen = false;
            switch (static_cast<OpCode>(h.opCode)) {
                case OpCode::Msg: keepOpen = onOpMsg(h); break;
                case OpCode::Query: keepOpen = onOpQuery(h); break;
                default:
                    logLine("connection " + std::to_string(id_) + ": unsupported opCode " + std::to_string(h.opCode) +
                            "; closing");
                    break;
            }
            releaseBudget();
            if (message_.capacity() > kKeptBufferBytes) std::vector<std::uint8_t>{}.swap(message_);
            if (!keepOpen) break;
        }
        socket_.shutdown(tcp::socket::shutdown_both, ec);
        socket_.close(ec);
    }

private:
    // Reads the rest of a message of `length` bytes into message_. Memory
    // grows with the bytes that arrive, not with the length a peer claims.
    // Beyond kUnbudgetedBytes, each chunk is first taken from the shared
    // budget; a connection that cannot get it in time is closed.
    bool readBody(const std::uint8_t* head, std::size_t length, boost::system::error_code& ec) {
        message_.assign(head, head + kHeaderBytes);
        while (message_.size() < length) {
            const std::size_t at = message_.size();
            const std::size_t chunk = std::min(length - at, at < kUnbudgetedBytes ? kUnbudgetedBytes - at : kReadChunkBytes);
            if (at + chunk > kUnbudgetedBytes) {
                if (!shared_.budget.take(chunk, kBudgetWait)) {
                    logLine("connection " + std::to_string(id_) + ": incomplete messages of all connections hold " +
                            std::to_string(shared_.budget.capacity()) + " bytes, the most allowed; closing");
                    return false;
                }
                budgeted_ += chunk;
            }
            message_.reserve(at + chunk);  // exactly what has been taken, no doubling
            message_.resize(at + chunk);
            asio::read(socket_, asio::buffer(message_.data() + at, chunk), ec);
            if (ec) return false;
        }
        return true;
    }

    void releaseBudget() {
        if (budgeted_ == 0) return;
        shared_.budget.giveBack(budgeted_);
        budgeted_ = 0;
    }

    bool onOpMsg(const MessageHeader& h) {
        OpMsgRequest req;
        bool closeAfter = false;
        BsonPtr reply;
        if (Error e = parseOpMsg(message_.data(), message_.size(), req, closeAfter); !e.ok()) {
            if (closeAfter) logLine("connection " + std::to_string(id_) + ": " + e.message + "; closing");
            reply = errorDoc(e);
        } else {
            bson_iter_t it;
            if (!iterInit(&it, req.body) || !findKey(&it, "$db") || !BSON_ITER_HOLDS_UTF8(&it)) {
                reply = errorDoc(makeError(ErrorCode::MissingDatabase, "OP_MSG requests require a $db argument"));
            } else {
                std::uint32_t len = 0;
                const char* db = bson_iter_utf8(&it, &len);
                reply = runCommand(state_, std::string_view{db, len}, req.body, &req.sequences, id_);
            }
        }
        if (req.moreToCome) return !closeAfter;  // the client asked for no answer
        const auto prefix = opMsgReplyPrefix(nextReplyId_++, h.requestId, reply->len);
        return send(prefix.data(), prefix.size(), reply.get()) && !closeAfter;
    }

    bool onOpQuery(const MessageHeader& h) {
        OpQueryRequest q;
        BsonPtr reply;
        std::int32_t flags = 0;
        if (Error e = parseOpQuery(message_.data(), message_.size(), q); !e.ok()) {
            reply = errorDoc(e);
        } else if (q.fullCollectionName.ends_with(".$cmd")) {
            const std::string_view ns = q.fullCollectionName;
            const std::string_view db = ns.substr(0, ns.find('.'));
            DocView cmd = q.query;
            bson_iter_t it;
            if (iterInit(&it, cmd) && bson_iter_next(&it) && iterKey(&it) == "$query" && BSON_ITER_HOLDS_DOCUMENT(&it))
                cmd = viewOf(*bson_iter_value(&it));
            std::string_view name;
            if (iterInit(&it, cmd) && bson_iter_next(&it)) name = iterKey(&it);
            if (isHelloCommand(name)) {
                reply = runCommand(state_, db, cmd, nullptr, id_);
            } else {
                reply = errorDoc(makeError(ErrorCode::UnsupportedOpQueryCommand,
                                           "Unsupported OP_QUERY command: " + std::string{name} + ". " +
                                               std::string{kLegacyRemoval}));
            }
        } else {
            flags = kReplyQueryFailure;
            reply = newBson();
            const std::string msg = "OP_QUERY is no longer supported. " + std::string{kLegacyRemoval};
            bson_append_utf8(reply.get(), "$err", 4, msg.data(), static_cast<int>(msg.size()));
            bson_append_int32(reply.get(), "code", 4, static_cast<std::int32_t>(ErrorCode::OpQueryRemoved));
            bson_append_double(reply.get(), "ok", 2, 0.0);
        }
        const auto prefix = opReplyPrefix(nextReplyId_++, h.requestId, flags, reply->len);
        return send(prefix.data(), prefix.size(), reply.get());
    }

    bool send(const std::uint8_t* prefix, std::size_t prefixLen, const bson_t* doc) {
        const std::array<asio::const_buffer, 2> parts{asio::buffer(prefix, prefixLen),
                                                      asio::buffer(bson_get_data(doc), doc->len)};
        boost::system::error_code ec;
        asio::write(socket_, parts, ec);
        return !ec;
    }

    tcp::socket socket_;
    ConnectionShared& shared_;
    ServerState& state_;
    std::int64_t id_;
    std::size_t budgeted_ = 0;  // taken from the shared budget for message_
    std::vector<std::uint8_t> message_;  // the current request, header included
    std::int32_t nextReplyId_ = 1;
};

}  // namespace

bool IncomingBudget::take(std::size_t bytes, std::chrono::milliseconds wait) {
    std::unique_lock lock{m_};
    const bool got = freed_.wait_for(lock, wait, [&] { return capacity_ - used_ >= bytes; });
    if (got) used_ += bytes;
    return got;
}

void IncomingBudget::giveBack(std::size_t bytes) {
    {
        std::lock_guard lock{m_};
        used_ -= bytes;
    }
    freed_.notify_all();
}

void serveConnection(tcp::socket socket, ConnectionShared& shared, std::int64_t connectionId) {
    try {
        Session{std::move(socket), shared, connectionId}.run();
    } catch (const std::exception& e) {
        // Only allocation failures get here; the connection is dropped, the server goes on.
        logLine("connection " + std::to_string(connectionId) + " dropped: " + e.what());
    }
    shared.open.fetch_sub(1);
}
Error Listener::open(const ListenConfig& config, Listener& out) {
    boost::system::error_code ec;
    const std::string where = config.bind + ":" + std::to_string(config.port);
    const auto address = asio::ip::make_address(config.bind, ec);
    if (ec) return makeError(ErrorCode::BadValue, "invalid --bind address '" + config.bind + "': " + ec.message());
    const tcp::endpoint endpoint{address, config.port};
    auto acceptor = std::make_unique<tcp::acceptor>(out.io_);
    acceptor->open(endpoint.protocol(), ec);
    if (!ec) acceptor->set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor->bind(endpoint, ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return makeError(ErrorCode::InternalError, "cannot listen on " + where + ": " + ec.message());
    out.acceptor_ = std::move(acceptor);
    out.config_ = config;
    return Error::none();
}

std::uint16_t Listener::port() const {
    boost::system::error_code ec;
    return acceptor_->local_endpoint(ec).port();
}

void Listener::run(ServerState& state) {
    ConnectionShared shared{state, IncomingBudget{config_.maxIncomingBytes}, {}};
    boost::system::error_code ignored;
    const tcp protocol = acceptor_->local_endpoint(ignored).protocol();
    auto pause = kFirstAcceptPause;
    std::size_t failures = 0;
    bool refusing = false;  // logged once per run of refused connections
    for (;;) {
        // accept(2) itself, so that a failure is just its errno.
        const int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (failures++ == 0)
                logLine("accept failed: " + std::string{std::strerror(err)} + "; retrying with pauses of up to 5 s");
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kLongestAcceptPause);
            continue;
        }
        boost::system::error_code ec;
        tcp::socket socket{io_};
        socket.assign(protocol, fd, ec);
        if (ec) {
            ::close(fd);
            continue;
        }
        if (failures > 0) {
            logLine("accepting again after " + std::to_string(failures) + " failed attempts");
            failures = 0;
            pause = kFirstAcceptPause;
        }
        if (shared.open.load() >= config_.maxConnections) {
            if (!refusing)
                logLine("connection refused because too many open connections: " +
                        std::to_string(config_.maxConnections));
            refusing = true;
            socket.close(ec);
            continue;
        }
        refusing = false;
        socket.set_option(tcp::no_delay(true), ec);
        const std::int64_t id = state.nextConnectionId.fetch_add(1);
        shared.open.fetch_add(1);
        try {
            std::thread{serveConnection, std::move(socket), std::ref(shared), id}.detach();
        } catch (const std::exception& e) {
            shared.open.fetch_sub(1);
            logLine("cannot start a thread for connection " + std::to_string(id) + ": " + e.what());
        }
    }
}

}  // namespace docstore

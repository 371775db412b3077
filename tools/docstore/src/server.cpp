#include "server.hpp"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <thread>
#include <unordered_map>
#include <vector>

#include "log.hpp"
#include "messageBuffer.hpp"
#include "wireMessage.hpp"

namespace docstore {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kReadChunkBytes = 4u * 1024 * 1024;
// Below kUnbudgetedBytes a message grows by at most this much a read, so
// its memory follows the bytes that arrive, not the length it claims. The
// first read of a message asks for this much too: a small message comes in
// one read, head and body, together with what follows it.
constexpr std::size_t kSmallStepBytes = 4096;
// A connection's buffer above this size is given back after its message.
constexpr std::size_t kKeptBufferBytes = 1u * 1024 * 1024;
// Messages up to this size are read without asking the shared budget, so
// that small commands always get through.
constexpr std::size_t kUnbudgetedBytes = 64u * 1024;
// How long a connection waits for the budget before it is closed, and how
// often it asks again meanwhile.
constexpr auto kBudgetWait = std::chrono::milliseconds{10000};
constexpr auto kBudgetRetry = std::chrono::milliseconds{20};
// How often deadlines are checked.
constexpr auto kSweepInterval = std::chrono::milliseconds{200};
// How long a serving thread waits for a client's next message after an answer.
constexpr int kLingerMs = 2;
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

class Session;

// Readiness of the connections' sockets, reported once per request: a socket
// is in the watcher's epoll set only to wake a session that asked (one shot),
// so the bytes of a message that its session reads without waiting (the
// usual case for a client sending one request after another) wake no other
// thread. One thread waits for the events and hands each to its session's
// strand.
class ReadinessWatcher {
public:
    ReadinessWatcher() : epoll_(::epoll_create1(EPOLL_CLOEXEC)) {}
    ReadinessWatcher(const ReadinessWatcher&) = delete;
    ReadinessWatcher& operator=(const ReadinessWatcher&) = delete;
    ~ReadinessWatcher() {
        if (epoll_ >= 0) ::close(epoll_);
    }
    bool ok() const { return epoll_ >= 0; }

    // One report for `fd` when it is readable (or writable), or hung up.
    // `added`: whether the descriptor is in the set already; set here.
    bool request(int fd, bool writable, Session* session, bool& added) {
        epoll_event ev{};
        // A peer's half close ends a wait to read (its end comes next), not
        // one to write: that peer may still be reading the answer.
        ev.events = (writable ? EPOLLOUT : EPOLLIN | EPOLLRDHUP) | EPOLLONESHOT;
        ev.data.ptr = session;
        if (::epoll_ctl(epoll_, added ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, fd, &ev) != 0) return false;
        added = true;
        return true;
    }

    // Waits for events for ever, each passed to `deliver`.
    template <class Deliver>
    void run(Deliver deliver) {
        std::array<epoll_event, 64> events;
        for (;;) {
            const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
            for (int i = 0; i < n; ++i) deliver(static_cast<Session*>(events[static_cast<std::size_t>(i)].data.ptr));
        }
    }

private:
    const int epoll_;
};

// Every open session, for the sweeper that closes those past their deadline.
class SessionRegistry {
public:
    void add(const std::shared_ptr<Session>& s) {
        std::lock_guard lock{m_};
        sessions_.emplace(s.get(), s);
    }
    void remove(const Session* s) {
        std::lock_guard lock{m_};
        sessions_.erase(s);
    }
    // The sessions for which `expired` holds.
    template <class Pred>
    std::vector<std::shared_ptr<Session>> select(Pred expired) {
        std::vector<std::shared_ptr<Session>> out;
        std::lock_guard lock{m_};
        for (const auto& [raw, weak] : sessions_)
            if (auto s = weak.lock(); s && expired(*s)) out.push_back(std::move(s));
        return out;
    }

private:
    std::mutex m_;
    std::unordered_map<const Session*, std::weak_ptr<Session>> sessions_;
};

// What every session shares besides the store.
struct Shared {
    ServerState& state;
    const ListenConfig& config;
    IncomingBudget budget;
    std::size_t lingerSlots = 0;  // serving threads that may wait for a client's next message at once
    std::atomic<std::size_t> lingering{0};
    std::atomic<std::size_t> open{0};
    SessionRegistry sessions;
    ReadinessWatcher watcher;
};

// One connection: reads a message with deadlines, runs it, writes the
// answer, and waits for the next. Its handlers run on its strand, one at a
// time.
class Session : public std::enable_shared_from_this<Session> {
public:
    // Takes `fd`, a connected non-blocking socket.
    Session(int fd, asio::io_context& io, Shared& shared, std::int64_t id)
        : fd_(fd),
          strand_(asio::make_strand(io)),
          budgetTimer_(strand_),
          shared_(shared),
          id_(id) {}
    Session(const Session&) = delete;
    Session& operator=(const Session&) = delete;
    ~Session() {
        if (fd_ >= 0) ::close(fd_);
        shared_.sessions.remove(this);
        releaseBudget();
        shared_.open.fetch_sub(1);
    }

    void start() {
        shared_.sessions.add(shared_from_this());
        asio::post(strand_, [self = shared_from_this()] { self->awaitMessage(); });
    }

    // For the sweeper (any thread): whether the session's deadline has passed.
    bool expired(Clock::time_point now) const {
        const auto at = deadlineAt_.load(std::memory_order_relaxed);
        return at != 0 && at <= now.time_since_epoch().count();
    }
    // Closes the session if its deadline has passed, on its strand.
    void expire() {
        asio::post(strand_, [self = shared_from_this()] {
            if (self->closed_ || !self->expired(Clock::now())) return;
            const Deadline why = self->why_;
            if (why == Deadline::Message)
                logLine(self->tag() + "message not complete within " +
                        std::to_string(self->shared_.config.messageDeadline.count()) + " s; closing");
            else if (why == Deadline::Answer)
                logLine(self->tag() + "the answer was not read in time; closing");
            self->close();
        });
    }

private:
    std::string tag() const { return "connection " + std::to_string(id_) + ": "; }

    // --- deadlines ---
    // A session only notes its deadline (no timer per session: re-arming
    // one for every message would wake the reactor each time); the sweeper
    // closes those past it, within a fraction of a second.
    enum class Deadline { Idle, Message, Answer };
    void arm(std::chrono::seconds after, Deadline why) {
        if (after.count() == 0) return disarm();
        why_ = why;
        deadlineAt_.store((Clock::now() + after).time_since_epoch().count(), std::memory_order_relaxed);
    }
    void armIdle() { arm(shared_.config.idleTimeout, Deadline::Idle); }
    void disarm() { deadlineAt_.store(0, std::memory_order_relaxed); }

    // While the watcher is to report on the socket, it is only shut down
    // here, which brings that report, and closed when it comes.
    void close() {
        if (closed_) return;
        closed_ = true;
        disarm();
        budgetTimer_.cancel();
        ::shutdown(fd_, SHUT_RDWR);
        if (!watched_) closeSocket();
        releaseBudget();
    }
    void closeSocket() {
        if (fd_ < 0) return;
        ::close(fd_);
        fd_ = -1;
    }

    // --- waiting for the socket ---
    // The watcher reports once; until then the session holds itself.
    void awaitSocket(bool writable) {
        waiting_ = shared_from_this();
        watched_ = true;
        writeWait_ = writable;
        if (!shared_.watcher.request(fd_, writable, this, inWatcher_)) {
            waiting_.reset();
            watched_ = false;
            logLine(tag() + "cannot wait for the socket (" + std::string{std::strerror(errno)} + "); closing");
            close();
        }
    }

public:
    // From the watcher's thread: the socket is ready, or hung up.
    void reported() {
        asio::post(strand_, [self = std::move(waiting_)] {
            self->watched_ = false;
            if (self->closed_) return self->closeSocket();
            if (self->writeWait_) self->sendRest();
            else self->pump();
        });
    }

private:

    // --- reading ---
    // The socket is read without waiting, as far as its bytes go, each time
    // the reactor says it is readable: a message that arrives at once is
    // read, run and answered on the thread that saw it arrive.
    void awaitMessage() {
        if (closed_) return;
        armNext();
        pump();
    }

    // The deadline for the next message: the idle one, or the message one
    // when bytes of it came with the last read.
    void armNext() {
        if (filled_ == 0) armIdle();
        else arm(shared_.config.messageDeadline, Deadline::Message);
    }

    // One read without waiting into [at, at + room): the bytes it gave; 0
    // when the session must wait (for the watcher, or closed).
    std::size_t readSome(std::uint8_t* at, std::size_t room) {
        for (;;) {
            const ssize_t n = ::recv(fd_, at, room, 0);
            if (n > 0) return static_cast<std::size_t>(n);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) awaitSocket(false);
            else close();  // the peer closed, or the connection failed
            return 0;
        }
    }

    // Reads the message under way into message_. Its first read takes up to
    // kSmallStepBytes, whatever is there: a small message whole, and the
    // start of the next one, kept for it once this one has run (carried
    // over, never more than that one read gave). Below kUnbudgetedBytes the
    // body grows by what has arrived; beyond, each chunk is first taken
    // from the shared budget, and a connection that cannot get it within
    // kBudgetWait is closed.
    void pump() {
        while (!closed_) {
            if (length_ == 0) {
                if (filled_ < kHeaderBytes) {
                    message_.resize(kSmallStepBytes);
                    const std::size_t n = readSome(message_.data() + filled_, kSmallStepBytes - filled_);
                    const bool started = filled_ == 0;
                    filled_ += n;
                    message_.resize(filled_);
                    if (n == 0) return;
                    if (started) arm(shared_.config.messageDeadline, Deadline::Message);
                    continue;
                }
                header_ = parseHeader(message_.data());
                if (header_.length <= static_cast<std::int32_t>(kHeaderBytes) || header_.length > kMaxMessageBytes) {
                    logLine(tag() + "message length " + std::to_string(header_.length) + " is invalid (min 17, max " +
                            std::to_string(kMaxMessageBytes) + "); closing");
                    return close();
                }
                length_ = static_cast<std::size_t>(header_.length);
                continue;
            }
            if (filled_ >= length_) {
                if (!run()) return;  // the answer is still being written, or the connection is done
                continue;
            }
            if (filled_ == message_.size()) {
                // Room for the next bytes: what has arrived, up to kUnbudgetedBytes; a budgeted chunk beyond.
                if (filled_ < kUnbudgetedBytes) {
                    // A message of one step is read whole; a longer one by what is there.
                    int ready = 0;
                    if (length_ > kSmallStepBytes && ::ioctl(fd_, FIONREAD, &ready) != 0) ready = 0;
                    const std::size_t step = std::min({length_ - filled_, kUnbudgetedBytes - filled_,
                                                       std::max(static_cast<std::size_t>(ready), kSmallStepBytes)});
                    message_.resize(filled_ + step);
                } else {
                    const std::size_t chunk = std::min(length_ - filled_, kReadChunkBytes);
                    if (!shared_.budget.tryTake(chunk)) return awaitBudget(chunk, Clock::now());
                    grant(chunk);
                }
            }
            const std::size_t n = readSome(message_.data() + filled_, message_.size() - filled_);
            filled_ += n;
            if (filled_ < kUnbudgetedBytes && filled_ < message_.size() && message_.size() <= kUnbudgetedBytes)
                message_.resize(filled_);  // unbudgeted room only for what came
            if (n == 0) return;
        }
    }

    // After a message has run: the bytes read past its end become the start
    // of the next one.
    void carryOver() {
        const std::size_t carried = filled_ - length_;
        if (message_.capacity() > kKeptBufferBytes) {
            MessageBuffer kept(message_.data() + length_, carried);
            kept.swap(message_);
        } else {
            if (carried > 0) std::memmove(message_.data(), message_.data() + length_, carried);
            message_.resize(carried);
        }
        filled_ = carried;
        length_ = 0;
    }

    void grant(std::size_t chunk) {
        budgeted_ += chunk;
        message_.reserve(filled_ + chunk);  // exactly what has been taken, no doubling
        message_.resize(filled_ + chunk);
    }

    void awaitBudget(std::size_t chunk, Clock::time_point since) {
        if (Clock::now() - since >= kBudgetWait) {
            logLine(tag() + "incomplete messages of all connections hold " + std::to_string(shared_.budget.capacity()) +
                    " bytes, the most allowed; closing");
            return close();
        }
        budgetTimer_.expires_after(kBudgetRetry);
        budgetTimer_.async_wait([self = shared_from_this(), chunk, since](boost::system::error_code ec) {
            if (ec || self->closed_) return;
            if (!self->shared_.budget.tryTake(chunk)) return self->awaitBudget(chunk, since);
            self->grant(chunk);
            self->pump();
        });
    }

    // --- running and answering ---
    // On the strand, on whichever of the serving threads took the message:
    // the command runs here, since the others go on serving meanwhile.
    // True when the next message may be read at once (the answer is out
    // and the connection goes on).
    bool run() {
        disarm();
        try {
            answer();
        } catch (const std::exception& e) {
            // Only allocation failures get here; the connection is dropped, the server goes on.
            logLine(tag() + "dropped: " + e.what());
            keepOpen_ = false;
            reply_.reset();
        }
        releaseBudget();
        carryOver();
        writeAtOnce();
        if (!rest_.empty()) {
            arm(shared_.config.idleTimeout, Deadline::Answer);
            sendRest();
            return false;
        }
        if (!keepOpen_) {
            close();
            return false;
        }
        armNext();
        if (filled_ == 0) lingerForNext();
        return true;
    }

    // A client that sends one request after another answers within a short
    // while: waiting that while for its next message here, while half the
    // serving threads or more are free, saves the trip through the reactor
    // (a wakeup of another thread on most machines), so a sequential client
    // is served as fast as by a thread of its own. Idle connections never
    // hold a thread: they wait in the reactor.
    void lingerForNext() {
        if (shared_.lingering.fetch_add(1) < shared_.lingerSlots) {
            pollfd p{fd_, POLLIN, 0};
            ::poll(&p, 1, kLingerMs);
        }
        shared_.lingering.fetch_sub(1);
    }

    // While no operation of the session is pending: as much of the answer
    // as the socket takes without waiting (the usual case: all of it), so
    // that a reply needs no trip through the reactor.
    void writeAtOnce() {
        if (!reply_) return;
        std::array<iovec, 2> parts{iovec{prefix_.data(), prefix_.size()},
                                   iovec{const_cast<std::uint8_t*>(bson_get_data(reply_.get())), reply_->len}};
        const std::size_t total = prefix_.size() + reply_->len;
        msghdr msg{};
        msg.msg_iov = parts.data();
        msg.msg_iovlen = parts.size();
        ssize_t sent;
        do sent = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
        while (sent < 0 && errno == EINTR);
        if (sent < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
            keepOpen_ = false;
            reply_.reset();
            return;
        }
        const std::size_t n = sent < 0 ? 0 : static_cast<std::size_t>(sent);
        if (n == total) {
            reply_.reset();
            return;
        }
        // The rest goes out from the strand.
        rest_.clear();
        rest_.reserve(total - n);
        const auto* body = bson_get_data(reply_.get());
        if (n < prefix_.size()) rest_.insert(rest_.end(), prefix_.begin() + static_cast<std::ptrdiff_t>(n), prefix_.end());
        const std::size_t fromBody = n > prefix_.size() ? n - prefix_.size() : 0;
        rest_.insert(rest_.end(), body + fromBody, body + reply_->len);
        restSent_ = 0;
        reply_.reset();
    }

    // The answer to message_, in reply_ and prefix_ (none when
    // the client asked for none), and whether the connection goes on.
    void answer() {
        reply_.reset();
        keepOpen_ = false;
        switch (static_cast<OpCode>(header_.opCode)) {
            case OpCode::Msg: keepOpen_ = onOpMsg(); break;
            case OpCode::Query: keepOpen_ = onOpQuery(); break;
            default:
                logLine(tag() + "unsupported opCode " + std::to_string(header_.opCode) + "; closing");
                break;
        }
    }

    bool onOpMsg() {
        OpMsgRequest req;
        bool closeAfter = false;
        BsonPtr reply;
        if (Error e = parseOpMsg(message_.data(), length_, req, closeAfter); !e.ok()) {
            if (closeAfter) logLine(tag() + e.message + "; closing");
            reply = errorDoc(e);
        } else {
            bson_iter_t it;
            if (!iterInit(&it, req.body) || !findKey(&it, "$db") || !BSON_ITER_HOLDS_UTF8(&it)) {
                reply = errorDoc(makeError(ErrorCode::MissingDatabase, "OP_MSG requests require a $db argument"));
            } else {
                std::uint32_t len = 0;
                const char* db = bson_iter_utf8(&it, &len);
                reply = runCommand(shared_.state, std::string_view{db, len}, req.body, &req.sequences, id_);
            }
        }
        if (req.moreToCome) return !closeAfter;  // the client asked for no answer
        const auto prefix = opMsgReplyPrefix(nextReplyId_++, header_.requestId, reply->len);
        prefix_.assign(prefix.begin(), prefix.end());
        reply_ = std::move(reply);
        return !closeAfter;
    }

    bool onOpQuery() {
        OpQueryRequest q;
        BsonPtr reply;
        std::int32_t flags = 0;
        if (Error e = parseOpQuery(message_.data(), length_, q); !e.ok()) {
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
                reply = runCommand(shared_.state, db, cmd, nullptr, id_);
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
        const auto prefix = opReplyPrefix(nextReplyId_++, header_.requestId, flags, reply->len);
        prefix_.assign(prefix.begin(), prefix.end());
        reply_ = std::move(reply);
        return true;
    }

    // Writes what writeAtOnce could not, as the socket takes it, within
    // the idle timeout (armed by the caller), then waits for the next
    // message.
    void sendRest() {
        while (restSent_ < rest_.size()) {
            const ssize_t n = ::send(fd_, rest_.data() + restSent_, rest_.size() - restSent_, MSG_NOSIGNAL);
            if (n >= 0) {
                restSent_ += static_cast<std::size_t>(n);
                continue;
            }
            if (errno == EINTR) continue;
            if (errno == EAGAIN || errno == EWOULDBLOCK) return awaitSocket(true);
            std::vector<std::uint8_t>{}.swap(rest_);
            return close();
        }
        std::vector<std::uint8_t>{}.swap(rest_);
        if (!keepOpen_) return close();
        awaitMessage();
    }

    void releaseBudget() {
        if (budgeted_ == 0) return;
        shared_.budget.giveBack(budgeted_);
        budgeted_ = 0;
    }

    int fd_;
    asio::strand<asio::io_context::executor_type> strand_;
    asio::steady_timer budgetTimer_;
    Shared& shared_;
    const std::int64_t id_;
    std::atomic<Clock::rep> deadlineAt_{0};  // 0: none
    Deadline why_ = Deadline::Idle;
    bool closed_ = false;
    std::shared_ptr<Session> waiting_;  // itself, while the watcher is to report
    bool watched_ = false;              // the watcher is to report (on the strand)
    bool writeWait_ = false;            // that report is for writing rest_
    bool inWatcher_ = false;            // the socket is in the watcher's set
    MessageHeader header_{};
    std::size_t length_ = 0;    // the current request's, once its head is in; 0 before
    std::size_t filled_ = 0;    // bytes of message_ received, perhaps past length_ (the next one's start)
    std::size_t budgeted_ = 0;  // taken from the shared budget for message_
    MessageBuffer message_;              // the current request, header included (filled_ bytes of it)
    std::vector<std::uint8_t> prefix_;   // the answer's wire head
    BsonPtr reply_;
    std::vector<std::uint8_t> rest_;     // what the worker could not write at once
    std::size_t restSent_ = 0;           // of rest_
    bool keepOpen_ = false;
    std::int32_t nextReplyId_ = 1;
};

}  // namespace

bool IncomingBudget::tryTake(std::size_t bytes) {
    std::lock_guard lock{m_};
    if (capacity_ - used_ < bytes) return false;
    used_ += bytes;
    return true;
}

void IncomingBudget::giveBack(std::size_t bytes) {
    std::lock_guard lock{m_};
    used_ -= bytes;
}

std::uint64_t raiseFileLimit() {
    rlimit lim{};
    if (::getrlimit(RLIMIT_NOFILE, &lim) != 0) return 0;
    if (lim.rlim_cur < lim.rlim_max) {
        rlimit raised = lim;
        raised.rlim_cur = lim.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) lim = raised;
    }
    return lim.rlim_cur;
}

Error Listener::open(const ListenConfig& config, Listener& out) {
    boost::system::error_code ec;
    const std::string where = config.bind + ":" + std::to_string(config.port);
    const auto address = asio::ip::make_address(config.bind, ec);
    if (ec) return makeError(ErrorCode::BadValue, "invalid --bind address '" + config.bind + "': " + ec.message());
    const tcp::endpoint endpoint{address, config.port};
    auto acceptor = std::make_unique<tcp::acceptor>(out.acceptIo_);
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
    // The serving threads run the connections' I/O and their commands: four
    // per core, at least 16 and at most 64, so that long reads and writes
    // waiting for the lock leave others room; a thread is taken only while
    // a message is being run, so idle and slow connections hold none.
    const std::size_t cores = std::max(1u, std::thread::hardware_concurrency());
    const std::size_t ioThreads = std::clamp<std::size_t>(4 * cores, 16, 64);
    Shared shared{state, config_, IncomingBudget{config_.maxIncomingBytes}, ioThreads / 2, {}, {}, {}, {}};
    if (!shared.watcher.ok()) {
        logLine("cannot create an epoll instance: " + std::string{std::strerror(errno)});
        std::exit(1);
    }
    asio::io_context io;
    auto guard = asio::make_work_guard(io);
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < ioThreads; ++t) threads.emplace_back([&io] { io.run(); });
    threads.emplace_back([&shared] { shared.watcher.run([](Session* s) { s->reported(); }); });
    threads.emplace_back([&shared] {
        for (;;) {
            std::this_thread::sleep_for(kSweepInterval);
            const auto now = Clock::now();
            for (const auto& s : shared.sessions.select([&](const Session& x) { return x.expired(now); })) s->expire();
        }
    });

    auto pause = kFirstAcceptPause;
    std::size_t failures = 0;
    bool refusing = false;  // logged once per run of refused connections
    for (;;) {
        // accept(2) itself, so that a failure is just its errno. The socket
        // is non-blocking for its whole life: its reads and writes never wait.
        const int fd = ::accept4(acceptor_->native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int err = errno;
            if (err == EINTR) continue;
            if (failures++ == 0)
                logLine("accept failed: " + std::string{std::strerror(err)} + "; retrying with pauses of up to 5 s");
            std::this_thread::sleep_for(pause);
            pause = std::min(pause * 2, kLongestAcceptPause);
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
            ::close(fd);
            continue;
        }
        refusing = false;
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        const std::int64_t id = state.nextConnectionId.fetch_add(1);
        shared.open.fetch_add(1);
        std::shared_ptr<Session> session;
        try {
            session = std::make_shared<Session>(fd, io, shared, id);
        } catch (const std::exception& e) {
            ::close(fd);
            shared.open.fetch_sub(1);  // no session was made to give it back
            logLine("cannot serve connection " + std::to_string(id) + ": " + e.what());
            continue;
        }
        try {
            session->start();
        } catch (const std::exception& e) {
            logLine("cannot serve connection " + std::to_string(id) + ": " + e.what());
        }
    }
}

}  // namespace docstore

// The HTTP/1.x server connection.
//
// A task reads a request, runs the handler, completes the reply and goes on with the next
// request while one is buffered; pipelined requests are therefore answered in order. Between
// requests the connection holds no parse state and no buffer, and no task either: it waits on
// its socket with a callback that starts the next task. A request whose head came whole and
// that the handler answers without waiting (Handler::answerAtOnce) is answered in the callback
// itself, and needs no task unless the socket does not take the whole reply at once.
#include "server/h1_connection.hpp"

#include <optional>

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>

#include "http/deadline.hpp"
#include "http/status.hpp"
#include "server/drain.hpp"
#include "server/h1_body.hpp"
#include "server/h1_client_connection.hpp"
#include "server/h1_client_watch.hpp"
#include "server/h1_reader.hpp"
#include "server/h1_reply_writer.hpp"
#include "server/h1_request.hpp"
#include "server/handler_call.hpp"

namespace frontd::server {

namespace {

// Unread request body past this is not worth reading to keep the connection: close instead.
constexpr size_t kMaxBodyDiscard = 256 * 1024;
// What a lingering close reads, at most, while waiting for the client to close its side.
constexpr size_t kMaxDrainOnClose = 256 * 1024;
// The read that ends a parked connection's wait: a request head of common size.
constexpr size_t kWakeReadSize = 1024;

// Where a request leaves the connection; Serve: a request is still to be read and answered.
enum class Next { Serve, KeepAlive, Close, TakenOver };

// "OPTIONS *" asks about the server itself (RFC 9110 section 9.3.7): answered here.
class ServerOptionsHandler final : public http::Handler {
 public:
  asio::awaitable<void> ServeHTTP(http::ReplyWriter& reply, http::Request&) override {
    reply.header().set("Content-Length", "0");
    reply.writeStatus(200);
    co_return;
  }
};

RequestTraits traitsOf(const http::Request& request) {
  bool close = http::anyValueHasToken(request.header, "Connection", "close") ||
               (request.protoMinor == 0 &&
                !http::anyValueHasToken(request.header, "Connection", "keep-alive"));
  return RequestTraits{request.method == "HEAD", request.protoMinor, close};
}

// The replies the server gives on its own before closing: text/plain, closed by the close.
std::string refusalReply(int status, std::string_view reason) {
  std::string text = std::to_string(status) + " " + std::string(http::statusText(status));
  std::string reply = "HTTP/1.1 " + text +
                      "\r\nContent-Type: text/plain; charset=utf-8\r\nConnection: close\r\n\r\n";
  reply += text;
  if (!reason.empty()) {
    reply += ": ";
    reply += reason;
  }
  return reply;
}

// A request whose head has been read: its record, or why it is refused.
struct ReadRequest {
  http::Request request;
  std::optional<Refusal> refusal;
  bool optionsStar = false;
  bool upgrade = false;
};

// The time limits of a connection that has some, and the one timer that keeps them: made only
// then, so that a connection without limits carries a null pointer and arms nothing.
struct H1Timing {
  H1Timing(const ConnectionLimits& limits, const asio::any_io_executor& executor)
      : header(limits.header), idle(limits.idle), deadline(executor) {}
  std::chrono::seconds header;
  std::chrono::seconds idle;
  http::Deadline deadline;
  bool headerExpired = false;
};

class H1Connection final : public Drainable {
 public:
  H1Connection(std::unique_ptr<http::SocketStream> conn, std::string remoteAddr,
               http::Handler& handler, ConnectionCounts::Ticket ticket,
               const ConnectionLimits& limits)
      : client_(std::move(conn), std::move(remoteAddr), std::move(ticket)), handler_(handler) {
    if (limits.header.count() || limits.idle.count()) {
      timing_ = std::make_unique<H1Timing>(limits, client_.socket().socket().get_executor());
    }
  }

  // Joins the worker's drain list, if any, and waits for the first request.
  static void start(std::unique_ptr<H1Connection> self);
  void drain() override;

 private:
  // Serves requests while they come back to back, then parks the connection. Begins with read,
  // a request whose head the wake-up read, or with next: Serve, or where a reply given at
  // once left the connection, with the bytes of it that the socket did not take.
  static asio::awaitable<void> serve(std::unique_ptr<H1Connection> self, Next next,
                                     std::unique_ptr<ReadRequest> read, std::string unsent);
  static void spawnServe(std::unique_ptr<H1Connection> self, Next next,
                         std::unique_ptr<ReadRequest> read = nullptr,
                         std::string unsent = std::string());
  // Answers the requests whose heads are buffered while the handler answers them at once and
  // the socket takes the replies; a task goes on from the first that needs one.
  static void serveAtOnce(std::unique_ptr<H1Connection> self);
  Next answerAtOnce(ReadRequest& read, std::string& unsent);
  asio::awaitable<Next> serveRequest();
  // The request record from the head just read; the head's texts go.
  ReadRequest readRequest();
  asio::awaitable<Next> answer(ReadRequest& read);
  asio::awaitable<Next> exchange(http::Request& request, bool optionsStar, bool upgrade);
  asio::awaitable<void> refuse(int status, std::string_view reason);
  asio::awaitable<void> close();
  void limitIdle();
  void limitHead();
  RequestReader& reader() { return client_.reader(); }
  // Waits for the connection's next input with no task, then serves from there.
  static void park(std::unique_ptr<H1Connection> self);
  static void waitForInput(std::unique_ptr<H1Connection> self);
  enum class Input { Some, None, Ended };
  Input takeInput();
  // Between requests, with none begun: what a drain closes at once. A connection that has not
  // sent its first request yet is given the chance to, as one accepted just before the
  // listener closed is likely sending it.
  bool idle() { return servedRequest_ && !client_.socket().unreadInput(); }

  // The flags that follow share the tail of its padding: a parked connection's record then
  // fits a smaller allocation.
  [[no_unique_address]] ClientConnection client_;
  bool bodyMayFollow_ = false;  // a client that waits for "100 Continue" may send it anyway
  bool parked_ = false;         // waiting for input with no task
  bool servedRequest_ = false;
  http::Handler& handler_;
  std::unique_ptr<H1Timing> timing_;
};

void H1Connection::start(std::unique_ptr<H1Connection> self) {
  if (DrainList* drainList = self->client_.drainList()) drainList->add(*self);
  park(std::move(self));
}

void H1Connection::drain() {
  if (client_.takenOver()) return;
  client_.closeAfterReply();
  // The wait's callback gets operation_aborted and drops the record.
  if (parked_ && idle()) client_.socket().socket().cancel();
}

void H1Connection::park(std::unique_ptr<H1Connection> self) {
  if (self->client_.closeWanted() && self->idle()) return;
  self->limitIdle();
  waitForInput(std::move(self));
}

// A wake-up can come with nothing to read (socket_stream.cpp): the connection then waits again,
// still with no task, its idle limit running on.
void H1Connection::waitForInput(std::unique_ptr<H1Connection> self) {
  self->parked_ = true;
  http::SocketStream& conn = self->client_.socket();
  conn.whenReadable([self = std::move(self)](std::error_code ec) mutable {
    self->parked_ = false;
    // A failed wait, or input that ended, leaves nothing to answer: the connection closes as
    // it is destroyed.
    if (ec) return;
    switch (self->takeInput()) {
      case Input::Some:
        break;
      case Input::None:
        waitForInput(std::move(self));
        return;
      case Input::Ended:
        return;
    }
    serveAtOnce(std::move(self));
  });
}

void H1Connection::spawnServe(std::unique_ptr<H1Connection> self, Next next,
                              std::unique_ptr<ReadRequest> read, std::string unsent) {
  asio::any_io_executor executor = self->client_.socket().socket().get_executor();
  asio::co_spawn(executor, serve(std::move(self), next, std::move(read), std::move(unsent)),
                 connectionTaskEnded);
}

void H1Connection::serveAtOnce(std::unique_ptr<H1Connection> self) {
  H1Connection& connection = *self;
  // A TLS stream is read by the task only.
  if (!connection.client_.socket().plain()) return spawnServe(std::move(self), Next::Serve);
  while (true) {
    // An incomplete head, or one refused, is the task's to read on or to answer.
    if (connection.reader().parseHead() != HeadStatus::Ok) {
      return spawnServe(std::move(self), Next::Serve);
    }
    if (connection.timing_) connection.timing_->deadline.disarm();
    ReadRequest read = connection.readRequest();
    std::string unsent;
    Next next = connection.answerAtOnce(read, unsent);
    if (next == Next::Serve) {
      // Moved once, to where the task's frame can hold it by a pointer.
      return spawnServe(std::move(self), Next::Serve,
                        std::make_unique<ReadRequest>(std::move(read)));
    }
    connection.servedRequest_ = true;
    if (next == Next::Close || !unsent.empty() || connection.client_.closeWanted()) {
      return spawnServe(std::move(self), next, nullptr, std::move(unsent));
    }
    connection.reader().releaseIdleBuffers();
    if (!connection.reader().hasBuffered()) return park(std::move(self));
  }
}

// What exchange() does for a request that needs no task: no body to read, no client watch (the
// handler does not wait), and the reply written without waiting.
Next H1Connection::answerAtOnce(ReadRequest& read, std::string& unsent) {
  if (read.refusal || read.optionsStar || read.upgrade || reader().hasBody()) return Next::Serve;
  http::Request& request = read.request;
  http::Cancellation cancel;
  request.cancel = &cancel;
  request.remoteAddr = client_.remoteAddr();
  H1ReplyWriter reply(client_, nullptr, traitsOf(request));
  std::optional<std::string> body;
  try {
    body = handler_.answerAtOnce(reply, request);
  } catch (...) {
    logOutcome(outcomeOf(std::current_exception()), "http", client_.remoteAddr());
    return Next::Close;
  }
  request.cancel = nullptr;
  if (!body) return Next::Serve;
  if (!body->empty()) reply.writeAtOnce(*body);
  reply.finishAtOnce();
  unsent = std::move(reply.unsent());
  return reply.closeAfter() ? Next::Close : Next::KeepAlive;
}

// A plain socket is read here, before any task, into the reader; the task reads a TLS stream.
H1Connection::Input H1Connection::takeInput() {
  http::TcpStream* plain = client_.socket().plain();
  if (!plain) return Input::Some;
  char input[kWakeReadSize];
  std::optional<http::IoResult> got = plain->readNow(input);
  if (!got) return Input::None;
  if (got->ec) return Input::Ended;
  reader().append({input, got->n});
  return Input::Some;
}

asio::awaitable<void> H1Connection::serve(std::unique_ptr<H1Connection> self, Next next,
                                          std::unique_ptr<ReadRequest> read, std::string unsent) {
  H1Connection& connection = *self;
  if (read) {
    next = co_await connection.answer(*read);
    read.reset();
  } else if (!unsent.empty()) {
    http::IoResult sent = co_await connection.client_.socket().writeAll(unsent);
    unsent = std::string();
    if (sent.ec) next = Next::Close;
  }
  while (true) {
    if (next == Next::Serve) next = co_await connection.serveRequest();
    if (next == Next::TakenOver) co_return;
    connection.servedRequest_ = true;
    if (next == Next::Close || connection.client_.closeWanted()) break;
    connection.reader().releaseIdleBuffers();
    if (!connection.reader().hasBuffered()) {
      park(std::move(self));
      co_return;
    }
    next = Next::Serve;
  }
  co_await connection.close();
}

// Closing the socket ends the wait the connection is in: a parked one's readiness wait, which
// drops the record, or the reads of a lingering close.
void H1Connection::limitIdle() {
  if (!timing_ || timing_->idle.count() == 0) return;
  timing_->deadline.arm(timing_->idle, [this] { client_.socket().close(); });
}

// The head's reads end as though the client had closed, whichever wait they are in; the
// sending side stays open for the 408.
void H1Connection::limitHead() {
  if (!timing_) return;
  if (timing_->header.count() == 0) {
    timing_->deadline.disarm();
    return;
  }
  timing_->deadline.arm(timing_->header, [this] {
    timing_->headerExpired = true;
    http::Socket& socket = client_.socket().socket();
    std::error_code ignored;
    socket.shutdown(http::Socket::shutdown_receive, ignored);
    socket.cancel(ignored);
  });
}

asio::awaitable<Next> H1Connection::serveRequest() {
  limitHead();
  // A head already buffered is parsed without the reading coroutine.
  std::optional<HeadStatus> parsed = reader().parseHead();
  HeadStatus status;
  if (parsed) {
    status = *parsed;
  } else {
    status = co_await reader().readHead();
  }
  if (timing_) timing_->deadline.disarm();
  switch (status) {
    case HeadStatus::Ok:
      break;
    case HeadStatus::End:
      // RFC 9110 section 15.5.9: the server closes the connection it no longer waits on.
      if (timing_ && timing_->headerExpired) co_await refuse(408, "");
      co_return Next::Close;
    case HeadStatus::TooLarge:
      co_await refuse(431, "");
      co_return Next::Close;
    case HeadStatus::Malformed:
      co_await refuse(400, "");
      co_return Next::Close;
    case HeadStatus::VersionNotSupported:
      co_await refuse(505, "");
      co_return Next::Close;
  }
  ReadRequest read = readRequest();
  co_return co_await answer(read);
}

ReadRequest H1Connection::readRequest() {
  const RequestHead& head = reader().head();
  ReadRequest read;
  read.refusal = buildRequest(head, read.request);
  read.optionsStar = head.method == "OPTIONS" && head.target == "*";
  read.upgrade = head.upgrade;
  reader().releaseHead();
  return read;
}

asio::awaitable<Next> H1Connection::answer(ReadRequest& read) {
  if (read.refusal) {
    co_await refuse(read.refusal->status, read.refusal->reason);
    co_return Next::Close;
  }
  co_return co_await exchange(read.request, read.optionsStar, read.upgrade);
}

// From the handler's call to the end of the reply. The watch runs once the request body has
// been read to its end (at once when there is none) and until the handler has returned.
asio::awaitable<Next> H1Connection::exchange(http::Request& request, bool optionsStar,
                                             bool upgrade) {
  asio::any_io_executor executor = co_await asio::this_coro::executor;
  http::Cancellation cancel;
  request.cancel = &cancel;
  request.remoteAddr = client_.remoteAddr();
  ClientWatch watch(client_.socket(), cancel, executor);
  H1ReplyWriter reply(client_, &watch, traitsOf(request));
  // RFC 9110 section 10.1.1: an HTTP/1.0 client's "Expect" is ignored.
  bool expectContinue = request.protoMinor >= 1 && reader().hasBody() &&
                        http::anyValueHasToken(request.header, "Expect", "100-continue");
  H1Body body(client_, request.trailer, expectContinue, reply, [&] { watch.start(); });
  if (reader().hasBody()) {
    request.body = &body;
  } else {
    watch.start();
  }
  ServerOptionsHandler serverOptions;
  HandlerOutcome outcome =
      co_await callHandler(optionsStar ? serverOptions : handler_, reply, request);
  // The watch's read is cancelled now and ends while the reply is completed.
  watch.requestStop();
  cancel.fire();
  // Logged even when the handler has taken the connection over: the server caught it.
  logOutcome(outcome, "http", client_.remoteAddr());
  if (reply.takenOver()) co_return Next::TakenOver;
  bodyMayFollow_ = body.continuePending();
  // A request whose body broke off or was malformed has failed, whatever the handler made of
  // it: the client gets the server's 400 unless a reply has begun, and the connection ends
  // either way, since where the next request would begin is unknown (RFC 9112 section 8).
  if (outcome.abnormal() || reader().bodyBroken()) {
    if (reader().bodyBroken() && !reply.committed()) co_await refuse(400, "");
    co_await watch.stop();
    co_return Next::Close;
  }
  co_await reply.finish();
  co_await watch.stop();
  reader().append(watch.bytes());
  // Input after an upgrade request may already belong to the other protocol.
  if (reply.closeAfter() || upgrade || watch.clientGone() || body.continuePending()) {
    co_return Next::Close;
  }
  if (reader().bodyDone()) co_return Next::KeepAlive;
  bool discarded = co_await reader().discardBody(kMaxBodyDiscard);
  co_return discarded ? Next::KeepAlive : Next::Close;
}

asio::awaitable<void> H1Connection::refuse(int status, std::string_view reason) {
  std::string reply = refusalReply(status, reason);
  co_await client_.socket().writeAll(reply);
}

// Closing with unread input makes the kernel answer with a reset, which can destroy the
// reply before the client has read it; so when input may still come (unread bytes, a body not
// read to its end, one held back for "100 Continue") the server ends its side first and reads
// until the client closes (RFC 9112 section 9.6), or for no longer than the idle limit. A client
// that has closed, or that has nothing left to send, is closed at once.
asio::awaitable<void> H1Connection::close() {
  bool lingering = !reader().inputEnded() && (reader().hasBuffered() || !reader().bodyDone() ||
                                              bodyMayFollow_ || client_.socket().unreadInput());
  if (lingering) {
    limitIdle();
    client_.socket().shutdownSend();
    co_await reader().drainInput(kMaxDrainOnClose);
  }
  client_.socket().close();
}

}  // namespace

void startH1Connection(std::unique_ptr<http::SocketStream> conn, std::string remoteAddr,
                       http::Handler& handler, ConnectionCounts::Ticket ticket,
                       const ConnectionLimits& limits) {
  H1Connection::start(std::make_unique<H1Connection>(std::move(conn), std::move(remoteAddr),
                                                     handler, std::move(ticket), limits));
}

}  // namespace frontd::server

// The HTTP/2 server connection: an nghttp2 server session driven over the TLS stream.
//
// The connection waits for input parked on its socket, with no task; each wake-up reads what
// has come and feeds nghttp2_session_mem_recv (a stream without a socket, as the fuzz targets
// give, is read in a coroutine's loop instead). A writer task writes what
// nghttp2_session_mem_send gives while the session has frames, and each request's handler runs
// as a task of its own on the same worker. The session callbacks only record into the stream
// records; what they record is acted on in afterSessionCall(), once the session has returned.
#include "server/h2_connection.hpp"

#include <algorithm>
#include <cstring>
#include <exception>
#include <optional>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/buffer.hpp"
#include "http/deadline.hpp"
#include "http/tls_stream.hpp"
#include "http/traffic.hpp"
#include "server/h2_fields.hpp"
#include "server/h2_request.hpp"
#include "server/h2_session_memory.hpp"
#include "server/h2_stream.hpp"
#include "server/handler_call.hpp"
#include "server/workers.hpp"

namespace frontd::server {

namespace {

constexpr uint32_t kMaxConcurrentStreams = 250;
constexpr int32_t kStreamWindow = 1 << 20;
constexpr int32_t kConnectionWindow = 4 << 20;
constexpr size_t kReadBufferSize = 16 * 1024;
// Frames gathered into one write: gathering stops once a batch holds this much.
constexpr size_t kWriteBatch = 32 * 1024;

// The frames of one write, copied into a pooled block; the block has room for a batch and one
// more piece of the size nghttp2 gives (its frame buffer), so the text is rarely needed.
struct WriteBatch {
  static constexpr size_t kBlockBytes = 64 * 1024;

  Buffer block{kBlockBytes};
  size_t inBlock = 0;
  std::string overflow;  // what came once the block was full, in order

  size_t size() const { return inBlock + overflow.size(); }
  void append(const uint8_t* data, size_t n) {
    if (overflow.empty() && n <= block.size() - inBlock) {
      std::memcpy(block.get() + inBlock, data, n);
      inBlock += n;
    } else {
      overflow.append(reinterpret_cast<const char*>(data), n);
    }
  }
};

// Shared by whatever still needs it: the parked wait or the read after it, the writer task and
// the handler tasks; the ticket goes with the record.
class H2Connection final : public H2StreamHost,
                           public Drainable,
                           public std::enable_shared_from_this<H2Connection> {
 public:
  H2Connection(std::unique_ptr<http::Stream> conn, std::string remoteAddr, http::Handler& handler,
               const asio::any_io_executor& ex, const ConnectionLimits& limits,
               DrainList* drainList, ConnectionCounts::Ticket ticket = {})
      : conn_(std::move(conn)),
        remoteAddr_(std::move(remoteAddr)),
        handler_(handler),
        executor_(ex),
        ticket_(std::move(ticket)),
        drainList_(drainList),
        limits_(limits) {
    if (limits.header.count() || limits.idle.count()) deadline_.emplace(ex);
  }
  ~H2Connection() override { nghttp2_session_del(session_); }

  // Serves a stream that cannot be parked, reading it in this coroutine's loop; returns once
  // every task of the connection has finished.
  asio::awaitable<void> serve();
  // Serves tls, the stream the record was made with, parked between reads: returns at once.
  void serveParked(http::TlsStream& tls);

  nghttp2_session* session() override { return session_; }
  bool ended() const override { return ended_; }
  void wakeWriter() override;
  void trailerDue(int32_t streamId) override { trailersDue_.push_back(streamId); }
  void resetStream(H2Stream& s, uint32_t errorCode) override;
  void drain() override;

 private:
  static int onBeginFrame(nghttp2_session*, const nghttp2_frame_hd* hd, void* self);
  static int onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t flags,
                      void* self);
  static int onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* self);
  static int onDataChunkRecv(nghttp2_session*, uint8_t flags, int32_t streamId, const uint8_t* data,
                             size_t len, void* self);
  static int onStreamClose(nghttp2_session*, int32_t streamId, uint32_t errorCode, void* self);

  // What a read brought: more to come, the input's end, or input the session refused, after
  // which the writer sends GOAWAY and ends the connection.
  enum class Input { More, Ended, Refused };

  bool startSession();
  bool begin();
  Input takeInput(const Buffer& buf, const http::IoResult& read);
  asio::awaitable<void> readLoop();
  void park();
  void wake(std::error_code waited);
  static asio::awaitable<void> readWhenWritable(std::shared_ptr<H2Connection> self);
  void afterRead(Input input);
  asio::awaitable<void> writeLoop();
  bool gatherOutput(WriteBatch& batch);
  void afterSessionCall();
  void checkInitialWindow(const nghttp2_settings& settings);
  void updateStream(const std::shared_ptr<H2Stream>& stream);
  bool acceptHead(H2Stream& s);
  void startHandler(const std::shared_ptr<H2Stream>& stream);
  void takeTrailer(H2Stream& s);
  void answerDirectly(H2Stream& s, int status);
  void closeStream(int32_t streamId);
  asio::awaitable<void> serveStream(std::shared_ptr<H2Stream> stream);
  void limitWaits();
  void end();
  void sendGoawayWhenDraining();

  H2Stream* find(int32_t streamId) {
    auto it = streams_.find(streamId);
    return it == streams_.end() ? nullptr : it->second.get();
  }

  std::unique_ptr<http::Stream> conn_;
  http::TlsStream* parkedOn_ = nullptr;  // conn_, when the connection parks between reads
  std::string remoteAddr_;
  http::Handler& handler_;
  asio::any_io_executor executor_;
  ConnectionCounts::Ticket ticket_;
  DrainList* drainList_;
  bool draining_ = false;
  bool goawaySubmitted_ = false;
  H2SessionMemory memory_;  // outlives the session
  http::OpenConnection open_{http::ConnectionProtocol::H2};
  nghttp2_session* session_ = nullptr;
  bool ended_ = false;
  http::Event taskEnded_;  // a writer or a handler task has finished
  // A writer task runs only while the session has frames to send: writerDue_ while one will
  // still look at the session, writerTasks_ until each has finished. lookAgain_: something
  // was submitted since the writer last asked the session.
  bool writerDue_ = false;
  bool lookAgain_ = false;
  size_t writerTasks_ = 0;
  size_t runningHandlers_ = 0;
  std::unordered_map<int32_t, std::shared_ptr<H2Stream>> streams_;

  // Recorded by the callbacks.
  std::vector<int32_t> touched_;  // streams that received a header block or DATA
  std::vector<int32_t> closed_;
  std::vector<int32_t> trailersDue_;
  size_t unclaimedBytes_ = 0;  // DATA for streams without a record, to give back to the window
  // The open streams' windows for what the server sends, and the client's initial window, as
  // they were when the client's SETTINGS frame began.
  std::vector<int64_t> windowsBeforeSettings_;
  int64_t initialWindowBeforeSettings_ = 0;
  bool flowControlError_ = false;

  // The limits on waiting for the client, kept by one timer when there are any.
  enum class Wait { None, HeaderBlock, Idle };
  ConnectionLimits limits_;
  std::optional<http::Deadline> deadline_;
  Wait limited_ = Wait::None;
  bool headerBlockOpen_ = false;  // a header block has begun and not yet ended
  int32_t lastAnswered_ = 0;      // the highest stream given to a handler or answered here
};

H2Connection& self(void* userData) { return *static_cast<H2Connection*>(userData); }

int H2Connection::onBeginFrame(nghttp2_session* session, const nghttp2_frame_hd* hd,
                               void* userData) {
  H2Connection& c = self(userData);
  // RFC 9113 section 6.10: nothing but CONTINUATION may come inside a header block, so any
  // other frame ends one that a failed block left open.
  if (hd->type == NGHTTP2_HEADERS) {
    c.headerBlockOpen_ = true;
  } else if (hd->type != NGHTTP2_CONTINUATION) {
    c.headerBlockOpen_ = false;
  }
  if (hd->type != NGHTTP2_SETTINGS || (hd->flags & NGHTTP2_FLAG_ACK)) return 0;
  c.windowsBeforeSettings_.clear();
  for (const auto& [id, stream] : c.streams_) {
    c.windowsBeforeSettings_.push_back(nghttp2_session_get_stream_remote_window_size(session, id));
  }
  c.initialWindowBeforeSettings_ =
      nghttp2_session_get_remote_settings(session, NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE);
  return 0;
}

int H2Connection::onBeginHeaders(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  if (frame->hd.type == NGHTTP2_HEADERS && frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
    H2Connection& c = self(userData);
    c.streams_.emplace(frame->hd.stream_id, std::make_shared<H2Stream>(c, frame->hd.stream_id));
  }
  return 0;
}

int H2Connection::onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                           size_t namelen, const uint8_t* value, size_t valuelen, uint8_t,
                           void* userData) {
  H2Stream* s = self(userData).find(frame->hd.stream_id);
  if (s == nullptr || frame->hd.type != NGHTTP2_HEADERS || s->fieldsTooLarge) return 0;
  s->fieldBytes += fieldListSize(namelen, valuelen);
  if (s->fieldBytes > kMaxHeaderListSize) {
    s->fieldsTooLarge = true;
    s->headFields.clear();
    s->trailerFields.clear();
    return 0;
  }
  auto& fields = frame->headers.cat == NGHTTP2_HCAT_REQUEST ? s->headFields : s->trailerFields;
  fields.add(std::string_view(reinterpret_cast<const char*>(name), namelen),
             std::string_view(reinterpret_cast<const char*>(value), valuelen));
  return 0;
}

int H2Connection::onFrameRecv(nghttp2_session*, const nghttp2_frame* frame, void* userData) {
  H2Connection& c = self(userData);
  if (frame->hd.type == NGHTTP2_SETTINGS && !(frame->hd.flags & NGHTTP2_FLAG_ACK)) {
    c.checkInitialWindow(frame->settings);
    return 0;
  }
  if (frame->hd.type == NGHTTP2_HEADERS) c.headerBlockOpen_ = false;
  H2Stream* s = c.find(frame->hd.stream_id);
  if (s == nullptr) return 0;
  bool endStream = frame->hd.flags & NGHTTP2_FLAG_END_STREAM;
  if (frame->hd.type == NGHTTP2_HEADERS) {
    if (frame->headers.cat == NGHTTP2_HCAT_REQUEST) {
      s->headReady = true;
      s->headEndsStream = endStream;
    } else {
      s->trailerReady = true;
    }
  } else if (frame->hd.type != NGHTTP2_DATA) {
    return 0;
  }
  s->endStreamReceived = s->endStreamReceived || endStream;
  c.touched_.push_back(s->id);
  return 0;
}

// RFC 9113 section 6.9.2: a SETTINGS_INITIAL_WINDOW_SIZE that takes a stream's window past
// 2^31-1 is a connection error of type FLOW_CONTROL_ERROR. nghttp2 only resets the stream and
// leaves its window as it was, so the check follows the frame's values in order from the
// windows noted when the frame began. Windows below zero read as zero, which never makes an
// overflow of one that is none.
void H2Connection::checkInitialWindow(const nghttp2_settings& settings) {
  int64_t initial = initialWindowBeforeSettings_;
  for (size_t i = 0; i < settings.niv; ++i) {
    if (settings.iv[i].settings_id != NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE) continue;
    int64_t delta = static_cast<int64_t>(settings.iv[i].value) - initial;
    initial = settings.iv[i].value;
    for (int64_t& window : windowsBeforeSettings_) {
      window += delta;
      flowControlError_ = flowControlError_ || window > NGHTTP2_MAX_WINDOW_SIZE;
    }
  }
}

int H2Connection::onDataChunkRecv(nghttp2_session*, uint8_t, int32_t streamId, const uint8_t* data,
                                  size_t len, void* userData) {
  H2Connection& c = self(userData);
  H2Stream* s = c.find(streamId);
  if (s == nullptr) {
    c.unclaimedBytes_ += len;
    return 0;
  }
  s->inbox.append(reinterpret_cast<const char*>(data), len);
  s->bodyReceived += static_cast<int64_t>(len);
  c.touched_.push_back(streamId);
  return 0;
}

int H2Connection::onStreamClose(nghttp2_session*, int32_t streamId, uint32_t, void* userData) {
  H2Connection& c = self(userData);
  if (H2Stream* s = c.find(streamId)) s->closed = true;
  c.closed_.push_back(streamId);
  return 0;
}

bool H2Connection::startSession() {
  nghttp2_session_callbacks* callbacks;
  if (nghttp2_session_callbacks_new(&callbacks) != 0) return false;
  nghttp2_session_callbacks_set_on_begin_frame_callback(callbacks, onBeginFrame);
  nghttp2_session_callbacks_set_on_begin_headers_callback(callbacks, onBeginHeaders);
  nghttp2_session_callbacks_set_on_header_callback(callbacks, onHeader);
  nghttp2_session_callbacks_set_on_frame_recv_callback(callbacks, onFrameRecv);
  nghttp2_session_callbacks_set_on_data_chunk_recv_callback(callbacks, onDataChunkRecv);
  nghttp2_session_callbacks_set_on_stream_close_callback(callbacks, onStreamClose);

  nghttp2_option* options;
  if (nghttp2_option_new(&options) != 0) {
    nghttp2_session_callbacks_del(callbacks);
    return false;
  }
  // Windows reopen as handlers read (H2Stream::consume), not as bytes arrive.
  nghttp2_option_set_no_auto_window_update(options, 1);
  // The library would keep every closed stream (about 220 bytes) in its priority tree, as many
  // as the stream limit: a connection that had served 250 requests would hold 55 KB for a
  // scheme RFC 9113 (section 5.3) deprecates. Without them, a stream that names a closed one
  // as its parent gets the default priority, as RFC 7540 section 5.3.4 has for a parent
  // without priority information.
  nghttp2_option_set_no_closed_streams(options, 1);
  // The messaging rules refuse an absolute URL in ":path" and "OPTIONS *"; readH2RequestHead
  // makes the checks that matter instead. The flood limits stay at the library's defaults.
  nghttp2_option_set_no_http_messaging(options, 1);
  // Reply writers send no block whose list size (H2HeaderBlock::listSize) exceeds this; the
  // library's estimate of a block (12 bytes per block and per field over the texts, 5 for a
  // priority) stays below the list size (32 bytes per field), so the library never drops a
  // block they let through.
  nghttp2_option_set_max_send_header_block_length(options, kMaxHeaderListSize);
  int rv;
  {
    H2SessionMemory::Creating creating(memory_);
    rv = nghttp2_session_server_new3(&session_, callbacks, this, options, memory_.mem());
  }
  nghttp2_option_del(options);
  nghttp2_session_callbacks_del(callbacks);
  if (rv != 0) return false;

  // SETTINGS_ENABLE_CONNECT_PROTOCOL stays off: WebSockets use HTTP/1.1 connections.
  const nghttp2_settings_entry settings[] = {
      {NGHTTP2_SETTINGS_MAX_CONCURRENT_STREAMS, kMaxConcurrentStreams},
      {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE, kStreamWindow},
      {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE, kMaxHeaderListSize},
  };
  return nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)) == 0 &&
         nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0, kConnectionWindow) ==
             0;
}

// False when the session could not be made: the stream is closed.
bool H2Connection::begin() {
  if (!startSession()) {
    conn_->close();
    return false;
  }
  if (drainList_) drainList_->add(*this);
  limitWaits();
  wakeWriter();
  return true;
}

asio::awaitable<void> H2Connection::serve() {
  if (!begin()) co_return;
  // The streams and the writers use this record: whatever happens to this coroutine, it
  // waits for them before it returns.
  co_await asio::this_coro::throw_if_cancelled(false);
  co_await readLoop();
  end();
  while (writerTasks_ > 0 || runningHandlers_ > 0) co_await taskEnded_.wait();
}

void H2Connection::serveParked(http::TlsStream& tls) {
  parkedOn_ = &tls;
  if (begin()) park();
}

// An idle connection keeps no writer task, and with it no frames: one starts when the session
// may have frames to send, and ends once it has none.
void H2Connection::wakeWriter() {
  if (ended_) return;
  lookAgain_ = true;
  if (writerDue_) return;
  writerDue_ = true;
  ++writerTasks_;
  asio::co_spawn(executor_, writeLoop(), [this, self = shared_from_this()](std::exception_ptr e) {
    --writerTasks_;
    // Only an exception from the library (out of memory) ends a writer this way: the
    // connection ends with it, and the process goes on.
    if (e) {
      connectionTaskEnded(e);
      end();
    }
    taskEnded_.notify();
  });
}

H2Connection::Input H2Connection::takeInput(const Buffer& buf, const http::IoResult& read) {
  if (read.n > 0 && !ended_) {
    ssize_t rv =
        nghttp2_session_mem_recv(session_, reinterpret_cast<const uint8_t*>(buf.get()), read.n);
    afterSessionCall();
    if (rv < 0) {
      // A fatal error (bad preface, flood, ...): send GOAWAY, then let the writer end.
      nghttp2_session_terminate_session(session_, NGHTTP2_PROTOCOL_ERROR);
      wakeWriter();
      return Input::Refused;
    }
    wakeWriter();
  }
  return read.ec ? Input::Ended : Input::More;
}

asio::awaitable<void> H2Connection::readLoop() {
  while (!ended_) {
    // An idle connection holds no read buffer: one is taken once input is there.
    std::error_code waited = co_await conn_->waitReadable();
    if (waited || ended_) co_return;
    Buffer buf(kReadBufferSize);
    http::IoResult r = co_await conn_->readSome({buf.get(), buf.size()});
    Input input = takeInput(buf, r);
    if (input == Input::Refused) {
      while (writerTasks_ > 0) co_await taskEnded_.wait();
      co_return;
    }
    if (input == Input::Ended) co_return;
  }
}

// While it waits for input, the connection holds no task, frame or read buffer: the wait holds
// the record, and the read is made in its callback.
void H2Connection::park() {
  if (ended_) return;
  parkedOn_->whenReadable([self = shared_from_this()](std::error_code ec) { self->wake(ec); });
}

// A wake-up left over from input already read finds nothing, and the connection parks again.
void H2Connection::wake(std::error_code waited) {
  if (waited || ended_) {
    end();
    return;
  }
  Buffer buf(kReadBufferSize);
  std::optional<http::IoResult> read = parkedOn_->readNow({buf.get(), buf.size()});
  if (read) {
    afterRead(takeInput(buf, *read));
  } else if (parkedOn_->readWantsWrite()) {
    asio::co_spawn(executor_, readWhenWritable(shared_from_this()), connectionTaskEnded);
  } else {
    park();
  }
}

// The rare read that must first send into a full socket waits in a task of its own.
asio::awaitable<void> H2Connection::readWhenWritable(std::shared_ptr<H2Connection> self) {
  Buffer buf(kReadBufferSize);
  http::IoResult read = co_await self->conn_->readSome({buf.get(), buf.size()});
  self->afterRead(self->takeInput(buf, read));
}

void H2Connection::afterRead(Input input) {
  switch (input) {
    case Input::More:
      park();
      return;
    case Input::Ended:
      end();
      return;
    case Input::Refused:
      return;
  }
}

asio::awaitable<void> H2Connection::writeLoop() {
  // The writer starts from wakeWriter's caller, which may be in the middle of acting on what
  // the session recorded: it looks at the session only once that caller is done.
  co_await asio::post(executor_, asio::use_awaitable);
  while (!ended_) {
    lookAgain_ = false;
    WriteBatch batch;
    if (!gatherOutput(batch)) break;
    if (batch.size() == 0) {
      // What the session's last call made us submit (a trailer after the body's end) is
      // asked for before the writer ends.
      if (lookAgain_) continue;
      if (!nghttp2_session_want_read(session_) && !nghttp2_session_want_write(session_)) break;
      writerDue_ = false;
      co_return;
    }
    http::IoResult r = co_await conn_->writeAll({batch.block.get(), batch.inBlock});
    if (!r.ec && !batch.overflow.empty()) r = co_await conn_->writeAll(batch.overflow);
    if (r.ec) break;
  }
  end();
}

// Gathers frames into batch; false on a fatal session error. Each frame is copied out before
// anything else runs on the worker: the frame buffer is shared (H2SessionMemory).
bool H2Connection::gatherOutput(WriteBatch& batch) {
  while (batch.size() < kWriteBatch) {
    const uint8_t* data = nullptr;
    ssize_t n = nghttp2_session_mem_send(session_, &data);
    afterSessionCall();
    if (n < 0) return false;
    if (n == 0) break;
    batch.append(data, static_cast<size_t>(n));
  }
  return true;
}

// The callbacks record only while the session runs, so the lists do not grow here; they keep
// their capacity from call to call.
void H2Connection::afterSessionCall() {
  for (int32_t id : touched_) {
    auto it = streams_.find(id);
    if (it != streams_.end()) updateStream(it->second);
  }
  touched_.clear();
  for (int32_t id : trailersDue_) {
    if (H2Stream* s = find(id)) s->reply.submitTrailer();
  }
  trailersDue_.clear();
  for (int32_t id : closed_) closeStream(id);
  closed_.clear();
  if (unclaimedBytes_ > 0) {
    nghttp2_session_consume_connection(session_, unclaimedBytes_);
    unclaimedBytes_ = 0;
  }
  if (flowControlError_) {
    flowControlError_ = false;
    nghttp2_session_terminate_session(session_, NGHTTP2_FLOW_CONTROL_ERROR);
  }
  limitWaits();
  sendGoawayWhenDraining();
}

// Re-armed only when what the connection waits for changes, not on every frame.
void H2Connection::limitWaits() {
  if (!deadline_) return;
  Wait wait = Wait::None;
  if (headerBlockOpen_) {
    if (limits_.header.count()) wait = Wait::HeaderBlock;
  } else if (streams_.empty() && limits_.idle.count()) {
    wait = Wait::Idle;
  }
  if (wait == limited_) return;
  limited_ = wait;
  if (wait == Wait::None) {
    deadline_->disarm();
    return;
  }
  // GOAWAY names the last stream answered, not the one whose block never ended (RFC 9113
  // section 6.8: a client may retry what lies beyond it); the writer ends the connection once
  // it is out.
  deadline_->arm(wait == Wait::Idle ? limits_.idle : limits_.header, [this] {
    nghttp2_session_terminate_session2(session_, lastAnswered_, NGHTTP2_NO_ERROR);
    wakeWriter();
  });
}

void H2Connection::drain() {
  draining_ = true;
  sendGoawayWhenDraining();
  wakeWriter();
}

// RFC 9113 section 6.8: GOAWAY names the last stream the server takes; the client opens no
// more, and the connection ends once the writer finds that nghttp2 wants to neither read nor
// write, which is when the streams taken have closed. Until the client has sent a first
// stream, none is refused: a connection that began just before the drain is likely sending it.
void H2Connection::sendGoawayWhenDraining() {
  if (!draining_ || goawaySubmitted_ || ended_) return;
  int32_t last = nghttp2_session_get_last_proc_stream_id(session_);
  if (last == 0) return;
  goawaySubmitted_ = true;
  nghttp2_submit_goaway(session_, NGHTTP2_FLAG_NONE, last, NGHTTP2_NO_ERROR, nullptr, 0);
}

void H2Connection::updateStream(const std::shared_ptr<H2Stream>& stream) {
  H2Stream& s = *stream;
  bool start = s.headReady && acceptHead(s);
  s.headReady = false;
  if (s.trailerReady) {
    s.trailerReady = false;
    takeTrailer(s);
  }
  if (!s.bodyEnded && !s.bodyFailed) {
    // RFC 9113 section 8.1.1: DATA must add up to a declared "content-length".
    int64_t declared = s.request.contentLength;
    bool tooMuch = declared >= 0 && s.bodyReceived > declared;
    bool tooLittle = s.endStreamReceived && declared >= 0 && s.bodyReceived < declared;
    if (tooMuch || tooLittle) {
      resetStream(s, NGHTTP2_PROTOCOL_ERROR);
    } else if (s.endStreamReceived) {
      s.bodyEnded = true;
    }
  }
  if (s.bodyDropped || s.bodyFailed) s.discardInbox();
  // The handler starts once the DATA that came along with the head has been checked too.
  if (start && !s.endSubmitted) startHandler(stream);
  s.changed.notify();
}

// Reads the request's head; false when the stream is answered or reset without a handler.
bool H2Connection::acceptHead(H2Stream& s) {
  if (s.closed) return false;
  if (s.fieldsTooLarge) {
    answerDirectly(s, 431);
    return false;
  }
  H2RequestHead head = readH2RequestHead(s.headFields.fields(), s.headEndsStream, s.request);
  s.headFields.clear();
  if (head == H2RequestHead::Malformed) {
    resetStream(s, NGHTTP2_PROTOCOL_ERROR);
    return false;
  }
  if (head == H2RequestHead::AsteriskOptions) {
    answerDirectly(s, 200);
    return false;
  }
  // Streams closed by the client no longer count against the stream limit, but their
  // handlers may still be running: refuse new streams beyond the limit of running handlers.
  if (runningHandlers_ >= kMaxConcurrentStreams) {
    resetStream(s, NGHTTP2_REFUSED_STREAM);
    return false;
  }
  return true;
}

void H2Connection::startHandler(const std::shared_ptr<H2Stream>& stream) {
  H2Stream& s = *stream;
  lastAnswered_ = std::max(lastAnswered_, s.id);
  s.request.remoteAddr = remoteAddr_;
  s.request.cancel = &s.cancel;
  s.request.body = s.headEndsStream ? nullptr : &s.body;
  ++runningHandlers_;
  // serveStream catches what the handler throws; anything else escaping it (out of memory)
  // ends this stream only.
  // The completion may be the last to hold the connection: the pair's members go in reverse
  // order, the stream before the connection.
  asio::co_spawn(executor_, serveStream(stream),
                 [this, held = std::pair(shared_from_this(), stream)](std::exception_ptr e) {
                   --runningHandlers_;
                   if (e) {
                     connectionTaskEnded(e);
                     resetStream(*held.second, NGHTTP2_INTERNAL_ERROR);
                   }
                   taskEnded_.notify();
                 });
}

void H2Connection::takeTrailer(H2Stream& s) {
  // RFC 9113 section 8.1: a trailer block ends the stream.
  if (s.fieldsTooLarge || !s.endStreamReceived ||
      !readH2Trailer(s.trailerFields.fields(), s.request.trailer)) {
    resetStream(s, NGHTTP2_PROTOCOL_ERROR);
  }
  s.trailerFields.clear();
}

// The replies that the server gives without a handler: no body is read.
void H2Connection::answerDirectly(H2Stream& s, int status) {
  lastAnswered_ = std::max(lastAnswered_, s.id);
  s.dropBody();
  s.reply.header().set("Content-Length", "0");
  s.reply.writeStatus(status);
  s.reply.finish();
}

void H2Connection::closeStream(int32_t streamId) {
  auto it = streams_.find(streamId);
  if (it == streams_.end()) return;
  std::shared_ptr<H2Stream> s = std::move(it->second);
  streams_.erase(it);
  if (!s->bodyEnded) {
    s->bodyFailed = true;
    s->discardInbox();
  }
  s->cancel.fire();
  s->changed.notify();
}

void H2Connection::resetStream(H2Stream& s, uint32_t errorCode) {
  s.bodyFailed = s.bodyFailed || !s.bodyEnded;
  if (!ended_ && !s.closed && !s.endSubmitted) {
    s.endSubmitted = true;
    nghttp2_submit_rst_stream(session_, NGHTTP2_FLAG_NONE, s.id, errorCode);
    wakeWriter();
  }
  s.changed.notify();
}

asio::awaitable<void> H2Connection::serveStream(std::shared_ptr<H2Stream> stream) {
  HandlerOutcome outcome = co_await callHandler(handler_, stream->reply, stream->request);
  logOutcome(outcome, "http2", remoteAddr_);
  if (outcome.abnormal()) {
    resetStream(*stream, NGHTTP2_INTERNAL_ERROR);
  } else {
    stream->reply.finish();
  }
  stream->cancel.fire();
  if (!stream->bodyEnded) stream->dropBody();
}

// The connection is over: every stream fails and its cancellation fires.
void H2Connection::end() {
  if (ended_) return;
  ended_ = true;
  conn_->close();
  auto streams = std::move(streams_);
  streams_.clear();
  for (auto& [id, s] : streams) {
    s->closed = true;
    s->bodyFailed = !s->bodyEnded;
    s->cancel.fire();
    s->changed.notify();
  }
}

}  // namespace

asio::awaitable<void> serveH2Connection(std::unique_ptr<http::Stream> conn, std::string remoteAddr,
                                        http::Handler& handler, const ConnectionLimits& limits,
                                        DrainList* drainList) {
  auto connection =
      std::make_shared<H2Connection>(std::move(conn), std::move(remoteAddr), handler,
                                     co_await asio::this_coro::executor, limits, drainList);
  co_await connection->serve();
}

void startH2Connection(std::unique_ptr<http::TlsStream> conn, std::string remoteAddr,
                       http::Handler& handler, ConnectionCounts::Ticket ticket,
                       const ConnectionLimits& limits) {
  http::TlsStream& tls = *conn;
  asio::any_io_executor executor = tls.socket().get_executor();
  DrainList* drainList = ticket.drainList();
  std::make_shared<H2Connection>(std::move(conn), std::move(remoteAddr), handler, executor, limits,
                                 drainList, std::move(ticket))
      ->serveParked(tls);
}

}  // namespace frontd::server

// Tests of relayRequest against a scripted exchanger and reply writer.
#include "upstream/relay.hpp"

#include <gtest/gtest.h>

#include "fakes.hpp"
#include "http/abort.hpp"

namespace frontd::upstream {
namespace {

using testing::FakeBody;
using testing::FakeExchanger;
using testing::FakeReply;
using testing::Fields;
using testing::fieldsOf;
using testing::headerOf;
using testing::runTask;
using testing::upstreamReply;

// The log lines written while fn runs, without their date and time.
std::vector<std::string> logLinesOf(const std::function<void()>& fn) {
  ::testing::internal::CaptureStderr();
  // An exception must not leave fn, since the capture would stay open and the next CaptureStderr
  // would abort the test program. Callers that expect a throw catch it inside fn.
  fn();
  std::string text = ::testing::internal::GetCapturedStderr();
  std::vector<std::string> lines;
  for (size_t at = 0; at < text.size();) {
    // For a last line without a newline, end is npos: substr then takes the rest of the text, and
    // the step below sets at to the size, which ends the loop.
    size_t end = text.find('\n', at);
    std::string line = text.substr(at, end - at);
    // The prefix is 10 characters of date, a space, 8 of time and a space, 20 in all. A shorter
    // line is kept whole, so unexpected output still shows in the comparison.
    lines.push_back(line.size() > 20 ? line.substr(20) : line);  // "YYYY/MM/DD HH:MM:SS "
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return lines;
}

// A GET for /items/7?id=3 from 203.0.113.7, forwarded to http://b:8080/api, with the CORS
// header already on the reply as the handler leaves it.
class Relay : public ::testing::Test {
 protected:
  Relay() {
    inbound.method = "GET";
    inbound.url = *url::parseRequestURI("/items/7?id=3");
    inbound.host = "h.example:8443";
    inbound.remoteAddr = "203.0.113.7:50000";
    // Zero means no body; tests that send one set both the body and its length.
    inbound.contentLength = 0;
    inbound.cancel = &cancel;
    reply.header().set("Access-Control-Allow-Origin", "*");
  }
  // Runs the relay to its end and lets its exceptions through. FakeExchanger moves its reply out,
  // so every further call needs a new exchanger.reply, or the exchange fails. FakeReply keeps its
  // first status and adds to its events, so a test that looks at them resets it too.
  void relay() { runTask(relayRequest(reply, inbound, exchanger, target)); }
  std::vector<std::string> relayLog() {
    return logLinesOf([this] { relay(); });
  }

  url::URL target = *url::parse("http://b:8080/api");
  // Declared before inbound, which points to it, so that it is destroyed later.
  http::Cancellation cancel;
  http::Request inbound;
  FakeReply reply;
  FakeExchanger exchanger;
};

// Te is a hop-by-hop field, yet it is set again as "trailers" because one of the client's values
// asks for that, in any letter case; "deflate" is lost. It therefore comes after the fields that
// were kept. The client sent no User-Agent, so an empty one is added.
TEST_F(Relay, SendsTheRewrittenCopy) {
  inbound.header = headerOf({
      {"Connection", "X-Trace, keep-alive"},
      {"X-Trace", "1"},
      {"Keep-Alive", "timeout=5"},
      {"Te", "deflate"},
      {"Te", "Trailers"},
      {"Proxy-Authorization", "Basic YTpi"},
      {"Authorization", "Basic YTpi"},
      {"X-Forwarded-For", "198.51.100.1"},
      {"X-Forwarded-Proto", "https"},
      {"Forwarded", "for=x"},
      {"Expect", "100-continue"},
  });
  // Taken before the relay runs, to show at the end that the rewrites touched only the outbound
  // copy.
  const Fields inboundFields = fieldsOf(inbound.header);
  exchanger.reply = upstreamReply(204, {});
  relay();
  const http::Request& out = exchanger.seen;
  EXPECT_EQ(out.method, "GET");
  EXPECT_EQ(out.url.scheme, "http");
  EXPECT_EQ(out.url.host, "b:8080");
  EXPECT_EQ(out.url.requestURI(), "/api/items/7?id=3");
  EXPECT_EQ(out.host, "h.example:8443");
  // The same object, not a copy, so cancelling the inbound request also reaches the exchange with
  // the back end.
  EXPECT_EQ(out.cancel, &cancel);
  EXPECT_EQ(fieldsOf(out.header), (Fields{{"Authorization", "Basic YTpi"},
                                          {"X-Forwarded-For", "198.51.100.1, 203.0.113.7"},
                                          {"X-Forwarded-Proto", "https"},
                                          {"Forwarded", "for=x"},
                                          {"Expect", "100-continue"},
                                          {"Te", "trailers"},
                                          {"User-Agent", ""}}));
  EXPECT_EQ(fieldsOf(inbound.header), inboundFields);
}

// Connection and Upgrade are stripped first and put back only for a real upgrade, when Connection
// is reduced to "Upgrade" and the client's keep-alive is gone. A User-Agent from the client is
// passed on in place of the empty one.
TEST_F(Relay, SetsTeAndUpgradeOnlyWhenAskedFor) {
  const struct {
    const char* name;
    Fields inbound;
    Fields want;  // besides X-Forwarded-For
  } rows[] = {
      // clang-format off
      {"te without trailers", {{"Te", "deflate"}, {"User-Agent", "curl/8"}},
       {{"User-Agent", "curl/8"}}},
      {"websocket", {{"Connection", "keep-alive, Upgrade"}, {"Upgrade", "websocket"}},
       {{"Connection", "Upgrade"}, {"Upgrade", "websocket"}, {"User-Agent", ""}}},
      {"upgrade without the token", {{"Upgrade", "websocket"}}, {{"User-Agent", ""}}},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    inbound.header = headerOf(row.inbound);
    exchanger.reply = upstreamReply(204, {});
    relay();
    // A copy, because X-Forwarded-For is checked on its own and then removed, to keep it out of
    // each row's expected fields.
    http::Header got = exchanger.seen.header;
    EXPECT_EQ(got.get("X-Forwarded-For"), "203.0.113.7");
    got.del("X-Forwarded-For");
    EXPECT_EQ(fieldsOf(got), row.want);
  }
}

// The exchanger reads the outbound body while RoundTrip runs, as the upstream client does.
class BodyReadingExchanger : public FakeExchanger {
 public:
  asio::awaitable<Result<std::unique_ptr<http::UpstreamReply>>> RoundTrip(
      http::Request& request) override {
    // The relay passes a null body when the declared length is zero.
    if (request.body) {
      char buf[64];
      while (true) {
        http::IoResult got = co_await request.body->read(buf);
        // Appended before the error is looked at, since a read may return its last bytes together
        // with an error. End of body also arrives as an error and ends the loop.
        bodyRead.append(buf, got.n);
        if (got.ec) break;
      }
      // Must follow the loop: the trailer is filled by the read that reports the end of the body.
      trailerAtEnd = fieldsOf(request.trailer);
    }
    co_return co_await FakeExchanger::RoundTrip(request);
  }

  std::string bodyRead;
  Fields trailerAtEnd;  // the outbound trailer once the body has ended
};

// Only a length of 0 drops the body, even though "hello" is waiting in it; -1, an unknown length,
// is forwarded like 5.
TEST_F(Relay, CarriesTheBodyUnlessItsLengthIsZero) {
  for (int64_t length : {int64_t{0}, int64_t{-1}, int64_t{5}}) {
    SCOPED_TRACE(length);
    BodyReadingExchanger reading;
    FakeBody body(std::deque<FakeBody::Piece>{{"hello", {}}});
    inbound.body = &body;
    inbound.contentLength = length;
    reading.reply = upstreamReply(204, {});
    runTask(relayRequest(reply, inbound, reading, target));
    EXPECT_EQ(reading.seen.body == nullptr, length == 0);
    EXPECT_EQ(reading.bodyRead, length == 0 ? "" : "hello");
    EXPECT_EQ(reading.seen.contentLength, length);
    // Holds for length 0 as well, where the body is closed without having been read.
    EXPECT_TRUE(*body.closed);
  }
}

// The server fills the inbound trailer as the body ends, after the outbound copy was made.
TEST_F(Relay, SendsTheTrailerThatCameWithTheBody) {
  BodyReadingExchanger reading;
  // Runs on the read that reports the end, so the outbound request can show this value only if the
  // relay carries it over while the body is being read.
  FakeBody body(std::deque<FakeBody::Piece>{{"hello", {}}},
                [this] { inbound.trailer.add("X-Checksum", "abc"); });
  inbound.body = &body;
  inbound.contentLength = -1;
  reading.reply = upstreamReply(204, {});
  runTask(relayRequest(reply, inbound, reading, target));
  EXPECT_EQ(reading.bodyRead, "hello");
  EXPECT_EQ(reading.trailerAtEnd, (Fields{{"X-Checksum", "abc"}}));
}

// The reply's header is added to what the handler set, so both Access-Control-Allow-Origin values
// go out. The back end's own Trailer field is stripped as hop-by-hop, and a new one is built from
// the announced names.
TEST_F(Relay, AddsTheReplyAfterWhatIsSetAndSendsTrailersAfterTheBody) {
  exchanger.reply = upstreamReply(201,
                                  {{"Access-Control-Allow-Origin", "https://app.example"},
                                   {"Connection", "close, X-Hop"},
                                   {"X-Hop", "1"},
                                   {"Keep-Alive", "timeout=5"},
                                   {"Trailer", "X-Checksum"},
                                   {"Content-Type", "text/plain"},
                                   {"Date", "Mon, 01 Jan 2024"}},
                                  {}, 5);
  // Stays valid during the relay: moving the unique_ptr out of the exchanger does not move the
  // reply it owns, which the callback below writes to.
  http::UpstreamReply& upstream = *exchanger.reply;
  upstream.trailer.announce("X-Checksum");
  // Announced but never given a value: it is listed in the Trailer header and is absent from the
  // trailers sent.
  upstream.trailer.announce("X-Never");
  upstream.body =
      std::make_unique<FakeBody>(std::deque<FakeBody::Piece>{{"hel", {}}, {"lo", {}}}, [&upstream] {
        upstream.trailer.add("X-Checksum", "abc");
        // Never announced, yet both values must still reach the client's trailer.
        upstream.trailer.add("X-Late", "1");
        upstream.trailer.add("X-Late", "2");
      });
  // The flag is taken now because the relay destroys the body before the test looks at it.
  auto closed = static_cast<FakeBody&>(*upstream.body).closed;
  relay();
  EXPECT_EQ(reply.status, 201);
  EXPECT_EQ(reply.finalHeader, (Fields{{"Access-Control-Allow-Origin", "*"},
                                       {"Access-Control-Allow-Origin", "https://app.example"},
                                       {"Content-Type", "text/plain"},
                                       {"Date", "Mon, 01 Jan 2024"},
                                       {"Trailer", "X-Checksum, X-Never"}}));
  // The declared length of 5 calls for no flush after each piece; the single flush comes after the
  // last write.
  EXPECT_EQ(reply.events,
            (std::vector<std::string>{"status 201", "write hel", "write lo", "flush"}));
  EXPECT_EQ(fieldsOf(reply.trailer()),
            (Fields{{"X-Checksum", "abc"}, {"X-Late", "1"}, {"X-Late", "2"}}));
  EXPECT_TRUE(*closed);
}

// A reply is flushed after its status and after each write if its length is unknown or its type is
// text/event-stream. The type is compared without parameters, outer blanks and letter case, but as
// a whole, so "text/event-streams" stays buffered.
TEST_F(Relay, FlushesEventStreamsAndRepliesOfUnknownLength) {
  const std::vector<std::string> immediate = {"status 200", "flush",   "write a",
                                              "flush",      "write b", "flush"};
  const std::vector<std::string> buffered = {"status 200", "write a", "write b"};
  const struct {
    const char* contentType;
    int64_t contentLength;
    const std::vector<std::string>& want;
  } rows[] = {
      // clang-format off
      {"text/event-stream; charset=utf-8", 2, immediate},
      {"TEXT/EVENT-STREAM", 2, immediate},
      {" text/event-stream ;x=y", 2, immediate},
      {"text/plain", -1, immediate},
      {"text/plain", 2, buffered},
      {"text/event-streams", 2, buffered},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.contentType);
    // Without a new writer the status of the row before would stay in force and its events would
    // be counted again.
    reply = FakeReply();
    exchanger.reply = upstreamReply(200, {{"Content-Type", row.contentType}},
                                    {{"a", {}}, {"b", {}}}, row.contentLength);
    relay();
    EXPECT_EQ(reply.events, row.want);
  }
}

// The copy buffer is sized to a short declared body: each read still has room for all of it,
// and a body of unknown or large length is read 32 KiB at a time (FakeBody checks that every
// piece fits the buffer it is read into).
TEST_F(Relay, ReadsADeclaredBodyWholeAndOthersIn32KiBPieces) {
  // A piece larger than the buffer fails inside FakeBody, so a row passes only if the buffer has
  // room for its largest piece. The 70000 bytes come as 32768 + 32768 + 4464.
  const struct {
    int64_t contentLength;
    std::vector<size_t> pieces;
  } rows[] = {
      {1, {1}},          {1024, {1024}},   {1025, {1025}},
      {32767, {32767}},  {32768, {32768}}, {70000, {32768, 32768, 4464}},
      {-1, {32768, 10}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.contentLength);
    std::deque<FakeBody::Piece> body;
    size_t total = 0;
    for (size_t size : row.pieces) {
      body.push_back({std::string(size, 'x'), {}});
      total += size;
    }
    reply = FakeReply();
    exchanger.reply = upstreamReply(200, {}, std::move(body), row.contentLength);
    relay();
    EXPECT_EQ(reply.body.size(), total);
  }
}

TEST_F(Relay, InformationalRepliesTakeTheHeadersSetSoFar) {
  exchanger.interims = {{103, {{"Link", "</style.css>; rel=preload"}}}};
  exchanger.reply = upstreamReply(200, {{"Content-Type", "text/html"}}, {}, 0);
  relay();
  ASSERT_EQ(reply.informational.size(), 1u);
  EXPECT_EQ(reply.informational[0].status, 103);
  // The header set by the handler goes out with the 103, next to the Link field of the interim
  // reply.
  EXPECT_EQ(reply.informational[0].header,
            (Fields{{"Access-Control-Allow-Origin", "*"}, {"Link", "</style.css>; rel=preload"}}));
  // The header table is emptied once the informational reply is written: neither Link nor the
  // handler's Access-Control-Allow-Origin is left for the final reply.
  EXPECT_EQ(reply.finalHeader, (Fields{{"Content-Type", "text/html"}}));
  EXPECT_EQ(reply.events, (std::vector<std::string>{"informational 103", "status 200"}));
}

TEST_F(Relay, AnswersAFailedExchangeWith502) {
  exchanger.error = Error("dial tcp 127.0.0.1:9: connect: connection refused");
  EXPECT_EQ(relayLog(),
            (std::vector<std::string>{
                "http: proxy error: dial tcp 127.0.0.1:9: connect: connection refused"}));
  // The status is all that is sent: no body is written, and the error text goes only to the log.
  EXPECT_EQ(reply.events, (std::vector<std::string>{"status 502"}));
  EXPECT_EQ(reply.finalHeader, (Fields{{"Access-Control-Allow-Origin", "*"}}));
  EXPECT_EQ(reply.body, "");
}

// The byte 0x7f is not printable, so the request is refused before the exchanger is called. The
// log shows it as the four characters \x7f, never as the raw byte.
TEST_F(Relay, RefusesAnUnprintableUpgradeWithoutContactingTheBackEnd) {
  inbound.header = headerOf({{"Connection", "upgrade"}, {"Upgrade", "web\x7fsocket"}});
  EXPECT_EQ(relayLog(), (std::vector<std::string>{
                            "http: proxy error: client tried to switch to invalid protocol "
                            "\"web\\x7fsocket\""}));
  EXPECT_EQ(exchanger.calls, 0);
  EXPECT_EQ(reply.status, 502);
}

// The 200 is already written when the body breaks, so no 502 can follow and the relay throws
// SilentAbort instead. Only a real read error is logged, not a cancellation or a failed write to
// the client. Bytes that come with a read error are still delivered: "abc" and "de" give "abcde".
TEST_F(Relay, ABrokenBodyAbortsSilently) {
  const struct {
    const char* name;
    std::error_code readError;
    std::error_code writeError;
    const char* wantBody;
    std::vector<std::string> wantLog;
  } rows[] = {
      // clang-format off
      {"read error", std::make_error_code(std::errc::connection_reset), {}, "abcde",
       {"http: proxy error: read body: connection reset by peer"}},
      {"cancellation", asio::error::operation_aborted, {}, "abcde", {}},
      {"write error", {}, std::make_error_code(std::errc::broken_pipe), "", {}},
      // clang-format on
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    reply = FakeReply();
    reply.writeError = row.writeError;
    exchanger.reply = upstreamReply(200, {}, {{"abc", {}}, {"de", row.readError}}, 100);
    auto closed = static_cast<FakeBody&>(*exchanger.reply->body).closed;
    // The throw is caught inside the lambda so that the capture of the log is ended properly.
    std::vector<std::string> log = logLinesOf([this] { EXPECT_THROW(relay(), http::SilentAbort); });
    EXPECT_EQ(log, row.wantLog);
    EXPECT_EQ(reply.body, row.wantBody);
    // The body must be closed although the relay left by an exception.
    EXPECT_TRUE(*closed);
  }
}

}  // namespace
}  // namespace frontd::upstream

// What the server adds to a reply's header.
#include "http/reply_head.hpp"

#include <ctime>

#include "http/sniff.hpp"

namespace frontd::http {

// Works out which fields a reply still lacks and sets them. replyAdditions() only reads the table
// and decides; completeReplyHeader() stores that result, so both routes yield the same fields. A
// bodiless status rules out the type and length, but not the date.
bool bodyAllowedForStatus(int status) {
  return !((status >= 100 && status < 200) || status == 204 || status == 304);
}

const std::string& httpDateNow() {
  // One cache per thread needs no lock; a later call on the same thread may rewrite the returned
  // text.
  thread_local std::time_t cachedSecond = 0;
  thread_local std::string cached;
  std::time_t now = std::time(nullptr);
  if (now != cachedSecond) {
    std::tm utc{};
    gmtime_r(&now, &utc);
    char buf[40];
    size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &utc);
    cached.assign(buf, n);
    cachedSecond = now;
  }
  return cached;
}

ReplyAdditions replyAdditions(const Header& header, int status, bool isHead,
                              std::span<const char> body, bool complete) {
  ReplyAdditions added;
  // This views the thread's cached text, so use it before httpDateNow() runs there again.
  if (!header.has("Date")) added.date = httpDateNow();
  bool bodyAllowed = bodyAllowedForStatus(status);
  if (bodyAllowed && !body.empty() && !header.has("Content-Type") &&
      !header.has("Content-Encoding")) {
    added.contentType = detectContentType(body);
  }
  // A HEAD reply without bytes gets no length, since 0 could misstate GET's; an empty complete GET
  // reply gets 0.
  if (complete && bodyAllowed && !header.has("Content-Length") &&
      !header.has("Transfer-Encoding") && !(isHead && body.empty())) {
    added.contentLength = body.size();
  }
  return added;
}

void completeReplyHeader(Header& header, int status, bool isHead, std::span<const char> body,
                         bool complete) {
  ReplyAdditions added = replyAdditions(header, status, isHead, body, complete);
  if (!added.date.empty()) header.set(CanonicalName("Date"), std::string(added.date));
  if (!added.contentType.empty()) {
    header.set(CanonicalName("Content-Type"), std::string(added.contentType));
  }
  if (added.contentLength) {
    header.set(CanonicalName("Content-Length"), std::to_string(*added.contentLength));
  }
}

}  // namespace frontd::http

// The body of an HTTP/1.x request as the handler reads it: streamed from the connection.
#pragma once

#include <functional>

#include "http/header.hpp"
#include "http/stream.hpp"
#include "server/h1_client_connection.hpp"
#include "server/h1_reply_writer.hpp"

namespace frontd::server {

// Reads go to client's reader, and fail once the connection is taken over; the first one sends
// "100 Continue" when the client asked for it. atEnd runs once, when a read reports the end of
// the body.
class H1Body final : public http::Body {
 public:
  H1Body(ClientConnection& client, http::Header& trailer, bool expectContinue, H1ReplyWriter& reply,
         std::function<void()> atEnd)
      : client_(client),
        trailer_(trailer),
        expectContinue_(expectContinue),
        reply_(reply),
        atEnd_(std::move(atEnd)) {}

  asio::awaitable<http::IoResult> read(std::span<char> buf) override;
  void close() override { closed_ = true; }

  // The client still waits for "100 Continue" before it sends the body, if it sends it at all.
  bool continuePending() const { return expectContinue_; }

 private:
  ClientConnection& client_;
  http::Header& trailer_;
  bool expectContinue_;
  H1ReplyWriter& reply_;
  std::function<void()> atEnd_;
  bool closed_ = false;
};

}  // namespace frontd::server

// Package hvxclient: a Holder is one open DevTools connection to one endpoint (the browser's own or
// one tab's) with the protocol client on it, or a flattened session on the browser-level one. The
// driver holds the browser-level one; the encoder opens a page-level one on its hidden tab, or a
// session where the page endpoint cannot be reached (a browser pool routes only its own).
//
//   auto holder = hvxclient::NewHolder(ctx, endpoint);
//   auto tab = (*holder)->CreateHiddenTarget(ctx, "about:blank");
//   auto page = hvxclient::NewSessionHolder(ctx, *holder, tab->targetId);
#ifndef BROWSER_BROWSERABSTRACTIONS_HVX_CLIENT_HOLDER_H_
#define BROWSER_BROWSERABSTRACTIONS_HVX_CLIENT_HOLDER_H_

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "browser/hvx/client.h"
#include "browser/hvx/conn.h"
#include "browser/hvx/target.h"

namespace hvxclient {

// Write buffer of every connection a Holder dials itself: one frame may be up to this large.
inline constexpr std::size_t kWriteBufferSize = 103809024;  // 99 MiB

// Largest message a browser may send over its DevTools pipe: Chromium itself drops what it has
// pending past 256 MiB on a WebSocket, so nothing larger comes from a sound browser.
inline constexpr std::size_t kMaxIncomingPipeMessage = 256 * 1024 * 1024;

// How long a session Holder's Close waits for the detach.
inline constexpr std::chrono::seconds kDetachTimeout{5};

// Its fields never change after it is made, so it needs no lock; all operations may be called
// from any thread.
class Holder {
 public:
  explicit Holder(std::shared_ptr<hvx::Conn> conn) : Client(conn.get()), conn_(std::move(conn)) {}
  // A Holder on the session `session_id` of `browser`'s connection (made by NewSessionHolder).
  Holder(std::shared_ptr<Holder> browser, std::string session_id);

  // Any thread. Closes the connection (see hvx::Conn::Close); the
  // connection-closed error when it is already closed. A session Holder instead stops sending
  // on the session and detaches from it (Target.detachFromTarget on the browser connection, up
  // to kDetachTimeout); the browser connection stays open. Its error is the detach's.
  base::Status Close();

  // Any thread. Target.createTarget with url, background true and hidden true, sent through the
  // connection's own request operation: its errors (error reply, undecodable reply, message too
  // large, context ended, connection closed) come back unchanged. Without a connection: the
  // connection-closed error.
  base::Result<hvx::target::CreateTargetReply> CreateHiddenTarget(const base::Context& ctx,
                                                                  std::string_view url);

  // The typed protocol operations on this Holder's connection.
  hvx::Client Client;
  // The connection, or null.
  hvx::Conn* conn() const { return conn_.get(); }
  // The session's id for a session Holder, else empty.
  const std::string& session_id() const { return session_id_; }

 private:
  std::shared_ptr<hvx::Conn> conn_;
  std::shared_ptr<Holder> browser_;  // a session Holder's browser-level Holder
  std::string session_id_;
};

// Caller's thread. Dials `url` (write buffer kWriteBufferSize, compression requested) or, when
// given, lets `dialer` alone make the connection. Errors: the dial's error wrapped "dial HVX
// WebSocket endpoint: cause" (bad URL, refused connection, failed handshake or compression
// negotiation, context ended).
base::Result<std::shared_ptr<Holder>> NewHolder(const base::Context& ctx, std::string_view url,
                                                hvx::Dialer dialer = {});

// Any thread. A Holder on the DevTools pipe of a browser started with --remote-debugging-pipe (see
// hvx::Conn::OpenPipe; takes both descriptors over): outgoing messages up to kWriteBufferSize, as
// on a WebSocket, incoming ones up to kMaxIncomingPipeMessage. It has no page endpoint: tabs are
// reached through sessions (NewSessionHolder). Error: "open DevTools pipe: cause".
base::Result<std::shared_ptr<Holder>> NewPipeHolder(int to_browser, int from_browser);

// Any thread. Attaches to the tab `target_id` with Target.attachToTarget {targetId, flatten:
// true} on `browser`'s connection and returns a Holder whose client runs every command on that
// session and subscribes to that session's events only. Errors: the attach's, unchanged
// ("hvx.Target: AttachToTarget: …"); the connection-closed error without a connection.
base::Result<std::shared_ptr<Holder>> NewSessionHolder(const base::Context& ctx,
                                                       std::shared_ptr<Holder> browser,
                                                       const std::string& target_id);

}  // namespace hvxclient

#endif  // BROWSER_BROWSERABSTRACTIONS_HVX_CLIENT_HOLDER_H_

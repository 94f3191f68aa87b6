/*
 * Makes Holders in three ways: by dialing a WebSocket, over a pair of pipe descriptors, or as a
 * session on another Holder's connection. The first two own a connection of their own. A session
 * Holder shares its browser's connection and keeps that Holder alive, which decides what Close
 * does: end the connection, or only detach from the tab.
 */
#include "browser/browserabstractions/hvx_client/holder.h"

#include "browser/browserabstractions/hvx_client/create_target_args.h"
#include "browser/hvx/session.h"

namespace hvxclient {

// Members are initialised in declaration order, so Client comes before conn_ and starts out null
// until the body can point it at the session connection. For the same reason `browser` and
// `session_id` are still intact when conn_ is built from them, and are moved from only afterwards.
Holder::Holder(std::shared_ptr<Holder> browser, std::string session_id)
    : Client(nullptr),
      conn_(hvx::NewSessionConn(browser->conn_, session_id)),
      browser_(std::move(browser)),
      session_id_(std::move(session_id)) {
  Client = hvx::Client(conn_.get());
}

base::Status Holder::Close() {
  if (!browser_) return conn_->Close();
  QEL_RETURN_IF_ERROR(conn_->Close());  // only the first Close detaches
  // Close takes no context, so the detach gets a fresh one with its own time limit; a browser that
  // does not answer cannot block the caller for longer.
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), kDetachTimeout);
  auto detached = browser_->Client.Target.DetachFromTarget(ctx, session_id_);
  cancel();
  return detached;
}

base::Result<hvx::target::CreateTargetReply> Holder::CreateHiddenTarget(const base::Context& ctx,
                                                                        std::string_view url) {
  createTargetArgsWithHidden args;
  args.url = url;
  args.SetBackground(true);
  args.SetHidden(true);
  // The writer refers to `args` instead of copying it, so `args` has to outlive the request.
  const hvx::JSONWriter params = [&args](std::string& out) { args.WriteJSON(out); };
  boost::json::value result;
  // Sent by method name and not through the typed client, whose record has no hidden member; the
  // reply is decoded by the ordinary decoder.
  QEL_RETURN_IF_ERROR(conn_->Request(ctx, "Target.createTarget", &params, &result));
  return hvx::target::DecodeCreateTargetReply(result);
}

base::Result<std::shared_ptr<Holder>> NewHolder(const base::Context& ctx, std::string_view url,
                                                hvx::Dialer dialer) {
  hvx::DialOptions options;
  options.write_buffer_size = kWriteBufferSize;
  options.compression = true;
  options.dialer = std::move(dialer);
  auto conn = hvx::Conn::Dial(ctx, url, options);
  if (!conn) return base::Fail("dial HVX WebSocket endpoint", conn.error());
  return std::make_shared<Holder>(std::move(*conn));
}

base::Result<std::shared_ptr<Holder>> NewPipeHolder(int to_browser, int from_browser) {
  // The write limit is shared with dialed connections, so a message that fits one transport fits
  // the other.
  const hvx::PipeOptions options{.max_outgoing_message = kWriteBufferSize,
                                 .max_incoming_message = kMaxIncomingPipeMessage};
  auto conn = hvx::Conn::OpenPipe(to_browser, from_browser, options);
  if (!conn) return base::Fail("open DevTools pipe", conn.error());
  return std::make_shared<Holder>(std::move(*conn));
}

base::Result<std::shared_ptr<Holder>> NewSessionHolder(const base::Context& ctx,
                                                       std::shared_ptr<Holder> browser,
                                                       const std::string& target_id) {
  if (!browser) return base::Fail(hvx::ConnectionClosedError());
  auto session_id = browser->Client.Target.AttachToTarget(ctx, target_id);
  if (!session_id) return base::Fail(session_id.error());
  // The new Holder takes over this reference to the browser Holder, so the connection under the
  // session exists for as long as the session Holder does.
  return std::make_shared<Holder>(std::move(browser), std::move(*session_id));
}

}  // namespace hvxclient

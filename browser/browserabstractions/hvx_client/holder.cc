#include "browser/browserabstractions/hvx_client/holder.h"

#include "browser/browserabstractions/hvx_client/create_target_args.h"

namespace hvxclient {

base::Status Holder::Close() {
  if (!conn_) return base::Ok();
  return conn_->Close();
}

base::Result<hvx::target::CreateTargetReply> Holder::CreateHiddenTarget(const base::Context& ctx,
                                                                        std::string_view url) {
  if (!conn_) return base::Fail(hvx::ConnectionClosedError());
  createTargetArgsWithHidden args;
  args.url = url;
  args.SetBackground(true);
  args.SetHidden(true);
  const hvx::JSONWriter params = [&args](std::string& out) { args.WriteJSON(out); };
  boost::json::value result;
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

}  // namespace hvxclient

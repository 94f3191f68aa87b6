/*
 * Turns a message transport into request and reply calls and event subscriptions. A request enters
 * a table under a fresh id, is sent, and blocks its caller until the reader thread finds the reply
 * with that id, the context ends or the connection closes. Incoming bytes pass through the parser
 * to a dispatcher, which completes a waiting request or hands an event to the matching
 * subscriptions. One mutex guards the shared tables and the closed state, and it is released
 * before sending, waking waiters or shutting the transport down. Dialing builds the transport,
 * then the core, starts the transport with the core as receiver, and wraps the core last.
 */
#include "browser/hvx/conn.h"

#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>

#include "base/select.h"
#include "browser/hvx/dialer.h"
#include "browser/hvx/endpoint.h"
#include "browser/hvx/internal/message.h"
#include "browser/hvx/internal/message_reader.h"
#include "browser/hvx/internal/pipe_transport.h"
#include "browser/hvx/internal/str.h"
#include "browser/hvx/internal/stream_transport.h"
#include "browser/hvx/internal/subscription.h"
#include "browser/hvx/internal/transport.h"
#include "browser/hvx/internal/websocket_transport.h"

namespace hvx {

base::Error ConnectionClosedError() {
  return base::Error("connection closed", base::ErrorCode::kClosed);
}

base::Status Conn::SessionRequest(const base::Context& ctx, std::string_view session_id,
                                  std::string_view method, const JSONWriter* params,
                                  boost::json::value* result) {
  if (session_id.empty()) return Request(ctx, method, params, result);
  return base::Fail("sessions not supported");
}

base::Result<std::unique_ptr<Subscription>> Conn::SessionSubscribe(const base::Context& ctx,
                                                                   std::string_view session_id,
                                                                   std::string_view event) {
  if (session_id.empty()) return Subscribe(ctx, event);
  return base::Fail("sessions not supported");
}

namespace internal {
namespace {

// A cause is recorded when the transport ends or a message is bad; a close by the caller has none.
// Both forms carry kClosed, so callers can test the code and leave the text alone.
base::Error ClosedWithCause(const std::optional<base::Error>& cause) {
  if (!cause) return ConnectionClosedError();
  return base::Error("connection closed: " + cause->message(), base::ErrorCode::kClosed);
}

// One request waiting for its reply.
struct Pending {
  // Closed after `outcome` is set, since the waiter reads `outcome` without checking that it is
  // there.
  base::Signal done;
  std::optional<base::Result<boost::json::value>> outcome;  // set under Core::mu_ before `done`
};

// The protocol state of one connection: the table of waiting requests, the subscriptions and the
// closed state under one lock, and the reader's JSON parser on the transport's reader thread.
class Core final : public Receiver, public std::enable_shared_from_this<Core> {
 public:
  // Needs to be owned by a shared_ptr: Subscribe hands out weak_from_this(), which would be empty
  // otherwise.
  explicit Core(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

  base::Status Request(const base::Context& ctx, std::string_view session_id,
                       std::string_view method, const JSONWriter* params,
                       boost::json::value* result) {
    // A context that has already ended costs no id and sends nothing.
    if (auto err = ctx.Err()) return base::Fail(*err);
    auto pending = std::make_shared<Pending>();
    std::shared_ptr<Transport> transport;
    std::uint64_t id = 0;
    {
      std::lock_guard lock(mu_);
      if (closed_) return base::Fail(ClosedWithCause(closed_cause_));
      if (send_error_) return base::Fail(*send_error_);
      id = next_id_++;
      // Entered before sending, because the reply can reach the reader thread before Send returns
      // and would be dropped if its id were unknown.
      pending_.emplace(id, pending);
      // The copy keeps the transport alive through Send even if another thread closes the
      // connection meanwhile.
      transport = transport_;
    }
    // Sent without mu_ held, so a slow write does not stop the reader thread from completing other
    // requests.
    if (auto sent = transport->Send(internal::BuildRequest(id, method, params, session_id));
        !sent) {
      std::lock_guard lock(mu_);
      pending_.erase(id);
      // If the connection closed during the send, its recorded cause is reported in place of the
      // transport's error.
      if (closed_) return base::Fail(ClosedWithCause(closed_cause_));
      // A message that cannot go out leaves the connection unable to send: keep the error.
      if (!sent.error().Is(base::ErrorCode::kClosed)) send_error_ = sent.error();
      return sent;
    }

    // Select gives the position of what fired: 0 for the reply or the close, 1 for the context.
    if (base::Select(base::Fired(pending->done), base::Done(ctx)) == 1) {
      std::lock_guard lock(mu_);
      pending_.erase(id);  // a late reply finds no one and is dropped
      return base::Fail(*ctx.Err());
    }
    std::lock_guard lock(mu_);
    // Present whenever `done` has fired: both Dispatch and MarkClosed fill it first. A closed
    // connection arrives here as an error outcome.
    auto& outcome = *pending->outcome;
    if (!outcome) return base::Fail(std::move(outcome).error());
    if (result) *result = std::move(*outcome);
    return base::Ok();
  }

  base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx,
                                                        std::string_view session_id,
                                                        std::string_view event);

  // MarkClosed gives the transport to one caller only, so Shutdown is not run twice by competing
  // closes. The others get the closed error with the cause first recorded.
  base::Status Close() {
    std::shared_ptr<Transport> transport = MarkClosed(std::nullopt);
    if (!transport) {
      std::lock_guard lock(mu_);
      return base::Fail(ClosedWithCause(closed_cause_));
    }
    return transport->Shutdown();
  }

  // Matches by address, and does nothing if the state has already left the list, as after a close.
  void Unsubscribe(const SubscriptionState* state) {
    std::lock_guard lock(mu_);
    std::erase_if(subs_, [state](const auto& s) { return s.get() == state; });
  }

  // Reader thread.
  void OnData(std::string_view bytes, bool message_end) override {
    // The transport may still deliver bytes after a bad message; they are ignored, since the
    // parser has lost its place.
    if (failed_) return;
    auto status = reader_.Feed(bytes, message_end,
                               [this](boost::json::value value) { Dispatch(std::move(value)); });
    if (!status) Fail(status.error().message());
  }

  // The transport has ended by itself, so the pointer returned is dropped without a Shutdown. If
  // the connection was closed before, the new cause is dropped too.
  void OnEnd(const base::Error& cause) override { (void)MarkClosed(cause); }

 private:
  // Marks the connection closed, fails every waiting request, ends every subscription. Returns
  // the transport for the caller to shut down, or null when the connection was closed already.
  std::shared_ptr<Transport> MarkClosed(std::optional<base::Error> cause) {
    // The tables are moved into these locals so that waiters are woken and subscriptions ended
    // after mu_ is released.
    std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending;
    std::vector<std::shared_ptr<SubscriptionState>> subs;
    std::shared_ptr<Transport> transport;
    base::Error closed = ConnectionClosedError();
    {
      std::lock_guard lock(mu_);
      // The first close wins: later ones change neither the cause nor the outcomes.
      if (closed_) return nullptr;
      closed_ = true;
      closed_cause_ = std::move(cause);
      closed = ClosedWithCause(closed_cause_);
      pending.swap(pending_);
      subs.swap(subs_);
      transport = std::move(transport_);
      // Set under the lock and before any `done` closes, so that a woken Request finds its
      // outcome.
      for (auto& [id, p] : pending) p->outcome = base::Fail(closed);
    }
    for (auto& [id, p] : pending) p->done.Close();
    for (auto& s : subs) s->End(closed);
    return transport;
  }

  // Reader thread: a bad message ends the connection, as a failed read does.
  void Fail(std::string cause) {
    failed_ = true;
    // Null means another thread closed first and has the transport to shut down.
    if (auto transport = MarkClosed(base::Error(std::move(cause)))) (void)transport->Shutdown();
  }

  // A message with a non-empty string "method" is an event, even if it also has an id; anything
  // else is matched by id. Values that are no object, or that have no usable id, are dropped
  // without ending the connection.
  void Dispatch(boost::json::value value) {
    auto* obj = value.if_object();
    if (!obj) return;
    if (const auto* method = obj->if_contains("method");
        method && method->is_string() && !method->get_string().empty()) {
      return DeliverEvent(method->get_string(), *obj);
    }
    const auto* id_value = obj->if_contains("id");
    if (!id_value) return;
    std::uint64_t id = 0;
    // Boost.JSON parses an integer as int64 when it fits and as uint64 above that, so id 7 takes
    // the second branch. Negative, fractional and string ids match no request.
    if (const auto* u = id_value->if_uint64()) {
      id = *u;
    } else if (const auto* i = id_value->if_int64(); i && *i >= 0) {
      id = static_cast<std::uint64_t>(*i);
    } else {
      return;
    }

    std::shared_ptr<Pending> pending;
    {
      std::lock_guard lock(mu_);
      auto it = pending_.find(id);
      if (it == pending_.end()) return;  // nobody waits for it any more
      // Taken out of the table under the lock, so a second reply with the same id finds nothing.
      pending = std::move(it->second);
      pending_.erase(it);
      // An "error" of null counts as no error. A reply with neither error nor result, such as
      // {"id":3}, succeeds with a null value.
      if (const auto* error = obj->if_contains("error"); error && !error->is_null()) {
        pending->outcome = base::Fail(RPCError(*error));
      } else if (auto* result = obj->if_contains("result")) {
        pending->outcome = std::move(*result);
      } else {
        pending->outcome = boost::json::value();
      }
    }
    // Closed after the lock is released, since the woken Request takes mu_ straight away.
    pending->done.Close();
  }

  void DeliverEvent(boost::json::string_view method, boost::json::object& obj) {
    // Events of a flattened session carry its id at the top; the rest belong to this connection.
    std::string_view session;
    if (const auto* id = obj.if_contains("sessionId"); id && id->is_string()) {
      session = std::string_view(id->get_string().data(), id->get_string().size());
    }
    // Delivery works on copied pointers without mu_: Unsubscribe below locks it, and a std::mutex
    // cannot be locked twice by one thread. The copies also keep each state alive if its
    // subscription is closed meanwhile.
    std::vector<std::shared_ptr<SubscriptionState>> targets;
    {
      std::lock_guard lock(mu_);
      for (const auto& s : subs_) {
        // Name and session must both match: an event from S2 reaches neither a subscriber of S1
        // nor one with an empty session.
        if (s->event() == std::string_view(method.data(), method.size()) &&
            s->session() == session) {
          targets.push_back(s);
        }
      }
    }
    if (targets.empty()) return;
    // Stays null when the event has no params; subscribers still get it.
    boost::json::value params;
    if (auto* p = obj.if_contains("params")) params = std::move(*p);
    for (std::size_t i = 0; i < targets.size(); ++i) {
      // The last target takes the value by move, the others get copies: three subscribers cost two
      // copies, one subscriber none.
      const bool last = i + 1 == targets.size();
      // A false from Deliver takes the subscription off the list, so later events skip it.
      if (!targets[i]->Deliver(last ? std::move(params) : params)) Unsubscribe(targets[i].get());
    }
  }

  std::mutex mu_;
  bool closed_ = false;                                                  // guarded by mu_
  std::optional<base::Error> closed_cause_;                              // guarded by mu_
  // Set by a failed send and not cleared afterwards. Requests then fail with it, while events
  // still arrive and Subscribe still works.
  std::optional<base::Error> send_error_;                                // guarded by mu_
  // Shared by all sessions, so an id alone is enough to match a reply.
  std::uint64_t next_id_ = 1;                                            // guarded by mu_
  // An entry leaves when its reply comes, its send fails, its context ends or the connection
  // closes, whichever is first.
  std::unordered_map<std::uint64_t, std::shared_ptr<Pending>> pending_;  // guarded by mu_
  std::vector<std::shared_ptr<SubscriptionState>> subs_;                 // guarded by mu_
  std::shared_ptr<Transport> transport_;  // guarded by mu_; null once closed

  // Reader thread only.
  MessageReader reader_;
  // Separate from closed_ so that OnData can test it without taking mu_.
  bool failed_ = false;
};

class SubscriptionImpl final : public Subscription {
 public:
  // The weak pointer lets a subscription outlive its connection without keeping the core alive.
  SubscriptionImpl(std::shared_ptr<SubscriptionState> state, std::weak_ptr<Core> core)
      : state_(std::move(state)), core_(std::move(core)) {}
  ~SubscriptionImpl() override { Close(); }

  base::Signal Ready() override { return state_->Ready(); }
  base::Result<boost::json::value> Recv() override { return state_->Recv(); }
  void Close() override {
    // Ending comes first and does not need the core, so it works after the connection is gone. It
    // also releases the context watcher, which waits on Ended().
    state_->End(base::Error("subscription closed", base::ErrorCode::kClosed));
    if (auto core = core_.lock()) core->Unsubscribe(state_.get());
  }

 private:
  const std::shared_ptr<SubscriptionState> state_;
  const std::weak_ptr<Core> core_;
};

base::Result<std::unique_ptr<Subscription>> Core::Subscribe(const base::Context& ctx,
                                                            std::string_view session_id,
                                                            std::string_view event) {
  if (auto err = ctx.Err()) return base::Fail(*err);
  auto state =
      std::make_shared<SubscriptionState>(ctx, std::string(event), std::string(session_id));
  {
    std::lock_guard lock(mu_);
    if (closed_) return base::Fail(ClosedWithCause(closed_cause_));
    // Checked and listed under one lock, so a close running at the same time either refuses the
    // subscription or ends it; none is left waiting.
    subs_.push_back(state);
  }
  // Made before the watcher starts: if the thread cannot be created, the early return destroys
  // `sub`, which takes the state off the list again.
  auto sub = std::make_unique<SubscriptionImpl>(state, weak_from_this());
  // The subscription ends with its context; a context that can never end needs no watcher.
  if (ctx.Done() != base::Context::Background().Done()) {
    try {
      // The thread holds the state but not the core, so it does not prolong the connection. It can
      // be detached because it finishes when either the context or the subscription ends.
      std::thread([state] {
        if (base::Select(base::Done(state->ctx()), base::Fired(state->Ended())) == 0) {
          // The flag marks an end by context, for which Recv reports the error at once even with
          // events left.
          state->End(*state->ctx().Err(), /*context_ended=*/true);
        }
      }).detach();
    } catch (const std::system_error& e) {
      return base::Fail(
          internal::Cat("subscribe to ", event, ": start context watcher: ", e.what()));
    }
  }
  return sub;
}

class ConnImpl final : public Conn {
 public:
  explicit ConnImpl(std::shared_ptr<Core> core) : core_(std::move(core)) {}
  // The result is ignored, as the connection may well have been closed already.
  ~ConnImpl() override { (void)core_->Close(); }

  base::Status Request(const base::Context& ctx, std::string_view method, const JSONWriter* params,
                       boost::json::value* result) override {
    // An empty session id stands for the connection itself, and the message then has no
    // "sessionId".
    return core_->Request(ctx, {}, method, params, result);
  }
  base::Result<std::unique_ptr<Subscription>> Subscribe(const base::Context& ctx,
                                                        std::string_view event) override {
    return core_->Subscribe(ctx, {}, event);
  }
  base::Status SessionRequest(const base::Context& ctx, std::string_view session_id,
                              std::string_view method, const JSONWriter* params,
                              boost::json::value* result) override {
    return core_->Request(ctx, session_id, method, params, result);
  }
  base::Result<std::unique_ptr<Subscription>> SessionSubscribe(const base::Context& ctx,
                                                               std::string_view session_id,
                                                               std::string_view event) override {
    return core_->Subscribe(ctx, session_id, event);
  }
  base::Status Close() override { return core_->Close(); }

 private:
  const std::shared_ptr<Core> core_;
};

}  // namespace
}  // namespace internal

base::Result<std::shared_ptr<Conn>> Conn::Dial(const base::Context& ctx, std::string_view url,
                                               const DialOptions& options) {
  std::shared_ptr<internal::Transport> transport;
  if (options.dialer) {
    // A custom dialer gets the URL as given; ParseEndpoint is not run, so its scheme check does
    // not apply.
    QEL_ASSIGN_OR_RETURN(auto stream, options.dialer(ctx, url));
    // Success with a null stream becomes an error here, before a transport is built on it.
    if (!stream) return base::Fail("dialer returned no stream");
    transport = internal::NewStreamTransport(std::move(stream));
  } else {
    QEL_ASSIGN_OR_RETURN(const Endpoint endpoint, ParseEndpoint(url));
    QEL_ASSIGN_OR_RETURN(transport, internal::DialWebSocket(ctx, endpoint, options));
  }
  auto core = std::make_shared<internal::Core>(transport);
  // The core must exist before Start, since data may arrive at once. If the transport ends before
  // the next line, the caller gets a connection whose calls report the close.
  transport->Start(core);
  return std::make_shared<internal::ConnImpl>(std::move(core));
}

base::Result<std::shared_ptr<Conn>> Conn::OpenPipe(int to_browser, int from_browser,
                                                   const PipeOptions& options) {
  QEL_ASSIGN_OR_RETURN(auto transport,
                       internal::NewPipeTransport(to_browser, from_browser, options));
  // From here on a pipe runs like a WebSocket: the same core does the matching and dispatching,
  // and only the transport differs.
  auto core = std::make_shared<internal::Core>(transport);
  transport->Start(core);
  return std::make_shared<internal::ConnImpl>(std::move(core));
}

}  // namespace hvx

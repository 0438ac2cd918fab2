/*
 * Implements Conn on top of two descriptors. A read task cuts the agent's output into lines of at
 * most kMaxLine bytes and decodes each one as a frame. Responses are matched by integer id to the
 * slot that CallRaw registered in pending_ under mu_. The agent's requests are answered in an
 * answering_ task, or inline on the read task past kMaxAnswering, and its notifications go
 * straight to the Handler. Every outgoing line passes through writeFrame under wmu_. A protocol or
 * read failure goes to Fail, which keeps the first error, cancels done_ and fills every pending
 * slot with that error.
 */
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <utility>

#include "core/gofmt/gofmt.h"
#include "daemon/internal/acp_client/acp_client.h"

namespace vormel::acp_client {

const errors::Error ErrAgentClosed = errors::New("acp_client: the agent connection is closed");
const errors::Error ErrNotJSONRPC = errors::New("acp_client: the agent wrote a line that is not JSON-RPC");
const errors::Error ErrLineOverBound = errors::New("acp_client: the agent wrote a line over the bound");
const errors::Error ErrParamsEncode = errors::New("acp_client: params do not encode");
const errors::Error ErrNoPendingRequest = errors::New("acp_client: a response names no pending request");
const errors::Error ErrProtocolVersion = errors::New("acp_client: the agent speaks another ACP protocol version");
const errors::Error ErrNoSessionID = errors::New("acp_client: session/new answered no sessionId");
// The text here is only the sentinel's own; RPCError::Err puts this value first among its causes,
// and payloadOf relies on that position.
const errors::Error ErrRPC = errors::New("acp_client: json-rpc error");

namespace {

// One line on the wire.
struct frame {
  // One struct serves requests, responses and notifications; dispatch tells them apart by which of
  // method and id are present. id stays raw text, so a string id the agent sent goes back verbatim
  // in the answer.
  std::string jsonrpc;
  json::Raw id;
  std::string method;
  json::Raw params;
  json::Raw result;
  std::optional<RPCError> error;
  VORMEL_JSON(frame, "acp_client.frame", json::F(&S::jsonrpc, "jsonrpc"), json::F(&S::id, "id", json::OmitEmpty),
              json::F(&S::method, "method", json::OmitEmpty), json::F(&S::params, "params", json::OmitEmpty),
              json::F(&S::result, "result", json::OmitEmpty), json::F(&S::error, "error", json::OmitEmpty));
};

// The first 80 bytes of a line, quoted.
std::string quoted(std::string_view s) { return gofmt::Quote(s.substr(0, 80)); }

// The agent's error answers carry their record in a second, textless cause
// so that AsRPCError can read it back without parsing the message.
errors::Error payloadOf(const errors::Error& e) {
  // Only an error built by RPCError::Err has exactly these two causes in this order; anything else
  // yields an empty error, which callers test for truth.
  auto causes = e.Causes();
  if (causes.size() == 2 && causes[0].SameAs(ErrRPC)) return causes[1];
  return {};
}

// A write to an agent that has gone must fail with EPIPE rather than end the
// host: SIGPIPE is held for this thread during the write and a pending one
// it raised is taken back.
errors::Status writeAll(int fd, std::string_view data, const context::Context& input) {
  // SIGPIPE is sampled as pending before the mask changes, so a SIGPIPE that was already pending
  // is never consumed below.
  sigset_t pipe_set, old, pending;
  sigemptyset(&pipe_set);
  sigaddset(&pipe_set, SIGPIPE);
  sigemptyset(&pending);
  ::sigpending(&pending);
  const bool was_pending = sigismember(&pending, SIGPIPE) == 1;
  ::pthread_sigmask(SIG_BLOCK, &pipe_set, &old);
  errors::Status st;
  // Partial writes advance the view and loop until every byte is out.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n >= 0) {
      data.remove_prefix(std::size_t(n));
      continue;
    }
    if (errno == EINTR) continue;
    // The descriptor is non-blocking (set in the constructor), so a full pipe lands here; polling
    // on input lets CloseInput wake a writer stuck on an agent that stopped reading, returning
    // ErrClosed.
    if (errno == EAGAIN) {
      auto r = context::Poll(input, fd, POLLOUT);
      if (!r) {
        st = errors::Fail(r.error());
        break;
      }
      if (*r == context::PollResult::kCancelled) {
        st = errors::Fail(errors::ErrClosed);
        break;
      }
      continue;
    }
    st = errors::Fail(errors::FromErrno(errno));
    break;
  }
  // The signal is taken back only when this write got EPIPE and none was pending before;
  // sigtimedwait with a zero timeout removes it without waiting, retrying only on EINTR.
  if (!st && errors::IsErrno(st.error(), EPIPE) && !was_pending) {
    const timespec zero{0, 0};
    while (::sigtimedwait(&pipe_set, nullptr, &zero) < 0 && errno == EINTR) {
    }
  }
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  return st;
}

// Go's strconv.ParseInt(s, 10, 64): an optional sign, then digits only.
std::optional<std::int64_t> parseID(std::string_view s) {
  // "+5" gives 5, "-5" gives -5, "+-5" is refused by the next check, and the empty text is refused
  // too.
  std::string_view digits = s;
  if (digits.starts_with('+')) digits.remove_prefix(1);
  if (digits.empty() || (digits.starts_with('-') && s.starts_with('+'))) return std::nullopt;
  std::int64_t v = 0;
  const char* e = digits.data() + digits.size();
  auto [p, ec] = std::from_chars(digits.data(), e, v);
  // The whole text must parse and fit in 64 bits: "5x" or a quoted id such as "\"1\"" fails here,
  // and so does an out-of-range number.
  if (ec != std::errc() || p != e) return std::nullopt;
  return v;
}

}  // namespace

// The message carries code and message for people; the second cause holds the record as JSON text,
// so AsRPCError can recover data as well.
errors::Error RPCError::Err() const {
  auto rec = json::Marshal(*this);
  return errors::WrapAll(gofmt::Sprintf("acp_client: json-rpc error %d: %s", code, message),
                         {ErrRPC, errors::New(rec ? *rec : std::string())});
}

// The error itself is checked first, then its causes depth first, so an answer wrapped again by
// the caller is still found.
std::optional<RPCError> AsRPCError(const errors::Error& err) {
  if (!err) return std::nullopt;
  if (auto p = payloadOf(err)) {
    RPCError out;
    if (json::Unmarshal(p.Text(), out)) return out;
  }
  for (const auto& c : err.Causes()) {
    if (auto r = AsRPCError(c)) return r;
  }
  return std::nullopt;
}

// One request's reply: filled once, by the response or by the failure.
struct Conn::slot {
  // wake derives from the caller's context, so either that context ending or fill wakes CallRaw's
  // Wait; got tells the two apart.
  explicit slot(const context::Context& ctx) : wake(context::WithCancel(ctx)) {}
  context::WithCancelResult wake;
  std::mutex mu;
  bool got = false;
  json::Raw result;
  errors::Error err;

  void fill(json::Raw r, errors::Error e) {
    {
      std::lock_guard lk(mu);
      // The first fill wins; a later Fail on a slot that route already filled changes nothing.
      if (got) return;
      got = true;
      result = std::move(r);
      err = std::move(e);
    }
    wake.cancel();
  }
};

std::shared_ptr<Conn> Conn::New(int agent_stdout, int agent_stdin, std::shared_ptr<Handler> h) {
  std::shared_ptr<Conn> c(new Conn(agent_stdout, agent_stdin, std::move(h)));
  // The reader holds a plain pointer rather than a shared_ptr, so it does not keep the Conn alive;
  // the destructor joins it before any member goes.
  auto t = context::Thread::Start(context::Background(),
                                  [raw = c.get()](const context::Context& ctx) { raw->readLoop(ctx); });
  if (t) {
    c->reader_ = std::move(*t);
  } else {
    // If the thread cannot start, the Conn is returned already failed, so every call reports this
    // error.
    c->Fail(gofmt::Errorf("%w: read: %v", ErrAgentClosed, t.error()));
  }
  return c;
}

Conn::Conn(int rfd, int wfd, std::shared_ptr<Handler> h)
    : rfd_(rfd),
      h_(std::move(h)),
      wfd_(wfd),
      input_(context::WithCancel(context::Background())),
      done_(context::WithCancel(context::Background())),
      answering_(std::make_unique<context::Group>()) {
  // Only the write end is made non-blocking; readLoop polls before each read instead.
  if (wfd_ >= 0) (void)::fcntl(wfd_, F_SETFL, ::fcntl(wfd_, F_GETFL) | O_NONBLOCK);
}

Conn::~Conn() {
  // The reader is stopped and joined first, then the answering tasks, so no task touches the Conn
  // while Fail releases pending callers and the descriptors close.
  reader_.Stop();
  if (reader_.Joinable()) reader_.Join();
  answering_.reset();
  Fail(ErrAgentClosed);
  CloseInput();
  if (rfd_ >= 0) ::close(rfd_);
}

errors::Error Conn::paramsError(const errors::Error& e) { return gofmt::Errorf("%w: %v", ErrParamsEncode, e); }

errors::Status Conn::decodeResult(errors::Status st) {
  if (st) return st;
  return errors::Fail(gofmt::Errorf("%w: result: %v", ErrNotJSONRPC, st.error()));
}

void Conn::CloseInput() {
  // Cancelling before taking wmu_ matters: a writer holding wmu_ may be waiting in Poll on input_,
  // and only this cancel lets it return and release the lock.
  input_.cancel();
  std::lock_guard lk(wmu_);
  if (wfd_ >= 0) ::close(wfd_);
  wfd_ = -1;
}

errors::Status Conn::writeFrame(std::string line) {
  // A failed Conn writes nothing more. A write error here is returned wrapped in ErrAgentClosed
  // but does not fail the Conn.
  if (auto e = Err()) return errors::Fail(e);
  line += '\n';
  std::lock_guard lk(wmu_);
  if (wfd_ < 0) return errors::Fail(gofmt::Errorf("%w: write: %v", ErrAgentClosed, errors::ErrClosed));
  if (auto st = writeAll(wfd_, line, input_.ctx); !st) {
    return errors::Fail(gofmt::Errorf("%w: write: %v", ErrAgentClosed, st.error()));
  }
  return errors::Ok();
}

errors::Status Conn::CallRaw(const context::Context& ctx, std::string_view method, std::string_view params,
                             json::Raw* result) {
  // The slot is registered before the frame is written, so a response read the moment the line
  // lands finds it.
  auto s = std::make_shared<slot>(ctx);
  std::int64_t id = 0;
  {
    std::lock_guard lk(mu_);
    if (err_) return errors::Fail(err_);
    // Ids start at 1 and only grow, so an id given up on is never reused and a late answer to it
    // cannot reach a newer call.
    id = ++next_;
    pending_[id] = s;
  }
  // The id goes out as bare decimal text; empty params are left out of the frame.
  frame f{.jsonrpc = "2.0", .id = {std::to_string(id)}, .method = std::string(method), .params = {std::string(params)}};
  auto text = json::Marshal(f);
  if (!text) {
    dropPending(id);
    return errors::Fail(paramsError(text.error()));
  }
  // On write failure the entry is removed so the map does not keep a slot no one waits on.
  if (auto st = writeFrame(std::move(*text)); !st) {
    dropPending(id);
    return st;
  }
  // This returns on fill, on the caller's context ending, or when an outer cancel reaches the
  // derived context.
  s->wake.ctx.Wait();
  s->wake.cancel();  // the wait's own context goes with it
  std::unique_lock lk(s->mu);
  // Not filled means the caller's context ended; dropping the entry makes route ignore a late
  // response. Example text: "acp_client: slow: context deadline exceeded".
  if (!s->got) {
    lk.unlock();
    dropPending(id);
    return errors::Fail(gofmt::Errorf("acp_client: %s: %w", method, ctx.Err()));
  }
  // Either the agent's error answer or the Conn's failure, as filled in by route or Fail.
  if (s->err) return errors::Fail(s->err);
  if (result != nullptr) *result = std::move(s->result);
  return errors::Ok();
}

// No id and no pending entry: nothing waits for a reply.
errors::Status Conn::Notify(std::string_view method, std::string_view params) {
  frame f{.jsonrpc = "2.0", .method = std::string(method), .params = {std::string(params)}};
  auto text = json::Marshal(f);
  if (!text) return errors::Fail(paramsError(text.error()));
  return writeFrame(std::move(*text));
}

void Conn::dropPending(std::int64_t id) {
  std::lock_guard lk(mu_);
  pending_.erase(id);
}

void Conn::Fail(const errors::Error& err) {
  std::map<std::int64_t, std::shared_ptr<slot>> taken;
  errors::Error stored;
  {
    // Only the first error is kept; an empty err becomes ErrAgentClosed. The map is swapped out so
    // slots are filled without holding mu_.
    std::lock_guard lk(mu_);
    if (err_) return;
    err_ = err ? err : ErrAgentClosed;
    stored = err_;
    taken.swap(pending_);
  }
  // Done first, so a caller woken with the failure sees the connection done.
  done_.cancel();
  for (auto& [id, s] : taken) s->fill({}, stored);
}

errors::Error Conn::Err() const {
  std::lock_guard lk(mu_);
  return err_;
}

bool Conn::AwaitAnswers(std::chrono::nanoseconds d) {
  std::unique_lock lk(ans_mu_);
  // answers_ counts agent requests handed to tasks or answered inline; with none open this returns
  // true at once.
  return ans_cv_.wait_for(lk, d, [&] { return answers_ == 0; });
}

void Conn::readLoop(const context::Context& ctx) {
  std::string buf;
  // Saves rescanning a long partial line on every read.
  std::size_t scanned = 0;  // bytes of buf known to hold no line feed
  char chunk[65536];
  for (;;) {
    // Every whole line buffered so far.
    for (;;) {
      auto lf = buf.find('\n', scanned);
      if (lf == std::string::npos) {
        scanned = buf.size();
        break;
      }
      if (lf + 1 > kMaxLine) {
        Fail(ErrLineOverBound);
        return;
      }
      // The line feed and one trailing carriage return are dropped; empty lines, as in "\n\r\n",
      // are skipped.
      std::string_view line(buf.data(), lf);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) {
        if (auto st = dispatch(ctx, line); !st) {
          Fail(st.error());
          return;
        }
      }
      buf.erase(0, lf + 1);
      scanned = 0;
    }
    // The read below never lets buf pass kMaxLine, so a line of kMaxLine bytes still lacking its
    // feed ends the Conn here. With kMaxLine at 4194304, 4194303 bytes plus the feed fit, but
    // 4194304 bytes do not.
    if (buf.size() >= kMaxLine) {
      Fail(ErrLineOverBound);
      return;
    }
    // Cancelled means the reader was stopped, as in the destructor.
    auto r = context::Poll(ctx, rfd_, POLLIN);
    if (!r) {
      Fail(gofmt::Errorf("%w: read: %v", ErrAgentClosed, r.error()));
      return;
    }
    if (*r == context::PollResult::kCancelled) {
      Fail(ErrAgentClosed);
      return;
    }
    // The cap keeps buf within kMaxLine whatever the agent writes.
    ssize_t n = ::read(rfd_, chunk, std::min(sizeof chunk, kMaxLine - buf.size()));
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      Fail(gofmt::Errorf("%w: read: %v", ErrAgentClosed, errors::FromErrno(errno)));
      return;
    }
    if (n == 0) {
      // A last line without its line feed still counts.
      std::string_view line(buf);
      if (line.ends_with('\r')) line.remove_suffix(1);
      if (!line.empty()) {
        if (auto st = dispatch(ctx, line); !st) {
          Fail(st.error());
          return;
        }
      }
      // The resulting text ends in ": EOF", which waiting and later callers all receive.
      Fail(gofmt::Errorf("%w: %v", ErrAgentClosed, errors::ErrEOF));
      return;
    }
    buf.append(chunk, std::size_t(n));
  }
}

errors::Status Conn::dispatch(const context::Context& ctx, std::string_view line) {
  frame f;
  // A returned error makes readLoop fail the whole Conn with it.
  if (auto st = json::Unmarshal(line, f); !st || f.jsonrpc != "2.0") {
    return errors::Fail(gofmt::Errorf("%w: %s", ErrNotJSONRPC, quoted(line)));
  }
  // "id":null counts as no id, so a response with a null id is rejected below.
  const bool has_id = !f.id.empty() && f.id.text != "null";
  if (!f.method.empty()) {
    if (has_id) {
      bool inline_answer = false;
      {
        std::lock_guard lk(ans_mu_);
        // The count rises before the choice, so with kMaxAnswering at 64 the 65th open request is
        // the first answered inline.
        ++answers_;
        inline_answer = answers_ > kMaxAnswering;
      }
      if (inline_answer) {
        // An agent that keeps this many requests open waits for them:
        // reading stops until this one is answered.
        answer(ctx, std::move(f.id.text), std::move(f.method), std::move(f.params));
        return errors::Ok();
      }
      // The task captures this; answering_ is reset in the destructor before the Conn's members
      // go.
      auto st = answering_->Go([this, id = std::move(f.id.text), m = std::move(f.method),
                                p = std::move(f.params)](const context::Context& ctx) mutable {
        answer(ctx, std::move(id), std::move(m), std::move(p));
      });
      // If no task starts, the count is undone so AwaitAnswers does not wait for it.
      if (!st) {
        std::lock_guard lk(ans_mu_);
        --answers_;
        ans_cv_.notify_all();
      }
      return errors::Ok();
    }
    h_->Notification(f.method, f.params);
    return errors::Ok();
  }
  // No method and no id: neither request, notification nor response.
  if (!has_id) return errors::Fail(gofmt::Errorf("%w: %s", ErrNotJSONRPC, quoted(line)));
  return route(f.id.text, f.result, f.error);
}

errors::Status Conn::route(std::string_view id_text, const json::Raw& result, const std::optional<RPCError>& err) {
  auto id = parseID(id_text);
  // A non-integer id fails the Conn.
  if (!id) return errors::Fail(gofmt::Errorf("%w: id %s", ErrNoPendingRequest, quoted(id_text)));
  std::shared_ptr<slot> s;
  {
    std::lock_guard lk(mu_);
    auto it = pending_.find(*id);
    // Typically the response to a call whose context ended and which dropped its entry.
    if (it == pending_.end()) return errors::Ok();  // never sent, or given up
    s = std::move(it->second);
    pending_.erase(it);
  }
  if (err) {
    // The agent's error reaches only this caller; the Conn stays healthy.
    s->fill({}, err->Err());
  } else {
    s->fill(result, {});
  }
  return errors::Ok();
}

void Conn::answer(const context::Context& ctx, std::string id, std::string method, json::Raw params) {
  Answer a = h_->Request(ctx, method, params);
  frame f{.jsonrpc = "2.0", .id = {std::move(id)}};
  if (a.error) {
    f.error = std::move(a.error);
  } else {
    // A response needs a result member, and an empty Raw would be omitted, so it is written as
    // null.
    f.result = a.result.empty() ? json::Raw{"null"} : std::move(a.result);
  }
  auto text = json::Marshal(f);
  // If the handler's result does not encode, the agent gets an internal error -32603 instead; if
  // the error itself does not encode, nothing is written.
  if (!text && !f.error) {
    f.result = {};
    f.error = RPCError{.code = -32603, .message = "result does not encode"};
    text = json::Marshal(f);
  }
  if (text) (void)writeFrame(std::move(*text));  // a failed write is the connection's end, seen elsewhere
  // The count falls only after the write, so AwaitAnswers returning true means the answers were
  // written or attempted.
  std::lock_guard lk(ans_mu_);
  --answers_;
  ans_cv_.notify_all();
}

errors::Result<Initialized> Conn::Initialize(const context::Context& ctx) {
  // Only the version is set; every client capability goes out as false.
  InitializeParams p{.protocolVersion = kProtocolVersion};
  InitializeResult r;
  if (auto st = Call(ctx, "initialize", p, &r); !st) return errors::Fail(st.error());
  // A version mismatch fails this call only, e.g. "...: 2, this client speaks 1"; the Conn itself
  // is not failed.
  if (r.protocolVersion != kProtocolVersion) {
    return errors::Fail(
        gofmt::Errorf("%w: %d, this client speaks %d", ErrProtocolVersion, r.protocolVersion, kProtocolVersion));
  }
  return Initialized{.protocolVersion = r.protocolVersion,
                     .capabilities = r.agentCapabilities,
                     .agentInfo = std::move(r.agentInfo),
                     .authMethods = std::move(r.authMethods)};
}

errors::Result<std::string> Conn::NewSession(const context::Context& ctx, std::string_view cwd,
                                             const std::vector<MCPServerStdio>& servers) {
  NewSessionParams p{.cwd = std::string(cwd), .mcpServers = servers};
  NewSessionResult r;
  if (auto st = Call(ctx, "session/new", p, &r); !st) return errors::Fail(st.error());
  // A missing sessionId decodes as empty and lands here too.
  if (r.sessionId.empty()) return errors::Fail(ErrNoSessionID);
  return r.sessionId;
}

errors::Status Conn::LoadSession(const context::Context& ctx, std::string_view session_id, std::string_view cwd,
                                 const std::vector<MCPServerStdio>& servers) {
  LoadSessionParams p{.sessionId = std::string(session_id), .cwd = std::string(cwd), .mcpServers = servers};
  // The typed null lets Call deduce R while ignoring the result.
  return Call(ctx, "session/load", p, static_cast<json::Raw*>(nullptr));
}

errors::Result<std::string> Conn::Prompt(const context::Context& ctx, std::string_view session_id,
                                         const std::vector<ContentBlock>& blocks) {
  PromptParams p{.sessionId = std::string(session_id), .prompt = blocks};
  PromptResult r;
  // A result that does not decode comes back as ErrNotJSONRPC through decodeResult, without
  // failing the Conn.
  if (auto st = Call(ctx, "session/prompt", p, &r); !st) return errors::Fail(st.error());
  return r.stopReason;
}

errors::Status Conn::Cancel(std::string_view session_id) {
  // Sent as a notification: no id, so no reply is awaited.
  auto text = json::Marshal(CancelParams{.sessionId = std::string(session_id)});
  if (!text) return errors::Fail(paramsError(text.error()));
  return Notify("session/cancel", *text);
}

}  // namespace vormel::acp_client

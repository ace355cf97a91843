// The TCP server on standalone Asio; see TcpServer.h. Each connection lives on
// one loop: its socket, its output and its flags are touched only there, so
// they need no lock. A connection waits for input with a small read of its
// own; what does not fit is read into the loop's own large buffer, so an
// idle connection holds half a kilobyte.
#include "platform/DiskPool.h"
#include "platform/LoopThread.h"
#include "platform/TcpServer.h"

#include "platform/Address.h"
#include "platform/ProxyHeader.h"

#ifndef _WIN32
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <asio.hpp>
#include <memory>
#include <condition_variable>
#include <future>
#include <list>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>
#include <unordered_map>
#include <vector>

#ifdef _WIN32
#include <mstcpip.h>  // after Asio's winsock2.h
#endif

namespace moxf {

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// What a quiet connection's waiting read holds, and how many reads that
// small buffer would have held it takes before a grown one is given back.
constexpr size_t kIdleRead = 512;
constexpr int kQuietReads = 8;
// Output beyond this waits for the peer to read before more input is taken.
constexpr size_t kMaxPendingOut = 256 * 1024;
// A buffer that grew past this is given back once it is empty again.
constexpr size_t kKeepCapacity = 64 * 1024;
// The kernel clamps the backlog to what the system allows.
constexpr int kBacklog = 65535;

using asio::ip::tcp;

// Probes on a quiet connection, so that a peer that vanished without a FIN
// or RST (a handheld that lost its link) is found in about 90 s rather than
// by the idle sweep. A failure leaves the connection as it is.
void SetKeepAlive(tcp::socket& ASocket) {
  asio::error_code ec;
  ASocket.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(_WIN32)
  tcp_keepalive values{};
  values.onoff = 1;
  values.keepalivetime = static_cast<ULONG>(TTcpServer::kKeepAliveIdleS) * 1000;
  values.keepaliveinterval = static_cast<ULONG>(TTcpServer::kKeepAliveIntervalS) * 1000;
  DWORD returned = 0;
  WSAIoctl(ASocket.native_handle(), SIO_KEEPALIVE_VALS, &values, sizeof values, nullptr, 0,
           &returned, nullptr, nullptr);
#else
  using TTcpInt = int;
#ifdef TCP_KEEPIDLE
  ASocket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPIDLE>(
                         static_cast<TTcpInt>(TTcpServer::kKeepAliveIdleS)),
                     ec);
#endif
#ifdef TCP_KEEPINTVL
  ASocket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPINTVL>(
                         static_cast<TTcpInt>(TTcpServer::kKeepAliveIntervalS)),
                     ec);
#endif
#ifdef TCP_KEEPCNT
  ASocket.set_option(asio::detail::socket_option::integer<IPPROTO_TCP, TCP_KEEPCNT>(
                         static_cast<TTcpInt>(TTcpServer::kKeepAliveProbes)),
                     ec);
#endif
#endif
}

struct TLoop {
  asio::io_context Io{1};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> Guard;
  std::thread Thread;
};

// A listening socket with a retry timer of its own, so that a failed accept
// on one address family never cancels the retry of the other.
struct TListener {
  explicit TListener(asio::io_context& AIo) : Acceptor(AIo), Retry(AIo) {}
  tcp::acceptor Acceptor;
  asio::steady_timer Retry;
};

}  // namespace

class TAsioConn;

struct TTcpServer::TImpl {
  TTcpServer* Owner = nullptr;
  std::vector<std::unique_ptr<TLoop>> Loops;
  std::vector<std::unique_ptr<TListener>> Listeners;
  size_t NextLoop = 0;  // touched by the accepting loop only
  std::mutex Mutex;
  std::condition_variable Cond;
  std::list<std::shared_ptr<TAsioConn>> Conns;        // guarded by Mutex
  std::unordered_map<std::string, size_t> PerAddress;  // open connections by peer; guarded by Mutex
  bool Accepting = false;                              // guarded by Mutex

  void Accept(TListener& AListener);
  void Accepted(TLoop& ALoop, tcp::socket ASocket);
  void RetryLater(TListener& AListener);
  // A connection whose PROXY header named its client: the penalties and the
  // limit by address, as a direct one meets them at accept. False when it
  // was refused (told, and closing).
  bool Admit(TAsioConn& AConn);
  // ACounted: the peer is among PerAddress.
  void Remove(std::list<std::shared_ptr<TAsioConn>>::iterator AIt, const std::string& APeer,
              bool ACounted);
};

class TAsioConn : public TConnContext, public std::enable_shared_from_this<TAsioConn> {
 public:
  // Served: input goes to OnInput. Sniffing: a direct client whose first
  // bytes are looked at for a PROXY signature. AwaitingHeader: a balancer's
  // connection, not yet served, whose header is read.
  enum class TPhase { Served, Sniffing, AwaitingHeader };

  TAsioConn(TTcpServer::TImpl& AServer, tcp::socket ASocket, std::string APeer, int APort)
      : FServer(AServer), FSocket(std::move(ASocket)), FPeer(std::move(APeer)), FPort(APort) {}

  std::list<std::shared_ptr<TAsioConn>>::iterator Self;  // its place in Conns
  TPhase Phase = TPhase::Served;  // set before Start; then touched on the loop only
  // Its peer is counted in PerAddress: set at accept, or by Admit on its loop.
  bool Counted = false;

  bool Connected() override { return !FClosing.load(); }
  std::string PeerIP() override { return FPeer; }
  int PeerPort() override { return FPort; }

  void Disconnect() override {
    if (FClosing.exchange(true)) return;
    asio::post(FSocket.get_executor(), [self = shared_from_this()] { self->CloseSocket(); });
  }

  void RunBlocking(std::function<void()> AWork, std::function<void()> ADone) override {
    RunBlockingOn(FServer.Owner->Disk, std::move(AWork), std::move(ADone));
  }

  void RunBlockingOn(TDiskPool* APool, std::function<void()> AWork,
                     std::function<void()> ADone) override {
    ++FBlocking;
    auto self = shared_from_this();
    auto done = Resume(std::move(ADone));
    if (!APool) {
      // No pool was given: the owner chose to run its work here, in place.
      TLoopThreadMark inPlace(false);
      Guard([&] { AWork(); });
      asio::post(FSocket.get_executor(), std::move(done));
      return;
    }
    APool->Post([self, AWork = std::move(AWork), done = std::move(done)]() mutable {
      self->Guard([&] { AWork(); });
      // What the work holds goes before the connection goes on.
      AWork = nullptr;
      asio::post(self->FSocket.get_executor(), std::move(done));
    });
  }

  void RunAside(TDiskPool* APool, std::function<void()> AWork,
                std::function<void()> ADone) override {
    TDiskPool* const pool = APool ? APool : FServer.Owner->Disk;
    if (!pool) {
      RunBlockingOn(nullptr, std::move(AWork), std::move(ADone));
      return;
    }
    ++FAside;
    auto self = shared_from_this();
    auto done = [self, ADone = std::move(ADone)]() mutable {
      self->Guard([&] { ADone(); });
      --self->FAside;
      self->Flush();
      self->ArmRead();
      self->MaybeFinish();
    };
    pool->Post([self, AWork = std::move(AWork), done = std::move(done)]() mutable {
      self->Guard([&] { AWork(); });
      AWork = nullptr;
      asio::post(self->FSocket.get_executor(), std::move(done));
    });
  }

  void Delay(int AMs, std::function<void()> ADone) override {
    ++FBlocking;
    auto done = Resume(std::move(ADone));
    // A connection already closing waits no longer.
    Schedule(FClosing.load() ? 0 : AMs,
             [done = std::move(done)](const asio::error_code&) mutable { done(); });
  }

  void RunAfter(int AMs, std::function<void()> AFn) override {
    if (FClosing.load()) return;
    Schedule(AMs, [self = shared_from_this(), AFn = std::move(AFn)](const asio::error_code& AError) {
      if (AError || self->FClosing.load() || self->FFinished) return;
      self->Guard([&] { AFn(); });
      self->Flush();
      self->MaybeFinish();
    });
  }

  void Start() {
    asio::error_code ec;
    FSocket.non_blocking(true, ec);
    FSocket.set_option(tcp::no_delay(true), ec);
    if (Phase == TPhase::AwaitingHeader) {
      // No prompt before the header: the balancer's connection is not served yet.
      if (const int ms = FServer.Owner->HeaderTimeoutMs.load(); ms > 0)
        Schedule(ms, [self = shared_from_this()](const asio::error_code& AError) {
          if (AError || self->FClosing.load() || self->Phase != TPhase::AwaitingHeader) return;
          self->Reject(TTcpServer::TProxyRejection::Late, "no PROXY header in time");
        });
    } else {
      Open();
    }
    FConnected = true;
    Flush();
    ArmRead();
    MaybeFinish();
  }

 private:
  // Runs a handler; what escapes it is reported and ends the connection.
  template <typename F>
  void Guard(F&& AFn) {
    try {
      AFn();
    } catch (const std::exception& e) {
      Report(e.what());
    } catch (...) {
      Report("unknown failure");
    }
  }
  void Report(const std::string& AText) {
    try {
      if (FServer.Owner->OnException) FServer.Owner->OnException(shared_from_this(), AText);
    } catch (...) {
    }
    Disconnect();
  }

  // What ends a RunBlocking or a Delay: ADone on the loop, then output and
  // input go on (or the connection finishes).
  std::function<void()> Resume(std::function<void()> ADone) {
    return [self = shared_from_this(), ADone = std::move(ADone)]() mutable {
      self->Guard([&] { ADone(); });
      --self->FBlocking;
      if (self->FBlocking == 0 && !self->FHeld.empty() && !self->FClosing.load()) {
        const std::string held = std::move(self->FHeld);
        self->FHeld.clear();
        self->Guard([&] { self->FServer.Owner->OnInput(self, held.data(), held.size()); });
      }
      self->Flush();
      self->ArmRead();
      self->MaybeFinish();
    };
  }

  void Open() {
    FOpened = true;
    Guard([&] {
      if (FServer.Owner->OnConnect) FServer.Owner->OnConnect(shared_from_this());
    });
  }

  // Closes a connection for its PROXY header (or its lack) before it is served.
  void Reject(TTcpServer::TProxyRejection AWhat, const std::string& AWhy) {
    FHeader.clear();
    FHeader.shrink_to_fit();
    Guard([&] {
      if (FServer.Owner->OnProxyRejected) FServer.Owner->OnProxyRejected(FPeer, FPort, AWhat, AWhy);
    });
    Disconnect();
  }

  // The bytes of a balancer's connection until its header is whole; then
  // the connection is served as its client's, and what followed the header
  // is its first input.
  void TakeHeader(const char* AData, size_t AN) {
    FHeader.append(AData, AN);
    TProxyHeader header;
    std::string why;
    switch (ParseProxyHeader(FHeader.data(), FHeader.size(), header, why)) {
      case TProxyParse::Incomplete:
        return;
      case TProxyParse::Malformed:
        Reject(TTcpServer::TProxyRejection::Malformed, why);
        return;
      case TProxyParse::Complete:
        break;
    }
    const std::string rest = FHeader.substr(header.Length);
    FHeader.clear();
    FHeader.shrink_to_fit();
    if (header.HasAddress) {
      FPeer = header.Address;
      FPort = header.Port;
    }
    Phase = TPhase::Served;
    if (!FServer.Admit(*this)) return;
    Open();
    Flush();
    if (!rest.empty() && !FClosing.load()) Deliver(rest.data(), rest.size());
  }

  // A direct client's first bytes, held while they could still be a PROXY
  // signature: a client must not name its own address.
  void Sniff(const char* AData, size_t AN) {
    FHeader.append(AData, AN);
    switch (MatchProxySignature(FHeader.data(), FHeader.size())) {
      case TProxySignature::Full:
        Reject(TTcpServer::TProxyRejection::NotListed, "PROXY header from a peer not listed");
        return;
      case TProxySignature::Partial:
        return;
      case TProxySignature::None:
        break;
    }
    Phase = TPhase::Served;
    const std::string first = std::move(FHeader);
    FHeader.clear();
    FHeader.shrink_to_fit();
    Deliver(first.data(), first.size());
  }

  // A timer of this connection; CloseSocket cancels every one still waiting.
  template <typename F>
  void Schedule(int AMs, F&& AOnExpiry) {
    auto timer = std::make_shared<asio::steady_timer>(FSocket.get_executor());
    timer->expires_after(std::chrono::milliseconds(AMs < 0 ? 0 : AMs));
    FTimers.push_back(timer);
    timer->async_wait([self = shared_from_this(), timer,
                       fn = std::forward<F>(AOnExpiry)](const asio::error_code& AError) mutable {
      self->FTimers.remove(timer);
      fn(AError);
    });
  }

  // Input waits while the connection closes, while disk work runs and while
  // the peer leaves too much output unread.
  bool Paused() const {
    return FClosing.load() || FBlocking > 0 || Out.size() - FSent > kMaxPendingOut;
  }

  // Schedules a read attempt. A wait for input is only ever started right
  // after a read took everything there was, so no readiness edge can be missed.
  void ArmRead() {
    if (FReading || Paused()) return;
    FReading = true;
    asio::post(FSocket.get_executor(), [self = shared_from_this()] {
      self->FReading = false;
      self->Readable();
    });
  }

  // Waits for input with a read of the connection's own small buffer, so that
  // the wait costs no system call of its own: the reactor reads when the
  // socket becomes readable, and a read that took everything leaves the
  // next wait to the readiness event alone. A read that filled the buffer
  // goes on with the loop's large one; a connection that keeps filling it
  // gets a larger one, and goes back to the small one once it is quiet.
  void WaitReadable() {
    FReading = true;
    if (!FIn) FIn = std::make_unique<char[]>(FInCap);
    FSocket.async_read_some(
        asio::buffer(FIn.get(), FInCap),
        [self = shared_from_this()](const asio::error_code& AError, size_t AN) {
          self->FReading = false;
          if (!self->Take(AError, self->FIn.get(), AN)) return;
          const bool full = AN == self->FInCap;
          self->Resize(AN);
          if (full)
            self->Readable();
          else if (!self->Paused())
            self->WaitReadable();
          else
            self->MaybeFinish();
        });
  }

  // Fits the wait's buffer to what the reads bring.
  void Resize(size_t AN) {
    size_t cap = FInCap;
    if (AN == FInCap && FInCap < kReadChunk) {
      cap = std::min(FInCap * 16, kReadChunk);
      FQuietReads = 0;
    } else if (AN <= kIdleRead && FInCap > kIdleRead) {
      if (++FQuietReads >= kQuietReads) cap = kIdleRead;
    } else {
      FQuietReads = 0;
    }
    if (cap == FInCap) return;
    FIn.reset();
    FInCap = cap;
    FQuietReads = 0;
  }

  // Hands what was read to the owner; false when input has ended here.
  bool Take(const asio::error_code& AError, const char* AData, size_t AN) {
    if (AError) {
      // The peer closed its side, or the socket failed: input ends here.
      if (AError != asio::error::eof && AError != asio::error::bad_descriptor &&
          AError != asio::error::operation_aborted)
        Guard([&] {
          if (FServer.Owner->OnReadFailure)
            FServer.Owner->OnReadFailure(shared_from_this(),
                                         AError == asio::error::connection_reset
                                             ? std::string(TTcpServer::kPeerReset)
                                             : AError.message());
        });
      // The close cancels the timers, then finishes; a close already under
      // way only waited for this read.
      if (FClosing.load())
        MaybeFinish();
      else
        Disconnect();
      return false;
    }
    if (FClosing.load()) {
      MaybeFinish();
      return false;
    }
    if (Phase == TPhase::AwaitingHeader)
      TakeHeader(AData, AN);
    else if (Phase == TPhase::Sniffing)
      Sniff(AData, AN);
    else
      Deliver(AData, AN);
    return true;
  }

  // Input for the owner, as it arrived.
  void Deliver(const char* AData, size_t AN) {
    // Input that arrives while disk work or a delay runs waits for its end.
    if (FBlocking > 0) {
      FHeld.append(AData, AN);
      return;
    }
    Guard([&] { FServer.Owner->OnInput(shared_from_this(), AData, AN); });
    const bool answered = !Out.empty();
    Flush();
    if (answered && Out.empty() && !FClosing.load() && FServer.Owner->OnSent) {
      Guard([&] { FServer.Owner->OnSent(shared_from_this()); });
      Flush();
    }
  }

  void Readable() {
    thread_local std::vector<char> buffer(kReadChunk);
    // A few reads per turn, so that one busy peer cannot starve the others.
    for (int turn = 0; turn < 4; ++turn) {
      if (Paused()) {
        MaybeFinish();
        return;
      }
      asio::error_code ec;
      size_t n = FSocket.read_some(asio::buffer(buffer), ec);
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        WaitReadable();
        return;
      }
      if (!Take(ec, buffer.data(), n)) return;
      // A read that did not fill the buffer took all there was: wait for
      // more rather than pay for a read that finds nothing. Data that comes
      // after that read raises a readiness event of its own.
      if (n < buffer.size() && !Paused()) {
        WaitReadable();
        return;
      }
    }
    ArmRead();
  }

  // Sends what the handlers queued, in as few writes as the socket allows.
  void Flush() {
    if (FWriting || FSent >= Out.size()) return;
    if (FSocket.is_open()) {
      asio::error_code ec;
      while (FSent < Out.size()) {
        size_t n = FSocket.write_some(asio::buffer(Out.data() + FSent, Out.size() - FSent), ec);
        if (ec) break;
        FSent += n;
      }
      if (ec == asio::error::would_block || ec == asio::error::try_again) {
        FWriting = true;
        FSocket.async_wait(tcp::socket::wait_write,
                           [self = shared_from_this()](const asio::error_code& AError) {
                             self->FWriting = false;
                             if (AError) {
                               self->DropOutput(AError.message());
                             } else {
                               self->Flush();
                               self->ArmRead();
                             }
                             self->MaybeFinish();
                           });
        return;
      }
      if (ec) {
        DropOutput(ec.message());
        return;
      }
    } else {
      DropOutput("Socket is closed");
      return;
    }
    // A buffer that grew for a burst is given back once the bursts are over,
    // so an idle connection holds no more than a few bytes.
    if (Out.capacity() > kKeepCapacity && Out.size() < kKeepCapacity / 4) {
      Out.clear();
      Out.shrink_to_fit();
    }
    Out.clear();
    FSent = 0;
  }

  void DropOutput(const std::string& AText) {
    if (FSent < Out.size()) {
      Guard([&] {
        if (FServer.Owner->OnWriteFailure)
          FServer.Owner->OnWriteFailure(shared_from_this(), Out, FSent, AText);
      });
    }
    Out.clear();
    Out.shrink_to_fit();
    FSent = 0;
    Disconnect();
  }

  void CloseSocket() {
    asio::error_code ec;
    FSocket.shutdown(tcp::socket::shutdown_both, ec);
    FSocket.cancel(ec);
    for (auto& timer : FTimers) timer->cancel();
    MaybeFinish();
  }

  // The disconnect handler runs once nothing of this connection is pending.
  void MaybeFinish() {
    if (!FClosing.load() || FFinished || FReading || FWriting || FBlocking > 0 || FAside > 0)
      return;
    if (!FConnected) return;  // Start has not run yet; it calls back here
    FFinished = true;
    // No timer outlives the connection's end: one still held when the loop
    // is gone could not be destroyed safely.
    for (auto& timer : FTimers) timer->cancel();
    FTimers.clear();
    // A balancer's connection closed before its header was whole was never served.
    if (FOpened)
      Guard([&] {
        if (FServer.Owner->OnDisconnect) FServer.Owner->OnDisconnect(shared_from_this());
      });
    asio::error_code ec;
    FSocket.close(ec);
    Out.clear();
    Out.shrink_to_fit();
    FServer.Remove(Self, FPeer, Counted);
  }

  TTcpServer::TImpl& FServer;
  tcp::socket FSocket;
  std::string FPeer;
  int FPort;
  std::atomic<bool> FClosing{false};
  size_t FSent = 0;  // bytes of Out already written
  int FBlocking = 0;
  int FAside = 0;  // work run aside (input goes on) not yet ended
  bool FReading = false, FWriting = false, FConnected = false, FFinished = false;
  bool FOpened = false;  // OnConnect has run
  std::string FHeader;   // the PROXY header so far, or a direct client's first bytes
  std::unique_ptr<char[]> FIn;  // the buffer of the read that waits for input
  size_t FInCap = kIdleRead;
  int FQuietReads = 0;  // reads in a row that the small buffer would have held
  std::string FHeld;    // input that arrived during disk work or a delay
  std::list<std::shared_ptr<asio::steady_timer>> FTimers;  // waiting ones
};

void TTcpServer::TImpl::Remove(std::list<std::shared_ptr<TAsioConn>>::iterator AIt,
                               const std::string& APeer, bool ACounted) {
  // Notified under the lock: once it is released, Deactivate may return.
  std::lock_guard<std::mutex> g(Mutex);
  Conns.erase(AIt);
  if (auto it = PerAddress.find(APeer);
      ACounted && it != PerAddress.end() && --it->second == 0)
    PerAddress.erase(it);
  Cond.notify_all();
}

void TTcpServer::TImpl::Accept(TListener& AListener) {
  TLoop& loop = *Loops[NextLoop++ % Loops.size()];
  AListener.Acceptor.async_accept(
      loop.Io, [this, &AListener, &loop](const asio::error_code& AError, tcp::socket ASocket) {
        if (AError == asio::error::operation_aborted) return;
        if (AError) {
          try {
            if (Owner->OnListenException) Owner->OnListenException(AError.message());
          } catch (...) {
          }
          // Out of descriptors or memory: give the connections a moment to end.
          RetryLater(AListener);
          return;
        }
        try {
          Accepted(loop, std::move(ASocket));
        } catch (...) {
          // Out of memory for this connection: it closes with its socket.
        }
        try {
          Accept(AListener);
        } catch (...) {
          RetryLater(AListener);
        }
      });
}

void TTcpServer::TImpl::RetryLater(TListener& AListener) {
  AListener.Retry.expires_after(std::chrono::milliseconds(Owner->AcceptRetryMs));
  AListener.Retry.async_wait([this, &AListener](const asio::error_code& AWait) {
    if (!AWait) Accept(AListener);
  });
}

void TTcpServer::TImpl::Accepted(TLoop& ALoop, tcp::socket ASocket) {
  asio::error_code ec;
  auto peer = ASocket.remote_endpoint(ec);
  std::string text = ec ? std::string() : peer.address().to_string();
  const int port = ec ? 0 : peer.port();
  SetKeepAlive(ASocket);
  auto conn = std::make_shared<TAsioConn>(*this, std::move(ASocket), text, port);
  const TProxyRole role = Owner->ProxyRoleOf ? Owner->ProxyRoleOf(text) : TProxyRole::Off;
  // A balancer's connection meets the penalties and the limit by address
  // once its header has named the client; the total counts it at once.
  const bool balancer = role == TProxyRole::Balancer;
  conn->Phase = balancer                    ? TAsioConn::TPhase::AwaitingHeader
                : role == TProxyRole::Direct ? TAsioConn::TPhase::Sniffing
                                             : TAsioConn::TPhase::Served;
  std::optional<TRefusal> refusal;
  // Asked outside Mutex: the penalties keep a lock of their own.
  if (!balancer && Owner->IsPenalised && Owner->IsPenalised(text)) refusal = TRefusal::Penalised;
  if (!refusal) {
    std::lock_guard<std::mutex> g(Mutex);
    if (!Accepting) return;  // the socket closes with conn
    const auto from = PerAddress.find(text);
    if (Owner->MaxConnections > 0 && Conns.size() >= Owner->MaxConnections)
      refusal = TRefusal::TooMany;
    else if (!balancer && Owner->MaxPerAddress > 0 && from != PerAddress.end() &&
             from->second >= Owner->MaxPerAddress)
      refusal = TRefusal::TooManyFromAddress;
    if (!refusal) {
      Conns.push_front(conn);
      conn->Self = Conns.begin();
      if (!balancer) {
        ++PerAddress[text];
        conn->Counted = true;
      }
    }
  }
  if (refusal) {
    // Closed at once: the peer sees the end of the connection, not a prompt.
    conn.reset();
    try {
      if (Owner->OnRefused) Owner->OnRefused(text, port, *refusal);
    } catch (...) {
    }
    return;
  }
  asio::post(ALoop.Io, [conn] { conn->Start(); });
}

bool TTcpServer::TImpl::Admit(TAsioConn& AConn) {
  const std::string peer = AConn.PeerIP();
  // A header that named no client (a health check) leaves the balancer's own
  // address, which all its connections share: no limit by address holds it.
  const bool balancer = Owner->ProxyRoleOf && Owner->ProxyRoleOf(peer) == TProxyRole::Balancer;
  std::optional<TRefusal> refusal;
  if (!balancer && Owner->IsPenalised && Owner->IsPenalised(peer)) refusal = TRefusal::Penalised;
  if (!refusal && !balancer) {
    std::lock_guard<std::mutex> g(Mutex);
    const auto from = PerAddress.find(peer);
    if (Owner->MaxPerAddress > 0 && from != PerAddress.end() &&
        from->second >= Owner->MaxPerAddress) {
      refusal = TRefusal::TooManyFromAddress;
    } else {
      ++PerAddress[peer];
      AConn.Counted = true;
    }
  }
  if (!refusal) return true;
  // Closed before its prompt, as at accept.
  try {
    if (Owner->OnRefused) Owner->OnRefused(peer, AConn.PeerPort(), *refusal);
  } catch (...) {
  }
  AConn.Disconnect();
  return false;
}

TTcpServer::TTcpServer() : FImpl(std::make_unique<TImpl>()) { FImpl->Owner = this; }

TTcpServer::~TTcpServer() { Deactivate(); }

void TTcpServer::SetLimits(size_t AMaxConnections, size_t AMaxPerAddress) {
  // The accept path reads both under the same lock.
  std::lock_guard<std::mutex> g(FImpl->Mutex);
  MaxConnections = AMaxConnections;
  MaxPerAddress = AMaxPerAddress;
}

size_t TTcpServer::ConnectionCount() {
  std::lock_guard<std::mutex> g(FImpl->Mutex);
  return FImpl->Conns.size();
}

void TTcpServer::Listen() {
  if (FActive || FListening) return;
  int loops = Loops > 0 ? Loops : static_cast<int>(std::thread::hardware_concurrency());
  if (loops < 1) loops = 1;
  for (int i = 0; i < loops; ++i) FImpl->Loops.push_back(std::make_unique<TLoop>());
  auto& io0 = FImpl->Loops[0]->Io;
  auto fail = [this](const std::string& AText) {
    FImpl->Listeners.clear();
    FImpl->Loops.clear();
    throw std::runtime_error(AText);
  };
  auto open = [&](const tcp::endpoint& AEnd, asio::error_code& AError) {
    auto listener = std::make_unique<TListener>(io0);
    tcp::acceptor& acceptor = listener->Acceptor;
    acceptor.open(AEnd.protocol(), AError);
    if (AError) return false;
#ifdef _WIN32
    // Here the address is the program's alone: no other socket may bind it
    // meanwhile, which SO_REUSEADDR would allow.
    using exclusive_address = asio::detail::socket_option::boolean<SOL_SOCKET, SO_EXCLUSIVEADDRUSE>;
    acceptor.set_option(exclusive_address(true), AError);
#else
    acceptor.set_option(tcp::acceptor::reuse_address(true), AError);
#ifdef IP_FREEBIND
    // An address named in the settings may come up after the service starts
    // at boot (DHCP, a late interface): it is bound all the same, and served
    // from the moment it exists.
    using free_bind = asio::detail::socket_option::boolean<IPPROTO_IP, IP_FREEBIND>;
    acceptor.set_option(free_bind(true), AError);
#endif
#endif
    // IPv4 peers come to an IPv4 socket, and are told as dotted quads.
    if (AEnd.address().is_v6()) acceptor.set_option(asio::ip::v6_only(true), AError);
    acceptor.bind(AEnd, AError);
    if (!AError) acceptor.listen(kBacklog, AError);
    if (AError) return false;
    FImpl->Listeners.push_back(std::move(listener));
    return true;
  };
  asio::error_code ec;
  if (ListenAddresses.empty()) {
    if (!open(tcp::endpoint(tcp::v4(), static_cast<uint16_t>(DefaultPort)), ec))
      fail("Could not bind socket to port " + std::to_string(DefaultPort) + ": " + ec.message());
    FBoundPort = FImpl->Listeners[0]->Acceptor.local_endpoint().port();
    // IPv6 on every address, where the system has it; IPv4 peers stay on the socket above.
    if (ListenIPv6 && !open(tcp::endpoint(tcp::v6(), static_cast<uint16_t>(FBoundPort)), ec) &&
        ec == asio::error::address_in_use)
      fail("Could not bind socket to port " + std::to_string(FBoundPort) + ": " + ec.message());
  } else {
    // Each address named must be served: any failure stops the start.
    FBoundPort = DefaultPort;
    for (const std::string& text : ListenAddresses) {
      const asio::ip::address address = asio::ip::make_address(text, ec);
      if (ec) fail("Invalid listen address " + text + ": " + ec.message());
      if (!open(tcp::endpoint(address, static_cast<uint16_t>(FBoundPort)), ec))
        fail("Could not bind socket to " + text + " port " + std::to_string(FBoundPort) + ": " +
             ec.message());
      // A free port picked for the first address serves the others too.
      if (FBoundPort == 0) FBoundPort = FImpl->Listeners.back()->Acceptor.local_endpoint().port();
    }
  }
  FListening = true;
}

void TTcpServer::Activate() {
  if (FActive) return;
  Listen();
  {
    std::lock_guard<std::mutex> g(FImpl->Mutex);
    FImpl->Accepting = true;
  }
  for (auto& l : FImpl->Listeners) FImpl->Accept(*l);
  for (auto& loop : FImpl->Loops) {
    loop->Guard.emplace(loop->Io.get_executor());
    loop->Thread = std::thread([l = loop.get()] {
      // Everything this thread runs is the loop's: no storage on it.
      TLoopThreadMark mark;
      // Handlers guard themselves; should anything escape one all the
      // same, the loop goes on serving the other connections.
      for (;;) {
        try {
          l->Io.run();
          return;
        } catch (...) {
        }
      }
    });
  }
  FListening = false;
  FActive = true;
}

void TTcpServer::StopListening() {
  if (!FActive.load() && FListening) {
    // Bound by Listen and never served: the sockets close here.
    FImpl->Listeners.clear();
    FImpl->Loops.clear();
    FListening = false;
    return;
  }
  if (!FActive.load() || FImpl->Loops.empty()) return;
  auto& io0 = FImpl->Loops[0]->Io;
  std::promise<void> stopped;
  asio::post(io0, [this, &stopped] {
    {
      std::lock_guard<std::mutex> g(FImpl->Mutex);
      FImpl->Accepting = false;
    }
    asio::error_code ec;
    for (auto& l : FImpl->Listeners) {
      l->Acceptor.close(ec);
      l->Retry.cancel();
    }
    stopped.set_value();
  });
  stopped.get_future().wait();
}

void TTcpServer::Deactivate() {
  StopListening();
  if (!FActive.exchange(false)) return;
  {
    std::unique_lock<std::mutex> g(FImpl->Mutex);
    for (auto& c : FImpl->Conns) c->Disconnect();
    FImpl->Cond.wait(g, [this] { return FImpl->Conns.empty(); });
  }
  for (auto& loop : FImpl->Loops) loop->Guard.reset();
  for (auto& loop : FImpl->Loops) {
    loop->Io.stop();
    if (loop->Thread.joinable()) loop->Thread.join();
  }
  FImpl->Listeners.clear();
  FImpl->Loops.clear();
}

bool ParseListenAddresses(const std::string& AText, std::vector<std::string>& AAddresses,
                          std::string& ABad) {
  AAddresses.clear();
  for (const std::string& entry : AddressListEntries(AText)) {
    TIpAddress address;
    // A zone only for IPv6 (the interface of a link-local address); a port
    // has no place here.
    if (!ParseIpAddress(entry, address) ||
        (address.Size == 4 && entry.find('%') != std::string::npos)) {
      ABad = entry;
      AAddresses.clear();
      return false;
    }
    // An IPv6 socket takes no IPv4 peer here: a mapped address is served by an IPv4 one.
    const std::string text = IpAddressText(Unmapped(address));
    if (std::find(AAddresses.begin(), AAddresses.end(), text) == AAddresses.end())
      AAddresses.push_back(text);
  }
  return true;
}

}  // namespace moxf

// The event-driven TCP server: a few event loops (about one per core) serve
// every connection, and a pool of threads does the disk work that may block.
// For each connection OnConnect runs once, OnInput for each batch of bytes
// that arrived, OnDisconnect once, all on the connection's own loop and never
// two at once. What a handler appends to the context's Out leaves in one
// write when the handler returns. Disconnect() may be called from any thread;
// only the loop closes the socket. Deactivate() returns when every
// connection's OnDisconnect has run. No exception leaves a loop, the
// listener or the disk pool: what escapes a handler is reported and ends its
// connection; a failed accept (out of descriptors) is retried after a pause.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace moxf {

class TDiskPool;
struct TRegistered;  // what the service keeps of a connection (its session)

// One connection, as the handlers see it. Tests provide their own.
class TConnContext {
 public:
  virtual ~TConnContext() = default;
  virtual bool Connected() = 0;
  virtual void Disconnect() = 0;  // any thread
  virtual std::string PeerIP() = 0;
  virtual int PeerPort() { return 0; }
  // Runs AWork on the disk pool; input of this connection waits meanwhile.
  // ADone then runs on the connection's loop, even when the connection has
  // been disconnected in between, and what it appends to Out is sent.
  virtual void RunBlocking(std::function<void()> AWork, std::function<void()> ADone) = 0;
  // The same on APool instead of the disk pool (work that would crowd the
  // disk out, such as password hashing); by default like RunBlocking.
  virtual void RunBlockingOn(TDiskPool* APool, std::function<void()> AWork,
                             std::function<void()> ADone) {
    (void)APool;
    RunBlocking(std::move(AWork), std::move(ADone));
  }
  // Runs AWork on APool (null: the disk pool) while input goes on; ADone
  // then runs on the connection's loop as RunBlocking's does, and the
  // connection's end waits for it. By default like RunBlockingOn.
  virtual void RunAside(TDiskPool* APool, std::function<void()> AWork,
                        std::function<void()> ADone) {
    RunBlockingOn(APool, std::move(AWork), std::move(ADone));
  }
  // Holds this connection's input for AMs, then runs ADone on its loop like
  // RunBlocking's; a disconnect ends the wait early and ADone still runs.
  virtual void Delay(int AMs, std::function<void()> ADone) = 0;
  // Runs AFn on the connection's loop after AMs, unless the connection has
  // been disconnected by then; what it appends to Out is sent. Input goes on.
  virtual void RunAfter(int AMs, std::function<void()> AFn) = 0;

  std::string Out;       // bytes to send; the loop sends them after each handler
  TRegistered* Registered = nullptr;  // the service's record; touched only on the connection's loop
};

class TTcpServer {
 public:
  TTcpServer();
  ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  std::function<void(const std::shared_ptr<TConnContext>&)> OnConnect;
  std::function<void(const std::shared_ptr<TConnContext>&, const char*, size_t)> OnInput;
  std::function<void(const std::shared_ptr<TConnContext>&)> OnDisconnect;
  std::function<void(const std::shared_ptr<TConnContext>&, const std::string&)> OnException;
  std::function<void(const std::string&)> OnListenException;
  // A connection over a limit, closed as soon as it was accepted (on the
  // listener's loop; APeer is the whole address, APort the peer's port), or
  // once its PROXY header named the client (on its own loop).
  enum class TRefusal { TooMany, TooManyFromAddress, Penalised };
  std::function<void(const std::string& APeer, int APort, TRefusal)> OnRefused;
  // Whether connections from APeer are refused for now (any thread; may be empty).
  std::function<bool(const std::string& APeer)> IsPenalised;
  // The PROXY protocol, asked for each accepted peer (any thread; empty: Off).
  // Off: served as it is. Direct: a client, closed should its first bytes be
  // a PROXY header, since it must not choose its own address. Balancer: the
  // connection must begin with a header within HeaderTimeoutMs; only then
  // do the limits by address, the penalties and OnConnect see it, with the
  // client's address as its peer. A header that names no client (a health
  // check) leaves the balancer's own address as the peer, and so does one
  // naming an address that is itself Balancer: such a connection counts
  // against no limit by address and is never refused as penalised.
  enum class TProxyRole { Off, Direct, Balancer };
  std::function<TProxyRole(const std::string& APeer)> ProxyRoleOf;
  std::atomic<int> HeaderTimeoutMs{30000};  // 0: no deadline
  // A connection closed for its PROXY header, before it was served (on its
  // loop): APeer and APort as accepted.
  enum class TProxyRejection { NotListed, Malformed, Late };
  std::function<void(const std::string& APeer, int APort, TProxyRejection,
                     const std::string& AWhy)>
      OnProxyRejected;
  // A read failed (other than the peer's orderly close); the connection
  // ends. A reset by the peer comes as kPeerReset.
  std::function<void(const std::shared_ptr<TConnContext>&, const std::string&)> OnReadFailure;
  static constexpr const char* kPeerReset = "Connection reset by peer";
  // What OnInput answered went out whole in the write right after it, and
  // the connection waits for input again: the moment to prepare the next
  // answer. What it appends to Out is sent.
  std::function<void(const std::shared_ptr<TConnContext>&)> OnSent;
  // Output could not be written from AOut[ASent] on; the connection ends.
  std::function<void(const std::shared_ptr<TConnContext>&, const std::string& AOut, size_t ASent,
                     const std::string& AError)>
      OnWriteFailure;

  int DefaultPort = 2066;  // 0 picks a free port (tests)
  bool ListenIPv6 = true;  // with no ListenAddresses: on every IPv6 address too
  // The addresses to listen on, as ParseListenAddresses gives them; empty:
  // every IPv4 and (where present) IPv6 address.
  std::vector<std::string> ListenAddresses;
  int Loops = 0;           // event loops; 0: one per core
  TDiskPool* Disk = nullptr;  // where RunBlocking work goes; null: on the loop itself
  // Set before Activate, or later through SetLimits.
  size_t MaxConnections = 0;  // connections open at once; 0: no limit
  size_t MaxPerAddress = 0;   // of them from one peer address; 0: no limit
  int AcceptRetryMs = 100;    // pause after a failed accept
  // TCP keepalive on every accepted connection: probes after this many
  // seconds of quiet, this far apart, this many unanswered end it.
  static constexpr int kKeepAliveIdleS = 60;
  static constexpr int kKeepAliveIntervalS = 10;
  static constexpr int kKeepAliveProbes = 3;

  // Binds and listens on ListenAddresses (or every IPv4 and, where present,
  // IPv6 address); connections wait in the backlog until Activate. Throws
  // std::runtime_error when a socket cannot be bound; then nothing stays
  // open. Lets a start fail on a port in use before it opens anything else.
  void Listen();
  // Listens (unless Listen did) and serves.
  void Activate();
  // Closes the listening sockets; the connections go on. Safe to call twice.
  void StopListening();
  // Stops listening, disconnects every connection, waits for their disconnect handlers.
  void Deactivate();
  // New limits for the connections accepted from now on (any thread); the
  // connections open stay open.
  void SetLimits(size_t AMaxConnections, size_t AMaxPerAddress);
  bool Active() const { return FActive; }
  int BoundPort() const { return FBoundPort; }
  size_t ConnectionCount();

  struct TImpl;

 private:
  std::unique_ptr<TImpl> FImpl;
  std::atomic<bool> FActive{false};
  bool FListening = false;  // Listen has bound the sockets
  int FBoundPort = 0;
};

// A list of addresses to listen on, separated by blanks or commas: IPv4,
// IPv6 (bare or in brackets, with a zone for a link-local one). Each is
// given in its usual form (an IPv4-mapped IPv6 address as IPv4), each once.
// False with the first entry that is no address in ABad.
bool ParseListenAddresses(const std::string& AText, std::vector<std::string>& AAddresses,
                          std::string& ABad);

}  // namespace moxf

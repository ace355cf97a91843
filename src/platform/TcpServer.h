// The multi-threaded TCP server: one listening socket per address family, one
// thread per connection running OnConnect, OnExecute while connected, then
// OnDisconnect. Disconnect() may be called from any thread; only the
// connection's own thread closes its descriptor. Deactivate() returns when
// every connection thread has ended.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace moxf {

enum class TReadResult {
  Ok,                // zero or more bytes arrived
  ClosedGracefully,  // the peer closed its side, or this side closed before the read
  Disconnected,      // the socket went away in the middle of the read
  Failed             // any other failure; its text is in AError
};

// One connection, as the handlers see it. Tests provide their own.
class TConnContext {
 public:
  virtual ~TConnContext() = default;
  virtual bool Connected() = 0;
  // Waits up to AWaitMs for input (0: no wait), then replaces AData with
  // whatever has arrived, at most AMax bytes.
  virtual TReadResult ReadAvailable(std::string& AData, int AWaitMs, size_t AMax,
                                    std::string& AError) = 0;
  virtual void Drain() = 0;
  // Sends the whole buffer; never raises SIGPIPE. False with AError on failure.
  virtual bool Write(const void* AData, size_t ALen, std::string& AError) = 0;
  virtual void Disconnect() = 0;  // any thread
  virtual std::string PeerIP() = 0;

  void* Data = nullptr;  // the user-data slot; touched only by the connection's thread
};

class TTcpServer {
 public:
  TTcpServer();
  ~TTcpServer();
  TTcpServer(const TTcpServer&) = delete;
  TTcpServer& operator=(const TTcpServer&) = delete;

  std::function<void(const std::shared_ptr<TConnContext>&)> OnConnect;
  std::function<void(const std::shared_ptr<TConnContext>&)> OnExecute;
  std::function<void(const std::shared_ptr<TConnContext>&)> OnDisconnect;
  std::function<void(const std::shared_ptr<TConnContext>&, const std::string&)> OnException;
  std::function<void(const std::string&)> OnListenException;

  int DefaultPort = 2066;  // 0 picks a free port (tests)
  int Backlog = 128;
  size_t ThreadStackSize = 256 * 1024;
  bool ListenIPv6 = true;

  // Binds and listens on every IPv4 and (where present) IPv6 address.
  // Throws std::runtime_error when a socket cannot be bound; then nothing stays open.
  void Activate();
  // Stops listening, disconnects every connection, waits for every thread.
  void Deactivate();
  bool Active() const { return FActive; }
  int BoundPort() const { return FBoundPort; }
  size_t ConnectionCount();

 private:
  struct TImpl;
  void ListenLoop(int AFd);
  void RunConnection(const std::shared_ptr<TConnContext>& AContext);
  std::unique_ptr<TImpl> FImpl;
  std::atomic<bool> FActive{false};
  int FBoundPort = 0;
};

}  // namespace moxf

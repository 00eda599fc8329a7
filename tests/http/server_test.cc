// The HTTP/1.1 server core over real sockets on 127.0.0.1.
#include "http/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/select.h"
#include "base/thread.h"
#include "testutil/thread_starter.h"

namespace varnok::http {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// A raw client connection with bounded reads.
class Conn {
 public:
  explicit Conn(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  }
  ~Conn() { Close(); }
  void Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }
  void Send(std::string_view s) { ASSERT_EQ(send(fd_, s.data(), s.size(), MSG_NOSIGNAL), static_cast<ssize_t>(s.size())); }
  // Reads until `needle` has arrived `count` times, or the peer closes, or
  // 10 seconds pass.
  std::string ReadUntil(std::string_view needle, size_t count = 1) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (Count(needle) < count) {
      if (!ReadSome(deadline)) break;
    }
    return in_;
  }
  // Reads until the peer closes (true) or 10 seconds pass (false).
  bool ReadToEOF() {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (ReadSome(deadline)) {
    }
    return eof_;
  }
  const std::string& received() const { return in_; }
  // True when the server has neither answered nor closed the connection.
  bool StillOpen() {
    pollfd p{fd_, POLLIN, 0};
    return poll(&p, 1, 0) == 0;
  }

 private:
  size_t Count(std::string_view needle) const {
    size_t n = 0;
    for (size_t pos = in_.find(needle); pos != std::string::npos; pos = in_.find(needle, pos + 1)) ++n;
    return n;
  }
  bool ReadSome(std::chrono::steady_clock::time_point deadline) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n <= 0) {
      eof_ = true;
      return false;
    }
    in_.append(buf, static_cast<size_t>(n));
    return true;
  }

  int fd_ = -1;
  std::string in_;
  bool eof_ = false;
};

// A gate a handler waits on, bounded.
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  void Wait() {
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, std::chrono::seconds(10), [&] { return open_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

class ServerTest : public ::testing::Test {
 protected:
  void Start(ServerOptions o = {}) {
    o.address = "127.0.0.1:0";
    server_ = std::make_unique<Server>(o, clock_);
    server_->Handle("/echo", [](const Request& r, Response& w) {
      w.SetHeader("Content-Type", "text/plain");
      w.body = r.method + " " + r.path + " q=" + r.QueryValue("q") + " body=" + r.body;
    });
    for (auto& [path, h] : extra_) server_->Handle(path, h);
    serving_ = std::thread([this] { served_ = server_->Serve(); });
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
    server_->Ready().Recv(ctx);
    cancel();
    ASSERT_GT(server_->Port(), 0);
  }
  void TearDown() override {
    if (server_) {
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(5), base::RealClock());
      (void)server_->Shutdown(ctx);
      cancel();
      serving_.join();
      server_.reset();
    }
  }

  // Time stands still unless a test moves it: no limit passes by accident.
  base::ManualClock clock_;
  std::vector<std::pair<std::string, Handler>> extra_;
  std::unique_ptr<Server> server_;
  std::thread serving_;
  base::Error served_;
};

TEST_F(ServerTest, KeepAliveAndPipelinedRequests) {
  Start();
  Conn c(server_->Port());
  c.Send("GET /echo?q=a%20b HTTP/1.1\r\nHost: x\r\n\r\n"
         "POST /echo HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello");
  std::string got = c.ReadUntil("HTTP/1.1 200 OK", 2);
  EXPECT_THAT(got, HasSubstr("GET /echo q=a b body="));
  EXPECT_THAT(got, HasSubstr("POST /echo q= body=hello"));
  EXPECT_THAT(got, ::testing::Not(HasSubstr("Connection: close")));
}

TEST_F(ServerTest, ChunkedBodies) {
  Start();
  Conn c(server_->Port());
  c.Send("POST /echo HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n"
         "3\r\nabc\r\n4;ext=1\r\ndefg\r\n0\r\nTrailer: x\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("body="), HasSubstr("body=abcdefg"));
}

TEST_F(ServerTest, MalformedRequestsAreRefusedAndClosed) {
  Start({.maxHeaderBytes = 1024});
  struct Case {
    std::string request;
    std::string status;
  };
  const Case cases[] = {
      {"GET /echo\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /echo HTTP/2.0\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /echo HTTP/1.1\r\nHost: h\r\nbad header\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 1\r\nContent-Length: 2\r\n\r\nab", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: -1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 9999999\r\n\r\n", "HTTP/1.1 413 Request Entity Too Large"},
      {"GET /echo HTTP/1.1\r\nHost: h\r\nX: " + std::string(2000, 'a') + "\r\n\r\n", "HTTP/1.1 431 Request Header Fields Too Large"},
      {"GET /echo HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", "HTTP/1.1 417 Expectation Failed"},
      {"GET /echo HTTP/1.1\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /echo HTTP/1.1\r\nHost: a\r\nHost: b\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"GET /echo HTTP/1.1\r\nHost: h\r\nX: a\rb\r\n\r\n", "HTTP/1.1 400 Bad Request"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\nTransfer-Encoding: gzip\r\n\r\n",
       "HTTP/1.1 501 Not Implemented"},
      {"POST /echo HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n", "HTTP/1.1 501 Not Implemented"},
      // Ambiguous framing: refused and closed, so nothing smuggled behind it
      // is served.
      {"POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
       "0\r\n\r\nGET /echo?q=smuggled HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 400 Bad Request"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.request.substr(0, 60));
    Conn c(server_->Port());
    c.Send(k.request);
    EXPECT_TRUE(c.ReadToEOF());
    EXPECT_THAT(c.received(), StartsWith(k.status));
    EXPECT_THAT(c.received(), ::testing::Not(HasSubstr("smuggled")));
    EXPECT_EQ(c.received().find("HTTP/1.1", 1), std::string::npos) << "one answer only";
  }
}

// Sets the default stack of new threads for the life of the object.
class DefaultThreadStack {
 public:
  explicit DefaultThreadStack(size_t bytes) {
    pthread_getattr_default_np(&saved_);
    base::SetDefaultThreadStackSize(bytes);
  }
  ~DefaultThreadStack() {
    pthread_setattr_default_np(&saved_);
    pthread_attr_destroy(&saved_);
  }

 private:
  pthread_attr_t saved_;
};

// Hundreds of pipelined requests in one send, answered inline (404) and
// not read by the client until all are sent: each is answered, in order,
// on the agent's small stacks.
TEST_F(ServerTest, ManyPipelinedRequestsOnASmallStack) {
  DefaultThreadStack agentStacks(base::kDefaultThreadStackSize);
  Start();
  std::string many;
  for (int i = 0; i < 300; ++i) many += "GET /x HTTP/1.1\r\nHost: h\r\n\r\n";
  many += "GET /echo?q=last HTTP/1.1\r\nHost: h\r\n\r\n";
  Conn c(server_->Port());
  c.Send(many);
  std::string got = c.ReadUntil("q=last");
  size_t answers = 0;
  for (size_t pos = got.find("404 page not found"); pos != std::string::npos; pos = got.find("404 page not found", pos + 1)) {
    ++answers;
  }
  EXPECT_EQ(answers, 300u);
  EXPECT_THAT(got, HasSubstr("GET /echo q=last"));
}

// Empty lines before a request are skipped, many at once, without moving
// the limit the connection is under; a client streaming them is cut off
// at that limit, and another client is answered meanwhile.
TEST_F(ServerTest, EmptyLinesAreSkippedUnderTheConnectionsLimit) {
  Start({.readTimeout = base::Seconds(10)});
  Conn lines(server_->Port());
  lines.Send(std::string(100000, '\n') + "\r\n\r\n");
  Conn other(server_->Port());
  other.Send("GET /echo?q=other HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(other.ReadUntil("q=other"), HasSubstr("200 OK"));
  ASSERT_TRUE(clock_.AwaitWaiters(1));
  lines.Send(std::string(100000, '\n'));
  clock_.Advance(base::Seconds(10));
  EXPECT_TRUE(lines.ReadToEOF());
  EXPECT_EQ(lines.received(), "");
}

// At the cap, a newcomer is served: a kept-alive idle connection makes
// room first, then the one slowest over its head; a connection that has
// sent nothing for a while counts as slow, one just accepted does not.
// When every connection has a request under way, the newcomer gets 503.
TEST_F(ServerTest, NewcomersAreServedAtTheConnectionCap) {
  Gate entered, release;
  std::atomic<int> waiting{0};
  extra_.emplace_back("/hold", [&](const Request&, Response& w) {
    if (++waiting == 2) entered.Open();
    release.Wait();
    w.body = "held";
  });
  Start({.workers = 4, .maxConns = 2});
  // Two connections, one kept alive after an answer, one sending its head.
  Conn kept(server_->Port());
  kept.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  kept.ReadUntil("body=");
  Conn slow(server_->Port());
  slow.Send("GET /echo HTTP/1.1\r\n");
  clock_.Advance(base::Seconds(2));
  {
    SCOPED_TRACE("the kept-alive one makes room");
    Conn c(server_->Port());
    c.Send("GET /echo?q=new HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(c.ReadUntil("q=new"), HasSubstr("200 OK"));
    EXPECT_TRUE(kept.ReadToEOF());
  }
  Conn silent(server_->Port());  // just accepted: not closed for the next one
  {
    SCOPED_TRACE("then the slow head");
    Conn c(server_->Port());
    c.Send("GET /echo?q=new HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n");
    EXPECT_THAT(c.ReadUntil("q=new"), HasSubstr("200 OK"));
    EXPECT_TRUE(slow.ReadToEOF());
    EXPECT_EQ(slow.received(), "");
    EXPECT_TRUE(silent.StillOpen());
  }
  clock_.Advance(base::Seconds(2));  // now silent for a while: it may go

  // Both connections with a request in a handler: 503 at once.
  Conn a(server_->Port()), b(server_->Port());
  a.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  b.Send("GET /hold HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.Wait();
  Conn late(server_->Port());
  // It waits in the backlog for a second, in case one of them is done.
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(1)));
  clock_.Advance(base::Seconds(1));
  EXPECT_TRUE(late.ReadToEOF());
  EXPECT_THAT(late.received(), StartsWith("HTTP/1.1 503 Service Unavailable\r\n"));
  release.Open();
  EXPECT_THAT(a.ReadUntil("held"), HasSubstr("200 OK"));
  EXPECT_THAT(b.ReadUntil("held"), HasSubstr("200 OK"));
}

// More clients at once than the cap allows, each sending a request: the
// later ones wait in the backlog while the first are answered, then take
// the room of connections kept alive after their answer. All are served.
TEST_F(ServerTest, ABurstAboveTheCapIsServedWhole) {
  Start({.maxConns = 2});
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < 12; ++i) {
    clients.push_back(std::make_unique<Conn>(server_->Port()));
    clients.back()->Send("GET /echo?q=" + std::to_string(i) + " HTTP/1.1\r\nHost: h\r\n\r\n");
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(clients[i]->ReadUntil("q=" + std::to_string(i) + " "), HasSubstr("200 OK"));
  }
}

// Bodies take room from a shared budget before they are read: with room
// for one body at a time, eight clients sending bodies at once are all
// answered, one after another.
TEST_F(ServerTest, BodiesWaitForRoomAndAreAllServed) {
  Start({.maxBodyBytes = 64 * 1024, .maxBufferedBytes = 1});
  const std::string body(60 * 1024, 'b');
  std::vector<std::unique_ptr<Conn>> clients;
  for (int i = 0; i < 8; ++i) {
    clients.push_back(std::make_unique<Conn>(server_->Port()));
    clients.back()->Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: " + std::to_string(body.size()) +
                         "\r\n\r\n" + body);
  }
  for (size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_THAT(clients[i]->ReadUntil("bbbb", 1), HasSubstr("200 OK"));
  }
}

// A body holds its room in the shared budget while it arrives. When
// others wait for room, bodies that have brought nothing for a second are
// answered 408 and closed, slowest first, until the waiting are served: a
// request without a body, and an upload sent whole, are answered.
TEST_F(ServerTest, StalledBodiesGiveUpTheirRoomToWaitingClients) {
  Start({.maxBodyBytes = 64 * 1024, .maxBufferedBytes = 4 * 64 * 1024});
  const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 65536\r\n\r\n";
  // Four bodies take all the room, the fifth waits for it; each sends one
  // byte and stops.
  std::vector<std::unique_ptr<Conn>> stalled;
  for (int i = 0; i < 5; ++i) {
    stalled.push_back(std::make_unique<Conn>(server_->Port()));
    stalled.back()->Send(head + "x");
  }
  // Waiting: a check is armed for when the others have been silent a second.
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(1)));
  Conn honest(server_->Port());
  honest.Send("GET /echo?q=honest HTTP/1.1\r\nHost: h\r\n\r\n");
  Conn upload(server_->Port());
  upload.Send(head + std::string(65536, 'u'));
  clock_.Advance(base::Seconds(1));
  EXPECT_THAT(honest.ReadUntil("q=honest"), HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_THAT(upload.ReadUntil("uuuu"), HasSubstr("HTTP/1.1 200 OK"));
  // Those closed were told why before the others were answered; the one
  // given room a moment ago is not closed.
  size_t closed = 0;
  for (size_t i = 0; i < stalled.size(); ++i) {
    SCOPED_TRACE(i);
    if (stalled[i]->StillOpen()) continue;
    ++closed;
    EXPECT_TRUE(stalled[i]->ReadToEOF());
    EXPECT_THAT(stalled[i]->received(), StartsWith("HTTP/1.1 408 Request Timeout\r\n"));
  }
  EXPECT_GE(closed, 2u);
  EXPECT_LE(closed, 4u);
}

// At the connection cap with every connection sending a body, a newcomer
// waits a second in the backlog; then a body that has brought nothing for
// that long makes room (408), and the newcomer is served instead of 503.
TEST_F(ServerTest, AStalledBodyMakesRoomAtTheConnectionCap) {
  Start({.maxConns = 2});
  // Each head asks to be told to go on, which shows it was read and its
  // body given room.
  Conn a(server_->Port()), b(server_->Port());
  for (Conn* c : {&a, &b}) {
    c->Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\nExpect: 100-continue\r\n\r\n");
    ASSERT_THAT(c->ReadUntil("\r\n\r\n"), StartsWith("HTTP/1.1 100 Continue"));
    c->Send("{");
  }
  Conn late(server_->Port());
  late.Send("GET /echo?q=late HTTP/1.1\r\nHost: h\r\n\r\n");
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(base::Seconds(1)));
  clock_.Advance(base::Seconds(1));
  EXPECT_THAT(late.ReadUntil("q=late"), HasSubstr("HTTP/1.1 200 OK"));
  EXPECT_NE(a.StillOpen(), b.StillOpen());
  Conn& gone = a.StillOpen() ? b : a;
  EXPECT_TRUE(gone.ReadToEOF());
  EXPECT_THAT(gone.received(), HasSubstr("\r\n\r\nHTTP/1.1 408 Request Timeout\r\n"));
}

// A connection's first request must arrive whole within the read limit of
// the connection's start, however steadily its bytes come; a kept-alive
// connection with nothing under way goes after the idle limit. Either is
// closed without an answer.
TEST_F(ServerTest, RequestsMustArriveWithinTheReadLimit) {
  Start({.readTimeout = base::Seconds(10), .idleTimeout = base::Seconds(30)});
  struct Case {
    std::string name;
    std::string first;                    // sent at once
    std::vector<std::string> dribbled;    // one piece a second after that, all before the limit
    base::Duration closedAfter;           // from the connection's start
    std::string answered;                 // what arrives before the close
  };
  const std::string head = "POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 20\r\n\r\n";
  const Case cases[] = {
      {"connects and sends nothing", "", {}, base::Seconds(10), ""},
      {"headers cut off", "GET /echo HTTP/1.1\r\nHost:", {}, base::Seconds(10), ""},
      {"headers dribbled", "G", {"E", "T", " ", "/", "e", "c", "h", "o"}, base::Seconds(10), ""},
      {"body dribbled", head + "x", {"x", "x", "x", "x", "x", "x", "x", "x", "x"}, base::Seconds(10), ""},
      {"kept alive after a response", "GET /echo HTTP/1.1\r\nHost: h\r\n\r\n", {}, base::Seconds(30), "HTTP/1.1 200 OK"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Conn conn(server_->Port());
    conn.Send(c.first);
    if (!c.answered.empty()) conn.ReadUntil(c.answered);
    // The connection's limit is armed before time moves: for the kept-alive
    // case that is the idle limit armed once the response is out, which
    // the client can read before the server has seen its write complete.
    ASSERT_TRUE(clock_.AwaitWaiterDueIn(c.closedAfter));
    base::Duration elapsed{};
    for (const std::string& piece : c.dribbled) {
      clock_.Advance(base::Seconds(1));
      elapsed += base::Seconds(1);
      conn.Send(piece);
    }
    clock_.Advance(c.closedAfter - elapsed - base::Millis(1));
    clock_.Advance(base::Millis(1));
    EXPECT_TRUE(conn.ReadToEOF());
    EXPECT_EQ(conn.received().substr(0, c.answered.size()), c.answered);
    if (c.answered.empty()) {
      EXPECT_EQ(conn.received(), "");
    }
  }
}

// Slow clients hold no worker: with a single worker and eight of them
// connected (four silent, four with a body left unfinished), a normal
// request is answered while all eight are still held open.
TEST_F(ServerTest, SlowClientsDoNotStarveOthers) {
  Start({.workers = 1});
  std::vector<std::unique_ptr<Conn>> slow;
  for (int i = 0; i < 8; ++i) {
    slow.push_back(std::make_unique<Conn>(server_->Port()));
    if (i % 2 == 1) slow.back()->Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 100\r\n\r\n{\"a\":");
  }
  Conn normal(server_->Port());
  normal.Send("POST /echo HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nok");
  EXPECT_THAT(normal.ReadUntil("body=ok"), HasSubstr("HTTP/1.1 200 OK"));
  for (size_t i = 0; i < slow.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(slow[i]->StillOpen());
  }
}

TEST_F(ServerTest, HTTP10ClosesAfterTheResponse) {
  Start();
  Conn c(server_->Port());
  c.Send("GET /echo HTTP/1.0\r\n\r\n");
  EXPECT_TRUE(c.ReadToEOF());
  EXPECT_THAT(c.received(), StartsWith("HTTP/1.0 200 OK\r\n"));
  EXPECT_THAT(c.received(), HasSubstr("Connection: close\r\n"));
}

TEST_F(ServerTest, AcceptedSocketsAreCloseOnExec) {
  std::atomic<int> withoutCloexec{-1};
  extra_.emplace_back("/fds", [&](const Request&, Response& w) {
    int count = 0;
    DIR* d = opendir("/proc/self/fd");
    while (dirent* e = readdir(d)) {
      int fd = atoi(e->d_name);
      struct stat st {};
      if (e->d_name[0] == '.' || fd == dirfd(d) || fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
      if (!(fcntl(fd, F_GETFD) & FD_CLOEXEC)) ++count;
    }
    closedir(d);
    withoutCloexec = count;
    w.body = "ok";
  });
  Start();
  Conn c(server_->Port());
  c.Send("GET /fds HTTP/1.1\r\nHost: h\r\n\r\n");
  EXPECT_THAT(c.ReadUntil("ok"), HasSubstr("200 OK"));
  EXPECT_EQ(withoutCloexec.load(), 0);
}

TEST_F(ServerTest, ShutdownWaitsForRequestsInProgressAndClosesIdleOnes) {
  Gate entered, release;
  extra_.emplace_back("/slow", [&](const Request&, Response& w) {
    entered.Open();
    release.Wait();
    w.body = "done";
  });
  Start();
  Conn idle(server_->Port());
  idle.Send("GET /echo HTTP/1.1\r\nHost: h\r\n\r\n");
  idle.ReadUntil("body=");
  Conn busy(server_->Port());
  busy.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.Wait();

  base::Error shut = kErrServerClosed;  // replaced by Shutdown's result
  std::thread stopper([&] {
    auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
    shut = server_->Shutdown(ctx);
    cancel();
  });
  EXPECT_TRUE(idle.ReadToEOF());  // the idle connection goes at once
  serving_.join();                // Serve returns as soon as shutdown begins
  EXPECT_TRUE(base::Is(served_, kErrServerClosed));
  release.Open();
  stopper.join();
  EXPECT_FALSE(shut) << shut.message();
  EXPECT_TRUE(busy.ReadToEOF());
  EXPECT_THAT(busy.received(), HasSubstr("Connection: close\r\n"));
  EXPECT_THAT(busy.received(), HasSubstr("done"));
  server_.reset();
}

TEST_F(ServerTest, ShutdownPastItsDeadlineLeavesTheRestToTheDestructor) {
  Gate entered;
  std::atomic<bool> cancelled{false};
  extra_.emplace_back("/wait", [&](const Request& r, Response&) {
    entered.Open();
    base::Select().Done(r.ctx, [] {}).Wait();
    cancelled = true;
  });
  Start();
  Conn c(server_->Port());
  c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.Wait();
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Millis(50), base::RealClock());
  EXPECT_TRUE(base::Is(server_->Shutdown(ctx), base::kDeadlineExceeded));
  cancel();
  serving_.join();
  server_.reset();  // cancels the request and joins its worker
  EXPECT_TRUE(cancelled.load());
}

TEST_F(ServerTest, ClientHangUpEndsTheRequestContext) {
  Gate entered, ended;
  extra_.emplace_back("/wait", [&](const Request& r, Response&) {
    entered.Open();
    base::Select().Done(r.ctx, [] {}).Wait();
    ended.Open();
  });
  Start();
  Conn c(server_->Port());
  c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n");
  entered.Wait();
  c.Close();
  ended.Wait();  // bounded; the destructor would end it otherwise
  auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(5), base::RealClock());
  EXPECT_FALSE(server_->Shutdown(ctx));
  cancel();
}

TEST(ServerListen, AddressErrors) {
  base::ManualClock clock;
  Server bad({.address = ":70000"}, clock);
  EXPECT_EQ(bad.Listen().message(), "listen tcp: address 70000: invalid port");
  Server first({.address = "127.0.0.1:0"}, clock);
  ASSERT_FALSE(first.Listen());
  Server second({.address = "127.0.0.1:" + std::to_string(first.Port())}, clock);
  EXPECT_EQ(second.Listen().message(),
            "listen tcp 127.0.0.1:" + std::to_string(first.Port()) + ": bind: address already in use");
  Server closed({.address = "127.0.0.1:0"}, clock);
  EXPECT_FALSE(closed.Shutdown(base::Background()));
  EXPECT_TRUE(base::Is(closed.Serve(), kErrServerClosed));
}

// A thread of the pool that cannot be created: Serve refuses with that
// error, whichever thread it was (a worker, the loop, started last), ends
// the threads that did start, and Shutdown has nothing to wait for.
TEST(ServerThreads, AThreadThatCannotStartIsAnErrorOfServe) {
  struct Case {
    const char* name;
    int refused;  // of the 4 workers and then the loop, counted from 1
  };
  for (const Case& c : {Case{"the first worker", 1}, Case{"a later worker", 3}, Case{"the loop", 5}}) {
    SCOPED_TRACE(c.name);
    base::ManualClock clock;
    testutil::ThreadStarterFake threads;
    threads.RefuseFrom(c.refused);
    {
      Server server({.address = "127.0.0.1:0", .workers = 4}, clock, threads.Starter());
      base::Error err = server.Serve();
      EXPECT_EQ(err.message(), "cannot start task: " + base::Error::FromErrno(EAGAIN).message());
      EXPECT_EQ(threads.Started(), c.refused - 1);
      EXPECT_EQ(threads.Live(), 0);
      auto [ctx, cancel] = base::WithTimeout(base::Background(), base::Seconds(10), base::RealClock());
      EXPECT_FALSE(server.Shutdown(ctx));
      cancel();
    }
  }
}

}  // namespace
}  // namespace varnok::http

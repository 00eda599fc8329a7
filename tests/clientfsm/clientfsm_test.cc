/*
 * Runs the agent's session state machine against fakes for credentials, connection and manifest,
 * with a manual clock in place of real retry waits. The fakes write their calls to a Journal and
 * answer from Scripts. A typical test fills the scripts, starts the machine on its own thread,
 * waits for a journal entry, advances the clock once the machine is waiting on it, then cancels
 * and compares the order of calls and the captured log lines. Scripts have no lock of their own,
 * so they must be filled before the machine starts.
 */
#include "clientfsm/clientfsm.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/log.h"
#include "testutil/thread_starter.h"

namespace varnok::clientfsm {
namespace {

using base::Error;
using base::Result;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

constexpr auto kBound = std::chrono::seconds(10);  // safety bound on every real wait

// The calls the machine made, in order, from any thread.
class Journal {
 public:
  // Keeps the full text for checks of order and arguments, and counts under the bare name, so a
  // test can wait for the second "Challenge" whatever its arguments were.
  void Add(const std::string& call) {
    std::function<void(const std::string&, size_t)> hook;
    size_t n;
    {
      std::lock_guard<std::mutex> lock(mu_);
      calls_.push_back(call);
      n = ++counts_[Name(call)];
      hook = hook_;
    }
    cv_.notify_all();
    if (hook) hook(Name(call), n);
  }
  // Returns a copy, so a test can inspect the list while the machine's thread goes on adding to
  // it.
  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  size_t Count(const std::string& name) {
    std::lock_guard<std::mutex> lock(mu_);
    // Looking up a name not seen yet inserts it with a count of zero, so even this read changes
    // the map and needs the lock.
    return counts_[name];
  }
  // Blocks until `name` has been called `n` times.
  bool Await(const std::string& name, size_t n = 1) {
    std::unique_lock<std::mutex> lock(mu_);
    // Counts are totals since the journal was made, and a call that already happened satisfies the
    // wait at once. To wait for a second session's call, pass 2; with 1 the first session's call
    // would be enough. Returns false when the bound runs out.
    return cv_.wait_for(lock, kBound, [&] { return counts_[name] >= n; });
  }
  // Runs `hook(name, count)` after every call is recorded.
  void OnCall(std::function<void(const std::string&, size_t)> hook) {
    std::lock_guard<std::mutex> lock(mu_);
    hook_ = std::move(hook);
  }

 private:
  // "Sign(c1)" becomes "Sign". For "Connect" find returns npos, and substr then keeps the whole
  // string.
  static std::string Name(const std::string& call) { return call.substr(0, call.find('(')); }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> calls_;
  std::map<std::string, size_t> counts_;
  std::function<void(const std::string&, size_t)> hook_;
};

// Results handed out in order; the last one repeats.
template <typename T>
class Script {
 public:
  // The list must hold at least one result, because Next reads the front without checking.
  Script(std::initializer_list<T> results) : results_(results) {}
  // Replaces whatever is left of the old results, which lets a test write a whole script as one
  // braced assignment over the default.
  Script& operator=(std::initializer_list<T> results) {
    results_ = results;
    return *this;
  }
  // A script of {A, B} gives A, B, B and so on, so the last entry is the lasting behaviour and the
  // earlier ones are passing faults. A single failing entry therefore fails on every call.
  T Next() {
    T r = results_.front();
    if (results_.size() > 1) results_.pop_front();
    return r;
  }

 private:
  std::deque<T> results_;
};

class FakeAuth : public Auth {
 public:
  explicit FakeAuth(Journal& j) : j_(j) {}

  Error CheckCredentials() override { return Record("CheckCredentials", check); }
  Error FetchToken() override { return Record("FetchToken", fetch_token); }
  Error GenerateKeyPair() override { return Record("GenerateKeyPair", generate); }
  // These fixed answers reappear in the journal as "Subscribe(tok,pub,edge-1,a|b)", so changing
  // one means changing the expected calls too.
  std::string GetEnrollName() override { return "edge-1"; }
  std::vector<std::string> GetGroupNames() override { return {"a", "b"}; }
  std::string GetHashID() override { return hash_id; }
  std::string GetPublicKey() override { return "pub"; }
  std::string GetToken() override { return "tok"; }
  Error RemoveCredentials() override { return Record("RemoveCredentials", remove_credentials); }
  // Only the call is recorded; hash_id keeps its value, so GetHashID goes on returning it.
  Error RemoveHashID() override { return Record("RemoveHashID", remove_hash_id); }
  Error SaveHashID(const std::string& h) override {
    hash_id = h;  // kept in memory even when writing fails, as the provider does
    return Record("SaveHashID(" + h + ")", save_hash_id);
  }
  // The signature is built from the message, so "sig-c2" in a later SolveChallenge entry proves
  // that the new challenge was signed and not an earlier one.
  Result<std::string> Sign(const std::string& message) override {
    j_.Add("Sign(" + message + ")");
    if (Error err = sign.Next()) return base::Err(err);
    return "sig-" + message;
  }

  // By default every step succeeds, so a test scripts only the step it wants to fail.
  Script<Error> check{Error()}, fetch_token{Error()}, generate{Error()}, remove_credentials{Error()},
      remove_hash_id{Error()}, save_hash_id{Error()}, sign{Error()};
  // Setting this before Start makes the node look enrolled: the machine then skips Subscribe and
  // goes from Connect to Challenge.
  std::string hash_id;

 private:
  // The call is journaled before its result is drawn. A test woken by Await must therefore not
  // assign the same script, since the machine's thread may be reading it at that moment.
  Error Record(const std::string& call, Script<Error>& s) {
    j_.Add(call);
    return s.Next();
  }
  Journal& j_;
};

class FakeConn : public Conn {
 public:
  explicit FakeConn(Journal& j) : j_(j) {}

  Error Connect(const base::ContextPtr& ctx) override {
    // Stored before the journal entry, so a test that has awaited a Connect, or a later call, can
    // read it without a lock of its own: the journal's mutex orders the two threads.
    last_connect_ctx = ctx;
    j_.Add("Connect");
    return connect.Next();
  }
  Error Disconnect() override {
    j_.Add("Disconnect");
    return disconnect.Next();
  }
  Result<std::string> Subscribe(const std::string& token, const std::string& public_key, const std::string& name,
                                const std::vector<std::string>& groups) override {
    std::string joined;
    // Joins the groups with "|" so that the list stays apart from the comma-separated arguments:
    // "a" and "b" give "a|b".
    for (const auto& g : groups) joined += (joined.empty() ? "" : "|") + g;
    j_.Add("Subscribe(" + token + "," + public_key + "," + name + "," + joined + ")");
    return subscribe.Next();
  }
  Result<std::string> Challenge(const std::string& public_key) override {
    j_.Add("Challenge(" + public_key + ")");
    return challenge.Next();
  }
  Error SolveChallenge(const std::string& c, const std::string& signature) override {
    j_.Add("SolveChallenge(" + c + "," + signature + ")");
    return solve.Next();
  }
  Error SendFacts(const base::ContextPtr& ctx) override {
    // The facts travel as a value on the context given to Run. "SendFacts(Linux)" in the journal
    // thus shows that the context passed here still derives from it, while a context without the
    // value is recorded as "SendFacts(none)".
    const auto* facts = base::ValueAs<std::map<std::string, std::string>>(*ctx, "facts");
    j_.Add(facts != nullptr ? "SendFacts(" + facts->at("OS_NAME") + ")" : "SendFacts(none)");
    return send_facts.Next();
  }
  Error SetUpdateChannel(const base::ContextPtr&, std::shared_ptr<PushQueue> queue) override {
    // A missing queue changes the journal entry, so the ordinary expected order also checks that
    // the manifest's queue was handed over.
    j_.Add(queue != nullptr ? "SetUpdateChannel" : "SetUpdateChannel(no queue)");
    return set_update_channel.Next();
  }
  Error Finalize(const base::ContextPtr& ctx) override {
    // Kept so that the deletion test can check, after Run has returned, that this context has
    // ended.
    finalize_ctx = ctx;
    j_.Add("Finalize");
    return finalize.Next();
  }

  // The prefix of a scripted message picks the machine's way out of a failure. "transport: reset"
  // leads to a reconnection and "unknown node: hash-1" to removing the hash ID, while a text such
  // as "rpc error: rejected" or "unavailable" falls through to kRefused and is retried on the same
  // connection.
  Failure Classify(const Error& err) override {
    if (err.message().starts_with("transport:")) return Failure::kTransport;
    if (err.message().starts_with("unknown node:")) return Failure::kUnknownNode;
    return Failure::kRefused;
  }

  Script<Error> connect{Error()}, disconnect{Error()}, solve{Error()}, send_facts{Error()},
      set_update_channel{Error()}, finalize{Error()};
  // The default challenge "c1" is what kAuthenticate expects; a test that scripts another one has
  // to spell out its own calls.
  Script<Result<std::string>> subscribe{"hash-1"}, challenge{"c1"};
  base::ContextPtr last_connect_ctx, finalize_ctx;

 private:
  Journal& j_;
};

class FakeManifest : public Manifest {
 public:
  explicit FakeManifest(Journal& j) : j_(j) {}

  std::shared_ptr<PushQueue> GetNotificationChannel() override { return queue; }
  Error HandlePushNotifications(const base::ContextPtr& ctx) override {
    std::function<Error(const base::ContextPtr&)> h;
    {
      // The context is stored before the journal entry is made, so once the nth
      // HandlePushNotifications has been awaited, run_ctxs holds at least n entries and index n -
      // 1 is that session's context.
      std::lock_guard<std::mutex> lock(mu);
      run_ctxs.push_back(ctx);
      h = handle.Next();
    }
    j_.Add("HandlePushNotifications");
    // Called with mu released, because a handler may block until its context ends, which is what
    // the default one does.
    return h(ctx);
  }

  std::shared_ptr<PushQueue> queue = std::make_shared<PushQueue>(0);
  std::mutex mu;
  std::vector<base::ContextPtr> run_ctxs;
  // By default the push loop runs until its context ends, then reports no
  // error: the worst case for telling shutdown from deletion.
  Script<std::function<Error(const base::ContextPtr&)>> handle{[](const base::ContextPtr& ctx) {
    ctx->Wait();
    return Error();
  }};

 private:
  Journal& j_;
};

// Makes a push loop that ends at once. With an empty error it plays a loop that saw a DELETE, and
// with a real one a broken stream.
std::function<Error(const base::ContextPtr&)> Returns(Error err) {
  return [err](const base::ContextPtr&) { return err; };
}

// A captured log line reduced to the fields the tests compare. The stream operator lets GoogleTest
// print a mismatch as readable text instead of raw bytes.
struct LogLine {
  std::string level, message, error;
  friend bool operator==(const LogLine&, const LogLine&) = default;
  friend std::ostream& operator<<(std::ostream& os, const LogLine& l) {
    return os << l.level << " \"" << l.message << "\" error=\"" << l.error << "\"";
  }
};

class StateMachineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    log::SetLevel(log::Level::kDebug);
    // Both callbacks capture this fixture, so TearDown has to take them out again before the
    // fixture goes away.
    log::SetOutput(
        [this](std::string_view line) {
          auto j = nlohmann::json::parse(line);
          std::lock_guard<std::mutex> lock(log_mu_);
          // A line without an "error" field is stored with an empty one, so expected lines can
          // always be written with three parts.
          lines_.push_back({j["level"], j["message"], j.value("error", "")});
        },
        [this] {
          // Stands in for the process exit of a fatal event.
          cancel_();
        });
    auto [ctx, cancel] = base::WithCancel(
        base::WithValue(base::Background(), "facts", std::map<std::string, std::string>{{"OS_NAME", "Linux"}}));
    ctx_ = ctx;
    cancel_ = cancel;
  }

  // Runs even when an assertion has left the test early with the machine still going. Cancelling
  // comes first, because join would otherwise wait on a push loop that blocks until its context
  // ends, and a thread still joinable when destroyed would terminate the process. The log output
  // is reset only after the join, when this machine can no longer write to it.
  void TearDown() override {
    cancel_();
    if (runner_.joinable()) runner_.join();
    log::SetOutput({});
    log::SetLevel(log::Level::kInfo);
  }

  // May be called once per test: a second call would assign over a joinable thread, which
  // terminates the process.
  void Start() {
    runner_ = std::thread([this] {
      sm_.Run(ctx_);
      // Set only after Run has returned, so a successful AwaitEnd means that the machine makes no
      // more calls from this thread.
      ended_.set_value();
    });
  }

  // True when Run returned (within the safety bound).
  bool AwaitEnd() { return ended_future_.wait_for(kBound) == std::future_status::ready; }

  // Lets the pending retry wait of `seconds` run out.
  void PassWait(int64_t seconds) {
    // The clock must not move before the machine has started its wait. An advance made too early
    // would be over when the wait begins, and the wait would then count its full length from the
    // later time and never run out.
    ASSERT_TRUE(clock_.AwaitWaiters(1, kBound));
    clock_.Advance(base::Seconds(seconds));
  }

  std::vector<LogLine> Logs() {
    std::lock_guard<std::mutex> lock(log_mu_);
    return lines_;
  }
  // Level, message and error must all match exactly, so a count of zero is evidence only if the
  // expected text is kept in step with the machine's.
  size_t CountLog(const LogLine& want) {
    size_t n = 0;
    for (const LogLine& l : Logs()) n += l == want;
    return n;
  }

  // The order of these members matters. The journal comes before the fakes that refer to it, and
  // the clock, fakes, settings and thread starter come before sm_, which is built from them;
  // destruction runs the other way round.
  base::ManualClock clock_;
  Journal journal_;
  FakeAuth auth_{journal_};
  FakeConn conn_{journal_};
  FakeManifest manifest_{journal_};
  // The states entered and the push streams opened, as the operator's
  // view receives them.
  class Recorder final : public metrics::SessionRecorder {
   public:
    // States and opened streams go into one list, so a test can see that the stream was opened
    // after "running" was entered and not merely that both happened.
    void SessionState(std::string_view name) override { add(std::string(name)); }
    void PushStreamOpened() override { add("push stream opened"); }
    std::vector<std::string> Events() {
      std::lock_guard lock(mu_);
      return events_;
    }

   private:
    void add(std::string e) {
      std::lock_guard lock(mu_);
      events_.push_back(std::move(e));
    }
    std::mutex mu_;
    std::vector<std::string> events_;
  } recorder_;
  // The disconnect wait's draw, in milliseconds: the whole 7 s unless a
  // test says otherwise.
  std::atomic<uint64_t> random_{7000};
  // The three retry intervals differ, so the time a test must advance shows which wait the machine
  // is in: 5 s for a challenge, 7 s after a disconnect, 30 s for a missing token.
  StateMachineSettings settings_{
      .ChallengeRetryIntervalSeconds = 5,
      .DisconnectRetryIntervalSeconds = 7,
      .DisconnectJitter = true,
      .Random = [this] { return random_.load(); },
      .FetchTokenRetryIntervalSeconds = 30,
      .TokenFile = "/etc/varnok/token",
      .PrivateKeyFile = "/etc/varnok/client.key",
      .PublicKeyFile = "/etc/varnok/client.pub",
      .HashIDFile = "/var/lib/varnok/hashid",
      .EndpointAddress = "tamrik.example",
      .Recorder = &recorder_,
  };
  // Lets a test refuse the creation of the push loop's thread and allow it again later.
  testutil::ThreadStarterFake threads_;
  StateMachine sm_{auth_, conn_, manifest_, settings_, clock_, threads_.Starter()};
  base::ContextPtr ctx_;
  base::CancelFunc cancel_;
  std::thread runner_;
  std::promise<void> ended_;
  // Must be declared after ended_, because members are initialised in the order of declaration and
  // this one takes its future from the promise.
  std::future<void> ended_future_ = ended_.get_future();
  std::mutex log_mu_;
  std::vector<LogLine> lines_;
};

// The calls of one successful login with the default scripts, and below them those of a session
// that reaches its push loop. Tests build their expected order from these two blocks, so a new
// call in either phase is added here once.
const std::vector<std::string> kAuthenticate = {"Challenge(pub)", "Sign(c1)", "SolveChallenge(c1,sig-c1)"};
const std::vector<std::string> kRunning = {"SendFacts(Linux)", "SetUpdateChannel", "HandlePushNotifications"};

std::vector<std::string> Concat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST_F(StateMachineTest, FirstStartEnrolsAuthenticatesAndRuns) {
  // A failed credential check is what sends the machine to fetch a token and generate keys. The
  // single entry would repeat, but the check is made only once on this path.
  auth_.check = {Error("open /etc/varnok/client.pub: no such file or directory")};
  Start();
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  // The default push loop ends only with its context, so the test has to end the session itself.
  // Cancelling earlier would cut the expected calls short.
  cancel_();
  ASSERT_TRUE(AwaitEnd());

  EXPECT_THAT(journal_.Calls(),
              ElementsAreArray(Concat({{"CheckCredentials", "FetchToken", "GenerateKeyPair", "Connect",
                                        "Subscribe(tok,pub,edge-1,a|b)", "SaveHashID(hash-1)"},
                                       kAuthenticate,
                                       kRunning})));
  // Matches the whole log in order and letter for letter, so a reworded, added or dropped message
  // fails here even when the behaviour is unchanged.
  EXPECT_THAT(Logs(), ElementsAre(LogLine{"info", "no credentials found",
                                          "open /etc/varnok/client.pub: no such file or directory"},
                                  LogLine{"info", "generating credentials", ""},
                                  LogLine{"info", "credientials ready", ""},
                                  LogLine{"info", "connecting to server", ""},
                                  LogLine{"info", "connected", ""},
                                  LogLine{"info", "now subscribing to server with name edge-1", ""},
                                  LogLine{"info", "subscribed. using hashid [ hash-1 ]", ""},
                                  LogLine{"info", "now asking server for challenge message", ""},
                                  LogLine{"info", "running", ""},
                                  LogLine{"debug", "sending facts from client", ""},
                                  LogLine{"debug", "sending facts done", ""}));
  // The push loop's context ends with the session.
  EXPECT_TRUE(manifest_.run_ctxs.at(0)->Ended());
}

TEST_F(StateMachineTest, EnrolledNodeSkipsEnrolment) {
  auth_.hash_id = "hash-9";
  Start();
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  // Neither a token nor a key pair is asked for, and the absence of Subscribe shows that the
  // stored hash ID was used.
  EXPECT_THAT(journal_.Calls(), ElementsAreArray(Concat({{"CheckCredentials", "Connect"}, kAuthenticate, kRunning})));
  EXPECT_EQ(CountLog({"info", "credentials exist", ""}), 1u);
  EXPECT_EQ(CountLog({"info", "using hashid [ hash-9 ]. will challenge now", ""}), 1u);
}

TEST_F(StateMachineTest, TokenIsRetriedEveryIntervalWithoutConnecting) {
  const Error missing("open /etc/varnok/token: no such file or directory");
  auth_.check = {Error("no keys")};
  // Two failures and then success make two full waits of 30 s: the first is stepped through in
  // parts, the second is passed in one go.
  auth_.fetch_token = {missing, missing, Error()};
  const LogLine token_error{"error",
                            "An error has occurred when trying to start Varnok agent! Cannot find token! Please, "
                            "provide one at /etc/varnok/token or reinstall agent informing a valid token. Retrying "
                            "in 30 seconds",
                            missing.message()};
  Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1, kBound));
  EXPECT_EQ(CountLog(token_error), 1u);
  // At 29 of 30 seconds the wait must still be pending, so there is one attempt; the next second
  // completes it and brings the second.
  clock_.Advance(base::Seconds(29));
  EXPECT_EQ(journal_.Count("FetchToken"), 1u);
  clock_.Advance(base::Seconds(1));
  ASSERT_TRUE(journal_.Await("FetchToken", 2));
  PassWait(30);
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  EXPECT_EQ(CountLog(token_error), 2u);
  EXPECT_THAT(journal_.Calls(), ::testing::IsSupersetOf({"FetchToken", "GenerateKeyPair", "Connect"}));
  const auto calls = journal_.Calls();
  // Only the first six calls are compared: three token attempts in a row, with no Connect until
  // the keys exist. The push loop has been reached by now, so the list is longer than six.
  EXPECT_EQ(std::vector<std::string>(calls.begin(), calls.begin() + 6),
            (std::vector<std::string>{"CheckCredentials", "FetchToken", "FetchToken", "FetchToken",
                                      "GenerateKeyPair", "Connect"}));
}

TEST_F(StateMachineTest, InterruptDuringRetryWaitEndsRunAtOnce) {
  auth_.check = {Error("no keys")};
  auth_.fetch_token = {Error("open /etc/varnok/token: no such file or directory")};
  Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1, kBound));
  // The clock is not advanced, so the run can end only because the wait also watches the context.
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  EXPECT_THAT(journal_.Calls(), ElementsAre("CheckCredentials", "FetchToken"));
  EXPECT_EQ(CountLog({"debug", "ending fsm", ""}), 0u);  // a shutdown ends silently
}

TEST_F(StateMachineTest, KeyGenerationFailureEndsRun) {
  auth_.check = {Error("no keys")};
  auth_.generate = {Error("open /missing/client.pub: no such file or directory")};
  Start();
  // Nothing is cancelled here: the machine must give up by itself, because it does not retry key
  // generation as it does a missing token.
  ASSERT_TRUE(AwaitEnd());
  EXPECT_THAT(journal_.Calls(), ElementsAre("CheckCredentials", "FetchToken", "GenerateKeyPair"));
  const auto logs = Logs();
  // Guards the index two from the end below.
  ASSERT_GE(logs.size(), 2u);
  EXPECT_EQ(logs[logs.size() - 2],
            (LogLine{"error",
                     "An error has occurred when trying to start Varnok agent! It was not possible to generate "
                     "credentials. Could not create files or directories /etc/varnok/client.key and "
                     "/etc/varnok/client.pub",
                     "open /missing/client.pub: no such file or directory"}));
  EXPECT_EQ(logs.back(), (LogLine{"debug", "ending fsm", ""}));
}

TEST_F(StateMachineTest, FailedConnectGoesBackToCredentials) {
  auth_.hash_id = "h";
  // The test never advances the clock, so reaching the push loop also shows that a failed connect
  // is followed by the credential check without a manual-clock wait.
  conn_.connect = {Error("dial failed"), Error()};
  Start();
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  // Connect waits on the machine's own context, which ends with the given one.
  base::ContextPtr connect_ctx = conn_.last_connect_ctx;
  EXPECT_FALSE(connect_ctx->Ended());
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  EXPECT_TRUE(connect_ctx->Ended());
  EXPECT_THAT(journal_.Calls(), ElementsAreArray(Concat({{"CheckCredentials", "Connect", "CheckCredentials",
                                                          "Connect"},
                                                         kAuthenticate,
                                                         kRunning})));
  EXPECT_EQ(CountLog({"info", "connecting to server", ""}), 2u);
  EXPECT_EQ(CountLog({"info", "connected", ""}), 1u);
}

TEST_F(StateMachineTest, RefusedEnrolmentDisconnectsWaitsAndRetries) {
  auth_.check = {Error("no keys")};
  // The first enrolment is refused and the second returns a different ID, so "SaveHashID(hash-2)"
  // below can come only from the retry.
  conn_.subscribe = {base::Err(Error("rpc error: permission denied")), "hash-2"};
  Start();
  ASSERT_TRUE(journal_.Await("Disconnect"));
  // Disconnect is journaled before the wait begins, so the test must also see the waiter before it
  // advances the clock.
  ASSERT_TRUE(clock_.AwaitWaiters(1, kBound));
  EXPECT_EQ(journal_.Count("Connect"), 1u);  // no reconnection before the wait is over
  clock_.Advance(base::Seconds(7));
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  // After the wait the machine goes back to Connect and not to the start: credentials, token and
  // keys are not asked for again, and Subscribe is called with the same arguments.
  EXPECT_THAT(journal_.Calls(),
              ElementsAreArray(Concat({{"CheckCredentials", "FetchToken", "GenerateKeyPair", "Connect",
                                        "Subscribe(tok,pub,edge-1,a|b)", "Disconnect", "Connect",
                                        "Subscribe(tok,pub,edge-1,a|b)", "SaveHashID(hash-2)"},
                                       kAuthenticate,
                                       kRunning})));
  EXPECT_EQ(CountLog({"error",
                      "An error has occurred when trying to start Varnok agent! It wasn't possible to subscribe to "
                      "your account. Verify informed token.",
                      "rpc error: permission denied"}),
            1u);
  EXPECT_EQ(CountLog({"info", "disconnect succeeded. will re-connect in 7 seconds", ""}), 1u);
}

TEST_F(StateMachineTest, RefusalQuotingTheTokenIsLoggedWithoutIt) {
  auth_.check = {Error("no keys")};
  // The error text holds the token twice, once in quotes and once bare, and both places must be
  // replaced before the text reaches the log.
  conn_.subscribe = {base::Err(Error("rpc error: \"tok\" refused, tok unknown")), "hash-2"};
  Start();
  ASSERT_TRUE(journal_.Await("Disconnect"));
  PassWait(7);
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  EXPECT_EQ(CountLog({"error",
                      "An error has occurred when trying to start Varnok agent! It wasn't possible to subscribe to "
                      "your account. Verify informed token.",
                      "rpc error: \"[redacted]\" refused, [redacted] unknown"}),
            1u);
}

TEST_F(StateMachineTest, UnsavedHashIDIsReusedFromMemory) {
  auth_.check = {Error("no keys")};
  // Only the write fails. The fake has already kept the ID in memory, so the second session finds
  // it and has no Subscribe or SaveHashID call; enrolling again would ask the server for another
  // ID.
  auth_.save_hash_id = {Error("open /var/lib/varnok/hashid: permission denied"), Error()};
  Start();
  ASSERT_TRUE(journal_.Await("Disconnect"));
  PassWait(7);
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  EXPECT_THAT(journal_.Calls(),
              ElementsAreArray(Concat({{"CheckCredentials", "FetchToken", "GenerateKeyPair", "Connect",
                                        "Subscribe(tok,pub,edge-1,a|b)", "SaveHashID(hash-1)", "Disconnect",
                                        "Connect"},
                                       kAuthenticate,
                                       kRunning})));
  EXPECT_EQ(CountLog({"error",
                      "An error has occurred when trying to start Varnok agent! It wasn't possible to save Hash ID. "
                      "Verify if your user has read/write permissions on /var/lib/varnok/hashid.",
                      "open /var/lib/varnok/hashid: permission denied"}),
            1u);
  EXPECT_EQ(CountLog({"info", "using hashid [ hash-1 ]. will challenge now", ""}), 1u);
}

TEST_F(StateMachineTest, FailedChallengeIsRetriedAfterInterval) {
  auth_.hash_id = "h";
  // The text has neither of the prefixes that Classify knows, so this counts as a refusal and is
  // retried on the same connection, with no Disconnect among the calls.
  conn_.challenge = {base::Err(Error("unavailable")), "c2"};
  Start();
  ASSERT_TRUE(clock_.AwaitWaiters(1, kBound));
  clock_.Advance(base::Seconds(4));
  EXPECT_EQ(journal_.Count("Challenge"), 1u);
  clock_.Advance(base::Seconds(1));
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  EXPECT_THAT(journal_.Calls(),
              ElementsAreArray(Concat({{"CheckCredentials", "Connect", "Challenge(pub)", "Challenge(pub)", "Sign(c2)",
                                        "SolveChallenge(c2,sig-c2)"},
                                       kRunning})));
  // One failure gives two lines with the same message: the info line leaves the cause out and the
  // debug line carries it.
  EXPECT_EQ(CountLog({"info", "cannot get challenge: retrying in 5 seconds", ""}), 1u);
  EXPECT_EQ(CountLog({"debug", "cannot get challenge: retrying in 5 seconds", "unavailable"}), 1u);
}

TEST_F(StateMachineTest, SignFailureWaitsTheChallengeIntervalAndNeverRuns) {
  auth_.hash_id = "h";
  // A lone entry repeats, so signing fails for the whole test and no round can get past it.
  auth_.sign = {Error("the message could not be signed correctly")};
  Start();
  // In each round one challenge is fetched, signing fails and 5 s must pass. In round 2, for
  // example, the challenge count stays at 2 after 4 s and reaches 3 after the fifth.
  for (size_t round = 1; round <= 3; ++round) {
    SCOPED_TRACE(round);
    ASSERT_TRUE(journal_.Await("Sign", round));
    ASSERT_TRUE(clock_.AwaitWaiters(1, kBound));
    // No new challenge before the interval is over.
    clock_.Advance(base::Seconds(settings_.ChallengeRetryIntervalSeconds - 1));
    EXPECT_EQ(journal_.Count("Challenge"), round);
    clock_.Advance(base::Seconds(1));
    ASSERT_TRUE(journal_.Await("Challenge", round + 1));
  }
  ASSERT_TRUE(journal_.Await("Sign", 4));
  ASSERT_TRUE(clock_.AwaitWaiters(1, kBound));
  cancel_();  // ends the wait at once
  ASSERT_TRUE(AwaitEnd());
  // Three rounds in the loop and the one cut short by the cancel make four challenges, and none of
  // them was answered.
  EXPECT_EQ(journal_.Count("Challenge"), 4u);
  EXPECT_EQ(journal_.Count("SolveChallenge"), 0u);
  EXPECT_EQ(journal_.Count("HandlePushNotifications"), 0u);
  EXPECT_EQ(CountLog({"info", "failed signing solution", ""}), 4u);
}

TEST_F(StateMachineTest, RejectedSolutionIsRetriedWithNewChallenge) {
  auth_.hash_id = "h";
  // The second challenge differs from the first, so "SolveChallenge(c2,sig-c2)" shows that a
  // rejected answer is not sent again for the old one.
  conn_.challenge = {"c1", "c2"};
  conn_.solve = {Error("rpc error: invalid signature"), Error()};
  Start();
  ASSERT_TRUE(journal_.Await("SolveChallenge"));
  PassWait(5);
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  EXPECT_THAT(journal_.Calls(),
              ElementsAreArray(Concat({{"CheckCredentials", "Connect", "Challenge(pub)", "Sign(c1)",
                                        "SolveChallenge(c1,sig-c1)", "Challenge(pub)", "Sign(c2)",
                                        "SolveChallenge(c2,sig-c2)"},
                                       kRunning})));
  // Here the server's reason is part of the message and the error field stays empty, unlike the
  // lines that carry the cause separately.
  EXPECT_EQ(CountLog({"info", "challenge solution not accepted (rpc error: invalid signature). retrying in 5 seconds",
                      ""}),
            1u);
}

TEST_F(StateMachineTest, FailedFactsUploadEndsTheSession) {
  auth_.hash_id = "h";
  conn_.send_facts = {Error("unreachable"), Error()};
  Start();
  ASSERT_TRUE(journal_.Await("Disconnect"));
  PassWait(7);
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  // The first session stops at SendFacts: SetUpdateChannel does not follow it, and the connection
  // is closed and waited out like that of other failed sessions.
  EXPECT_THAT(journal_.Calls(), ElementsAreArray(Concat({{"CheckCredentials", "Connect"},
                                                         kAuthenticate,
                                                         {"SendFacts(Linux)", "Disconnect", "Connect"},
                                                         kAuthenticate,
                                                         kRunning})));
  EXPECT_EQ(CountLog({"warn", "failed to update facts", ""}), 1u);
}

TEST_F(StateMachineTest, PushStreamThatCannotOpenIsFatal) {
  auth_.hash_id = "h";
  conn_.set_update_channel = {Error("rpc error: unavailable")};
  Start();
  ASSERT_TRUE(AwaitEnd());  // the fatal hook cancels, standing in for the exit
  EXPECT_EQ(journal_.Count("HandlePushNotifications"), 0u);
  EXPECT_EQ(Logs().back(), (LogLine{"fatal",
                                    "An error has occurred when trying to start Varnok agent! Verify your internet "
                                    "connection to tamrik.example!",
                                    "rpc error: unavailable"}));
}

TEST_F(StateMachineTest, PushLoopErrorDisconnectsAndReconnects) {
  auth_.hash_id = "h";
  // The first session's loop fails at once and the second blocks until it is cancelled, so the
  // test can look at both contexts while the second session is still alive.
  manifest_.handle = {Returns(Error("push stream ended")), [](const base::ContextPtr& ctx) {
                        ctx->Wait();
                        return Error();
                      }};
  Start();
  ASSERT_TRUE(journal_.Await("Disconnect"));
  PassWait(7);
  ASSERT_TRUE(journal_.Await("HandlePushNotifications", 2));
  // Each session has a context of its own. The first must have ended by now, or work tied to the
  // lost stream could go on beside the new session.
  EXPECT_TRUE(manifest_.run_ctxs.at(0)->Ended());
  EXPECT_FALSE(manifest_.run_ctxs.at(1)->Ended());
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  EXPECT_THAT(journal_.Calls(), ElementsAreArray(Concat({{"CheckCredentials", "Connect"},
                                                         kAuthenticate,
                                                         kRunning,
                                                         {"Disconnect", "Connect"},
                                                         kAuthenticate,
                                                         kRunning})));
  EXPECT_EQ(CountLog({"error",
                      "An error has occurred when trying to apply manifest! Verify your internet connection to "
                      "tamrik.example!",
                      "push stream ended"}),
            1u);
  // A loop that returns an error is a lost stream and not a deletion, so the node keeps its
  // identity.
  EXPECT_EQ(journal_.Count("Finalize"), 0u);
}

TEST_F(StateMachineTest, StatesEnteredAndPushStreamsOpenedAreReported) {
  auth_.hash_id = "h";
  manifest_.handle = {Returns(Error("push stream ended")), [](const base::ContextPtr& ctx) {
                        ctx->Wait();
                        return Error();
                      }};
  Start();
  ASSERT_TRUE(journal_.Await("Disconnect"));
  PassWait(7);
  ASSERT_TRUE(journal_.Await("HandlePushNotifications", 2));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  // An enrolled node also passes through "subscribe": the state is entered, finds the hash ID and
  // moves on without a Subscribe call.
  const std::vector<std::string> session = {"connect", "subscribe", "challenge", "solution", "running",
                                            "push stream opened"};
  // "fetch_credentials" appears only once, because a reconnection after a disconnect wait starts
  // again at "connect".
  EXPECT_THAT(recorder_.Events(),
              ElementsAreArray(Concat({{"fetch_credentials"}, session, {"disconnect"}, session})));
}

// A push loop whose thread cannot be created ends the session as a failed
// push loop does; the next session runs it.
TEST_F(StateMachineTest, PushLoopThatCannotStartDisconnectsAndReconnects) {
  auth_.hash_id = "h";
  threads_.RefuseFrom(1);
  Start();
  ASSERT_TRUE(journal_.Await("Disconnect"));
  // Must come before the wait is passed, since the next session may try to start its push loop as
  // soon as the clock moves.
  threads_.Allow();
  PassWait(7);
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  // SetUpdateChannel is present in the first session and HandlePushNotifications is not: the
  // stream is set up before the loop's thread is created, so the refusal comes late enough to need
  // a Disconnect.
  EXPECT_THAT(journal_.Calls(), ElementsAreArray(Concat({{"CheckCredentials", "Connect"},
                                                         kAuthenticate,
                                                         {"SendFacts(Linux)", "SetUpdateChannel", "Disconnect",
                                                          "Connect"},
                                                         kAuthenticate,
                                                         kRunning})));
  EXPECT_EQ(CountLog({"error",
                      "An error has occurred when trying to apply manifest! Verify your internet connection to "
                      "tamrik.example!",
                      "cannot start task: " + Error::FromErrno(EAGAIN).message()}),
            1u);
}

TEST_F(StateMachineTest, DeletedNodeIsFinalisedAndItsIdentityRemoved) {
  // The second case fails all three clean-up steps. The expected calls are the same for both
  // cases, so a failed step is logged and the next is still tried; only the log differs.
  struct Case {
    std::string name;
    Error finalize, remove_hash_id, remove_credentials;
    std::vector<LogLine> want_logs;
  } cases[] = {
      {"clean", Error(), Error(), Error(),
       {{"info", "deleting edgenode", ""}, {"debug", "ending fsm", ""}}},
      {"every step fails", Error("rpc error: unavailable"), Error("remove /var/lib/varnok/hashid: busy"),
       Error("remove /etc/varnok/client.pub: no such file or directory"),
       {{"info", "deleting edgenode", ""},
        {"warn", "An error has occurred when trying to delete node from Server! Finalize failed",
         "rpc error: unavailable"},
        {"debug", "error removing hash id info", "remove /var/lib/varnok/hashid: busy"},
        {"debug", "error removing credentials", "remove /etc/varnok/client.pub: no such file or directory"},
        {"debug", "ending fsm", ""}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Fresh fakes and a fresh machine for each case, so that calls and scripts do not carry over.
    // The log buffer belongs to the fixture and is cleared by hand below.
    Journal journal;
    FakeAuth auth(journal);
    FakeConn conn(journal);
    FakeManifest manifest(journal);
    auth.hash_id = "h";
    conn.finalize = {c.finalize};
    auth.remove_hash_id = {c.remove_hash_id};
    auth.remove_credentials = {c.remove_credentials};
    manifest.handle = {Returns(Error())};  // the push loop saw DELETE
    {
      std::lock_guard<std::mutex> lock(log_mu_);
      lines_.clear();
    }
    StateMachine sm(auth, conn, manifest, settings_, clock_);
    // Runs on the test's own thread, which works because a push loop that ends without an error
    // leads to deletion and then to the end. ctx_ is not cancelled, so the next case can use it
    // again.
    sm.Run(ctx_);  // ends by itself
    EXPECT_THAT(journal.Calls(), ElementsAreArray(Concat({{"CheckCredentials", "Connect"},
                                                          kAuthenticate,
                                                          kRunning,
                                                          {"Finalize", "RemoveHashID", "RemoveCredentials"}})));
    EXPECT_TRUE(manifest.run_ctxs.at(0)->Ended());
    EXPECT_TRUE(conn.finalize_ctx->Ended());
    auto logs = Logs();
    // Takes as many lines from the end as the case expects, two for the clean one and five for the
    // failing one, and so leaves out the login messages before them.
    const std::vector<LogLine> tail(logs.end() - static_cast<std::ptrdiff_t>(c.want_logs.size()), logs.end());
    EXPECT_THAT(tail, ElementsAreArray(c.want_logs));
  }
}

TEST_F(StateMachineTest, InterruptWhileRunningDoesNotDeleteTheNode) {
  auth_.hash_id = "h";
  Start();
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();  // the push loop then reports no error, as after a DELETE
  ASSERT_TRUE(AwaitEnd());
  // The push loop returns no error both on a shutdown and on a DELETE, so the machine must look at
  // its context before it reads that result as a deletion. Without that check, stopping the agent
  // would remove the node and its credentials.
  EXPECT_EQ(journal_.Count("Finalize"), 0u);
  EXPECT_EQ(journal_.Count("RemoveHashID"), 0u);
  EXPECT_EQ(journal_.Count("RemoveCredentials"), 0u);
  EXPECT_EQ(CountLog({"debug", "ending fsm", ""}), 0u);
}

TEST_F(StateMachineTest, FailedDisconnectGoesBackToCredentials) {
  auth_.hash_id = "h";
  conn_.send_facts = {Error("unreachable"), Error()};
  // Closing fails once. The machine then skips the disconnect wait and begins again at
  // CheckCredentials, where a successful close would have waited and gone to Connect.
  conn_.disconnect = {Error("close: broken pipe"), Error()};
  Start();
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));  // no wait was taken
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  EXPECT_THAT(journal_.Calls(), ElementsAreArray(Concat({{"CheckCredentials", "Connect"},
                                                         kAuthenticate,
                                                         {"SendFacts(Linux)", "Disconnect", "CheckCredentials",
                                                          "Connect"},
                                                         kAuthenticate,
                                                         kRunning})));
  EXPECT_EQ(CountLog({"error", "An error has occurred! Verify your internet connection to tamrik.example!",
                      "close: broken pipe"}),
            1u);
}

TEST(StateNameTest, Names) {
  // Some names differ from their constants, such as "running" for kRun, and the recorder receives
  // these strings, so a rename here is visible outside the machine.
  const std::map<int, std::string> want = {
      {kConnect, "connect"},         {kFetchCredentials, "fetch_credentials"},
      {kGenerateCredentials, "generate_credentials"}, {kFetchToken, "fetch_token"},
      {kDisconnect, "disconnect"},   {kSubscribe, "subscribe"},
      {kChallenge, "challenge"},     {kSolution, "solution"},
      {kRun, "running"},             {kDelete, "deleting edgenode"},
      {kEnd, ""},                    {11, ""},
  };
  for (const auto& [id, name] : want) {
    SCOPED_TRACE(id);
    EXPECT_EQ(StateName(id), name);
  }
}

TEST_F(StateMachineTest, DisconnectWaitIsDrawnFromTheRetryPeriod) {
  random_ = 2500;  // 2.5 s of the 7
  auth_.check = {Error("no keys")};
  conn_.subscribe = {base::Err(Error("rpc error: permission denied")), "hash-2"};
  Start();
  ASSERT_TRUE(journal_.Await("Disconnect"));
  // Checks the length of the pending wait itself, not merely that there is one: the draw of 2500
  // ms must be used as it is and not replaced by the full 7 s.
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(std::chrono::milliseconds(2500), kBound));
  clock_.Advance(std::chrono::milliseconds(2499));
  EXPECT_EQ(journal_.Count("Connect"), 1u);
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  // The log gives whole seconds, so the wait of 2.5 s is reported as 3.
  EXPECT_EQ(CountLog({"info", "disconnect succeeded. will re-connect in 3 seconds", ""}), 1u);
}

// A control plane that takes connections but fails every session before
// its push stream opens (here: every challenge call loses its connection)
// sees the node's reconnections thin out, as failed connection attempts
// do; once a session ran, the next wait is spread over the period again.
TEST_F(StateMachineTest, SessionsThatFailBeforeRunningAreRetriedAfterGrowingWaits) {
  random_ = 0;  // the low end of every range (the cap is the default 120 s)
  auth_.hash_id = "hash-1";
  const Error lost("transport: reset");
  // Four sessions lose their connection and the fifth logs in. With the draw at 0, the waits are
  // 0, 3.5, 7 and 14 s; the first is over without any advance, so the loop below steps through the
  // other three.
  conn_.challenge = {base::Err(lost), base::Err(lost), base::Err(lost), base::Err(lost), "c1"};
  conn_.send_facts = {Error(), Error()};
  // The first session's stream ends at once; the draw for the wait after it
  // is set from inside the call, before the machine can draw it.
  manifest_.handle = {[this](const base::ContextPtr&) {
                        random_ = 2500;
                        return Error("stream ended");
                      },
                      [](const base::ContextPtr& ctx) {
                        ctx->Wait();
                        return Error();
                      }};
  Start();
  // [0, 7] after the first failed session, then [3.5, 7], [7, 14], [14, 28].
  for (auto due : {std::chrono::milliseconds(3500), std::chrono::milliseconds(7000),
                   std::chrono::milliseconds(14000)}) {
    // The due time is printed with a failure, which tells the growing waits apart.
    SCOPED_TRACE(due.count());
    ASSERT_TRUE(clock_.AwaitWaiterDueIn(due, kBound));
    clock_.Advance(due);
  }
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  // The session ran and its stream ended: from [0, 7] again.
  ASSERT_TRUE(clock_.AwaitWaiterDueIn(std::chrono::milliseconds(2500), kBound));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  // Four failed sessions and the one that ran make five connections. The cancel falls within the
  // wait after the fifth, so there is no sixth.
  EXPECT_EQ(journal_.Count("Connect"), 5u);
}

// A challenge call whose connection failed goes back to connecting (after
// the disconnect wait) instead of asking again on the same connection; one
// the control plane refused is asked again after the challenge wait; one
// for a node the control plane does not know drops the hash ID and enrols.
struct ChallengeFailureCase {
  std::string name;
  // Chooses the call that fails: SolveChallenge when true, Challenge when false.
  bool inSolution;
  // Its prefix decides what Classify returns, and so which way out the machine takes.
  std::string error;
  std::vector<std::string> after;  // the calls after the failed one
};

// Adds a parameter to the state machine fixture, so each case gets a new machine, journal and
// clock.
class ChallengeFailureTest : public StateMachineTest, public ::testing::WithParamInterface<ChallengeFailureCase> {};

TEST_P(ChallengeFailureTest, LeadsWhereItCanHeal) {
  const ChallengeFailureCase& c = GetParam();
  auth_.hash_id = "hash-1";
  if (c.inSolution) {
    conn_.challenge = {"c1"};
    conn_.solve = {Error(c.error), Error()};
  } else {
    // Only the first call fails. The next one succeeds, so the machine reaches the push loop
    // whichever way it took.
    conn_.challenge = {base::Err(Error(c.error)), "c1"};
  }
  Start();
  const std::string failed = c.inSolution ? "SolveChallenge(c1,sig-c1)" : "Challenge(pub)";
  ASSERT_TRUE(journal_.Await(c.inSolution ? "SolveChallenge" : "Challenge"));
  // The next step's wait, whichever it is (the disconnect's 7 s, the
  // challenge's 5 s); enrolling again has none.
  if (clock_.AwaitWaiters(1, std::chrono::milliseconds(500))) clock_.Advance(base::Seconds(7));
  ASSERT_TRUE(journal_.Await("HandlePushNotifications"));
  cancel_();
  ASSERT_TRUE(AwaitEnd());
  std::vector<std::string> calls = journal_.Calls();
  // Finds the first matching entry, which is the failed call, because the scripts put the failure
  // first; a later retry may leave the same text in the journal.
  auto at = std::find(calls.begin(), calls.end(), failed);
  ASSERT_NE(at, calls.end());
  // Limits the slice to what the journal holds, so that no iterator runs past the end. If fewer
  // calls followed than expected, the comparison below fails on the length.
  const auto n = std::min(static_cast<long>(c.after.size()), static_cast<long>(calls.end() - at - 1));
  EXPECT_EQ(std::vector<std::string>(at + 1, at + 1 + n), c.after);
}

// The name of each case becomes part of the test's name, so it must be unique and hold no spaces
// or punctuation.
INSTANTIATE_TEST_SUITE_P(
    Failures, ChallengeFailureTest,
    ::testing::Values(
        ChallengeFailureCase{"ChallengeLostItsConnection", false, "transport: reset", {"Disconnect", "Connect"}},
        ChallengeFailureCase{"SolutionLostItsConnection", true, "transport: reset", {"Disconnect", "Connect"}},
        ChallengeFailureCase{"SolutionRefused", true, "rpc error: rejected", {"Challenge(pub)"}},
        ChallengeFailureCase{"NodeUnknown", false, "unknown node: hash-1", {"RemoveHashID", "CheckCredentials"}}),
    [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace varnok::clientfsm

/*
 * Tests the network client ZUZOzurivi in two ways. The first uses ScriptedTransport, which records
 * each request and answers at once, to check headers, gzip bodies, URL rules, time-outs and
 * request identifiers. The second builds the client with no transport, or with a
 * ZUZOzuriviCurlTransport, and runs it against real sockets on 127.0.0.1. LoopbackServer serves
 * one connection and ChainServer a sequence of scripted replies, checking HTTP parsing, reply
 * limits, redirects and deadlines. Capture records each handler's arguments and whether it ran on
 * queue_, then signals done_. Wait blocks on that semaphore, so each request is followed by
 * exactly one Wait.
 */
#include "platform/vendor/utilities/network.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/dispatch/semaphore.h"
#include "platform/foundation/test_home.h"
#include "platform/security/gzip.h"

namespace {

// Copies the string's bytes, with no terminating zero.
fnd::Data Bytes(const std::string& text) { return fnd::Data(text.begin(), text.end()); }

// Answers every request with a scripted result, at once, and keeps the requests.
class ScriptedTransport : public ZUZOzuriviTransport {
 public:
  // Records the request under mu_, then calls done on the caller's thread with whatever result
  // holds. The lock is not held while done runs.
  void performRequest(ZUZOzuriviRequest request, Done done) override {
    {
      std::lock_guard<std::mutex> lock(mu_);
      requests_.push_back(request);
    }
    done(result);
  }
  // Returns a copy, so the test thread can read it while requests may still be arriving.
  std::vector<ZUZOzuriviRequest> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }
  // Set by the test before issuing requests. Every request gets this same result.
  ZUZOzuriviTransportResult result;

 private:
  std::mutex mu_;
  std::vector<ZUZOzuriviRequest> requests_;
};

struct Answer {
  std::optional<ZUZOzuriviHTTPResponse> response;
  std::optional<fnd::Data> data;
  std::optional<fnd::Error> error;
  // True when the handler ran on queue_, which the tests require.
  bool onQueue = false;
};

class NetworkTest : public ::testing::Test {
 protected:
  // The handler's arguments, once it has run on `queue_`.
  ZUZOzurivi::CompletionHandler Capture(Answer* answer) {
    // Captures this to reach queue_ and done_, so the handler must run before the fixture is
    // destroyed.
    return [this, answer](const std::optional<ZUZOzuriviHTTPResponse>& response,
                          const std::optional<fnd::Data>& data,
                          const std::optional<fnd::Error>& error) {
      *answer = {response, data, error, queue_->isCurrent()};
      done_.signal();
    };
  }
  // Each Capture handler signals once, so one Wait matches one answered request.
  void Wait() { ASSERT_EQ(done_.wait(), dispatch::WaitResult::kSuccess); }

  fnd::ScopedTestHome home_;
  std::shared_ptr<dispatch::Queue> queue_ = dispatch::Queue::create("test.network");
  dispatch::Semaphore done_{0, dispatch::Clock::real()};
};

TEST_F(NetworkTest, PostSendsGzippedBodyAndAnswersOnTheGivenQueue) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->result.response = ZUZOzuriviHTTPResponse{204, "https://h/x", {}};
  ZUZOzurivi network("h", transport);
  EXPECT_EQ(network.reachabilityHost(), "h");

  Answer answer;
  // The body reaches the transport gzip-compressed, with fixed content headers. Gunzip below
  // checks that it inflates back to the original.
  network.postURL("https://h/x", Bytes("payload"), queue_, false, Capture(&answer));
  Wait();
  ASSERT_EQ(transport->requests().size(), 1u);
  const ZUZOzuriviRequest request = transport->requests()[0];
  EXPECT_EQ(request.method, "POST");
  EXPECT_EQ(request.url, "https://h/x");
  EXPECT_EQ(request.headers, (ZUZOzuriviHeaders{{"Content-Encoding", "gzip"},
                                                {"Content-Type", "application/octet-stream"}}));
  fnd::Data inflated;
  ASSERT_TRUE(security::Gunzip(request.body, 1 << 20, &inflated));
  EXPECT_EQ(inflated, Bytes("payload"));

  EXPECT_TRUE(answer.onQueue);
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.response->statusCode, kZUZOzuriviHTTPStatusNoContent);
  // A 204 with no body arrives as empty data, not as missing data.
  EXPECT_EQ(answer.data, fnd::Data());
  EXPECT_FALSE(answer.error);
}

TEST_F(NetworkTest, TransportErrorsAndBadURLsAnswerWithAnErrorAndNoData) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->result.error =
      fnd::Error::withDescription(kZUZOzuriviErrorDomain, kZUZOzuriviErrorTransport, "down");
  ZUZOzurivi network("h", transport);

  Answer answer;
  network.getURL("https://h/config", {{"If-None-Match", "x"}}, queue_, false, Capture(&answer));
  Wait();
  EXPECT_EQ(transport->requests().at(0).headers, (ZUZOzuriviHeaders{{"If-None-Match", "x"}}));
  // A transport error yields neither response nor data, only the error.
  EXPECT_FALSE(answer.response);
  EXPECT_FALSE(answer.data);
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code(), kZUZOzuriviErrorTransport);

  // An empty URL, non-HTTP schemes and an https URL without a host are all refused as invalid.
  // Each still answers through the handler.
  for (const char* url : {"", "ftp://h/x", "file:///etc/passwd", "https://"}) {
    network.postURL(url, Bytes("p"), queue_, false, Capture(&answer));
    Wait();
    ASSERT_TRUE(answer.error) << url;
    EXPECT_EQ(answer.error->code(), kZUZOzuriviErrorInvalidURL) << url;
  }
  EXPECT_EQ(transport->requests().size(), 1u);  // Bad URLs never reach the transport.
}

TEST(NetworkURLTest, PlainHTTPOnlyToLoopback) {
  struct Case {
    const char* url;
    bool allowed;
  };
  // Any https URL passes. Plain http passes only for loopback hosts: any 127.x.x.x address,
  // localhost in any case, and [::1], with or without a port or user part. A host that only starts
  // with a loopback name or address, an octet above 255, other IPv6 addresses, other schemes and
  // the empty string are refused.
  const Case cases[] = {
      {"https://measurement.quellmark.example/a", true},
      {"HTTPS://h", true},
      {"http://127.0.0.1:8080/a", true},
      {"http://127.200.3.4/a", true},
      {"http://localhost/a", true},
      {"http://LOCALHOST:1", true},
      {"http://[::1]:9/x", true},
      {"http://user@127.0.0.1/x", true},
      {"http://10.0.0.1/a", false},
      {"http://127.0.0.1.attacker.example/a", false},
      {"http://localhost.example/a", false},
      {"http://127.0.0.256/", false},
      {"http://[::2]/", false},
      {"ftp://127.0.0.1/", false},
      {"", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ZUZOzuriviIsAllowedURL(c.url), c.allowed) << c.url;
}

TEST_F(NetworkTest, SessionsTimeoutUploadsInFlightAndReachability) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->result.response = ZUZOzuriviHTTPResponse{200, "https://h/x", {}};
  ZUZOzurivi network("h", transport);
  network.setTimeoutInterval(45);
  network.setTimeoutInterval(-1);  // Ignored.
  EXPECT_EQ(network.timeoutInterval(), 45);
  Answer answer;
  const std::string first =
      network.postURL("https://h/x", Bytes("p"), {{"X-Extra", "1"}, {"content-type", "text/plain"}},
                      queue_, false, Capture(&answer));
  Wait();
  // postURL and getURL return an identifier for each request. The identifiers differ, and a
  // refused URL returns an empty one.
  EXPECT_FALSE(first.empty());
  EXPECT_EQ(transport->requests().at(0).timeout, 45);
  EXPECT_EQ(transport->requests().at(0).headers,
            (ZUZOzuriviHeaders{{"X-Extra", "1"},
                               {"Content-Encoding", "gzip"},
                               {"Content-Type", "application/octet-stream"}}));
  // The scripted transport has already answered, so no upload remains in flight.
  EXPECT_FALSE(network.hasUploadInProgress());
  const std::string second = network.getURL("https://h/y", {}, queue_, false, Capture(&answer));
  Wait();
  EXPECT_NE(first, second);
  EXPECT_EQ(network.postURL("http://192.0.2.1/x", Bytes("p"), queue_, false, Capture(&answer)), "");
  Wait();
  EXPECT_EQ(answer.error->code(), kZUZOzuriviErrorInvalidURL);

  int changes = 0;
  EXPECT_TRUE(network.isNetworkConnected());
  // The delegate runs only on a change. Starting connected, the calls false, false, true make two
  // changes.
  network.setReachabilityDelegate([&] { ++changes; });
  EXPECT_TRUE(network.hasReachabilityDelegate());
  network.setNetworkConnected(false);
  network.setNetworkConnected(false);
  network.setNetworkConnected(true);
  EXPECT_EQ(changes, 2);
}

TEST(NetworkCurlErrorTest, CurlCodesBecomeNetworkErrors) {
  // A curl code and message become a transport error, with the code under kZUZOzuriviCurlCodeKey
  // and the message in its description. Code 3 maps to the invalid-URL error instead.
  fnd::Error error = ZUZOzuriviErrorFromCurlCode(7, "Connection refused");
  EXPECT_EQ(error.domain(), kZUZOzuriviErrorDomain);
  EXPECT_EQ(error.code(), kZUZOzuriviErrorTransport);
  EXPECT_EQ(error.userInfo().get(kZUZOzuriviCurlCodeKey), fnd::Value(int64_t{7}));
  EXPECT_NE(error.localizedDescription().find("Connection refused"), std::string::npos);
  EXPECT_EQ(ZUZOzuriviErrorFromCurlCode(3, "").code(), kZUZOzuriviErrorInvalidURL);
}

// A one-shot HTTP server on 127.0.0.1: accepts one connection, reads one request and writes
// `reply`.
class LoopbackServer {
 public:
  explicit LoopbackServer(std::string reply) : reply_(std::move(reply)) {
    // The value-initialised address has port 0, so the kernel picks a free port, which getsockname
    // reads back.
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    listen(listener_, 1);
    // Serve starts only once the port is known and accepts a single connection.
    thread_ = std::thread([this] { Serve(); });
  }
  ~LoopbackServer() {
    // Joins before closing, so the serving thread never uses a closed listener.
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  // The request as received. REQUIRES: the client has had its answer.
  std::string request() {
    // Joining ensures Serve has finished writing request_ before it is read.
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  void Serve() {
    int connection = accept(listener_, nullptr, nullptr);
    if (connection < 0) return;
    char buffer[4096];
    size_t wanted = std::string::npos;
    // Reads until the headers and the announced body have arrived, or until the peer stops
    // sending.
    while (request_.size() < wanted) {
      ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
      if (n <= 0) break;
      request_.append(buffer, static_cast<size_t>(n));
      size_t end = request_.find("\r\n\r\n");
      if (end != std::string::npos && wanted == std::string::npos) {
        size_t bodyLength = 0;
        size_t at = request_.find("Content-Length: ");
        // Only this exact spelling, before the blank line, is counted; 16 is the length of
        // "Content-Length: ". For example, a blank line at index 120 and a length of 12 give
        // wanted = 120 + 4 + 12 = 136. Without the header, the request ends at the blank line.
        if (at != std::string::npos && at < end)
          bodyLength = std::strtoul(&request_[at + 16], 0, 10);
        wanted = end + 4 + bodyLength;
      }
    }
    size_t sent = 0;
    while (sent < reply_.size()) {
      // MSG_NOSIGNAL makes a write to a closed peer fail with an error instead of raising SIGPIPE.
      // The loop resends whatever a partial write left over.
      ssize_t n = send(connection, reply_.data() + sent, reply_.size() - sent, MSG_NOSIGNAL);
      if (n <= 0) break;
      sent += static_cast<size_t>(n);
    }
    close(connection);
  }

  const std::string reply_;
  int listener_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

TEST_F(NetworkTest, CurlTransportTalksHTTPOverLoopback) {
  LoopbackServer server(
      "HTTP/1.1 429 Too Many Requests\r\nContent-Length: 5\r\nX-Test: yes\r\n"
      "Connection: close\r\n\r\nslow!");
  // No transport is passed, so the request goes over a real socket to the server.
  ZUZOzurivi network("127.0.0.1");
  Answer answer;
  const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/sdk-exp";
  network.postURL(url, Bytes("request body"), queue_, false, Capture(&answer));
  Wait();

  ASSERT_TRUE(answer.response) << (answer.error ? answer.error->description() : "");
  // The server's 429 must come back as this status constant, with its body and headers intact.
  EXPECT_EQ(answer.response->statusCode, kZUZOzuriviHTTPStatusCodeCannotAcceptTraffic);
  EXPECT_EQ(answer.data, Bytes("slow!"));
  EXPECT_NE(std::find(answer.response->headers.begin(), answer.response->headers.end(),
                      std::make_pair(std::string("X-Test"), std::string("yes"))),
            answer.response->headers.end());

  const std::string request = server.request();
  // rfind with position 0 checks that the request starts with this line.
  EXPECT_EQ(request.rfind("POST /sdk-exp HTTP/1.1\r\n", 0), 0u) << request;
  EXPECT_NE(request.find("Content-Encoding: gzip\r\n"), std::string::npos);
  // The body on the wire is the gzip stream, so inflating it must give back the original bytes.
  const std::string body = request.substr(request.find("\r\n\r\n") + 4);
  fnd::Data inflated;
  ASSERT_TRUE(security::Gunzip(Bytes(body), 1 << 20, &inflated));
  EXPECT_EQ(inflated, Bytes("request body"));
}

TEST_F(NetworkTest, CurlTransportRefusesOversizedReplies) {
  LoopbackServer server("HTTP/1.1 200 OK\r\nContent-Length: 100\r\nConnection: close\r\n\r\n" +
                        std::string(100, 'x'));
  // The transport is built with 10 and given a 100-byte body, so it must fail with
  // ResponseTooLarge and hand over no data.
  ZUZOzurivi network("127.0.0.1", std::make_shared<ZUZOzuriviCurlTransport>(10));
  Answer answer;
  network.getURL("http://127.0.0.1:" + std::to_string(server.port()) + "/", {}, queue_, false,
                 Capture(&answer));
  Wait();
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code(), kZUZOzuriviErrorResponseTooLarge);
  EXPECT_FALSE(answer.data);
  (void)server.request();
}

// An HTTP server on 127.0.0.1 that answers its connections one after another, the n-th with
// the n-th reply ("{PORT}" in a reply becomes the server's port), after that reply's delay; a
// reply of "hold" answers nothing and waits until the client gives up. Keeps every request.
class ChainServer {
 public:
  struct Reply {
    std::string text;
    // Waited after the request is read and before the reply is sent.
    int delayMs = 0;
  };
  explicit ChainServer(std::vector<Reply> replies) : replies_(std::move(replies)) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listener_, reinterpret_cast<sockaddr*>(&address), sizeof(address));
    socklen_t length = sizeof(address);
    getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length);
    port_ = ntohs(address.sin_port);
    // Connections that arrive while Serve is busy with an earlier one wait in the listen queue.
    listen(listener_, 8);
    thread_ = std::thread([this] { Serve(); });
  }
  ~ChainServer() {
    shutdown(listener_, SHUT_RDWR);  // Ends a pending accept().
    if (thread_.joinable()) thread_.join();
    close(listener_);
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  std::vector<std::string> requests() {
    std::lock_guard<std::mutex> lock(mu_);
    return requests_;
  }

 private:
  void Serve() {
    // Each Reply is taken by value, so the {PORT} substitution works on a copy. Serve ends after
    // the last reply, and later connections are never accepted.
    for (Reply reply : replies_) {
      int connection = accept(listener_, nullptr, nullptr);
      if (connection < 0) return;
      std::string request;
      char buffer[4096];
      size_t wanted = std::string::npos;
      // Same reading rule as LoopbackServer: headers, then the announced body.
      while (request.size() < wanted) {
        ssize_t n = recv(connection, buffer, sizeof(buffer), 0);
        if (n <= 0) break;
        request.append(buffer, static_cast<size_t>(n));
        size_t end = request.find("\r\n\r\n");
        if (end != std::string::npos && wanted == std::string::npos) {
          size_t bodyLength = 0;
          size_t at = request.find("Content-Length: ");
          if (at != std::string::npos && at < end)
            bodyLength = std::strtoul(&request[at + 16], 0, 10);
          wanted = end + 4 + bodyLength;
        }
      }
      {
        // Recorded before replying, so once the client has its answer the request is visible to
        // requests().
        std::lock_guard<std::mutex> lock(mu_);
        requests_.push_back(request);
      }
      if (reply.text == "hold") {
        // For a hold, reads and drops data until the client closes or the read fails, and sends
        // nothing.
        while (recv(connection, buffer, sizeof(buffer), 0) > 0) {
        }
        close(connection);
        continue;
      }
      if (reply.delayMs > 0) std::this_thread::sleep_for(std::chrono::milliseconds(reply.delayMs));
      // Searches from the start after each replacement. A port number contains no "{PORT}", so the
      // loop ends.
      for (size_t at = reply.text.find("{PORT}"); at != std::string::npos;
           at = reply.text.find("{PORT}")) {
        reply.text.replace(at, 6, std::to_string(port_));
      }
      send(connection, reply.text.data(), reply.text.size(), MSG_NOSIGNAL);
      close(connection);
    }
  }

  const std::vector<Reply> replies_;
  int listener_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> requests_;
};

// A redirect with an empty body. The location may be relative or absolute.
ChainServer::Reply Redirect(int status, const std::string& location) {
  return {"HTTP/1.1 " + std::to_string(status) + " Redirect\r\nLocation: " + location +
          "\r\nContent-Length: 0\r\nConnection: close\r\n\r\n"};
}
ChainServer::Reply Final(int status, const std::string& body) {
  return {"HTTP/1.1 " + std::to_string(status) + " Answer\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body};
}
// Everything up to the first CRLF, for example "POST /a HTTP/1.1".
std::string RequestLine(const std::string& request) {
  return request.substr(0, request.find("\r\n"));
}
std::string RequestBody(const std::string& request) {
  return request.substr(request.find("\r\n\r\n") + 4);
}

TEST_F(NetworkTest, RedirectsKeepTheMethodAndBodyAndEachHopIsChecked) {
  // 301, 302, 307, 308 keep a POST and its (compressed) body and headers, up to the final answer.
  ChainServer server({Redirect(301, "/b"), Redirect(302, "http://127.0.0.1:{PORT}/c"),
                      Redirect(307, "/d?x=1"), Redirect(308, "/e"), Final(204, "")});
  ZUZOzurivi network("127.0.0.1");
  Answer answer;
  network.postURL(server.url("/a"), Bytes("the batch"), {{"X-Mark", "1"}}, queue_, false,
                  Capture(&answer));
  Wait();
  ASSERT_TRUE(answer.response) << (answer.error ? answer.error->description() : "");
  EXPECT_EQ(answer.response->statusCode, kZUZOzuriviHTTPStatusNoContent);
  // The reported URL is the last hop's, not the one first asked for.
  EXPECT_EQ(answer.response->url, server.url("/e"));
  const std::vector<std::string> requests = server.requests();
  ASSERT_EQ(requests.size(), 5u);
  const char* paths[] = {"/a", "/b", "/c", "/d?x=1", "/e"};
  for (size_t i = 0; i < requests.size(); ++i) {
    // Every hop repeats the method, the extra header and the gzip body. Relative locations resolve
    // against the same server, and "/d?x=1" keeps its query.
    EXPECT_EQ(RequestLine(requests[i]), std::string("POST ") + paths[i] + " HTTP/1.1");
    EXPECT_NE(requests[i].find("X-Mark: 1\r\n"), std::string::npos) << i;
    EXPECT_NE(requests[i].find("Content-Encoding: gzip\r\n"), std::string::npos) << i;
    fnd::Data inflated;
    ASSERT_TRUE(security::Gunzip(Bytes(RequestBody(requests[i])), 1 << 20, &inflated)) << i;
    EXPECT_EQ(inflated, Bytes("the batch")) << i;
  }
}

TEST_F(NetworkTest, A303TurnsAGetIntoAGetButIsTheAnswerOfAPost) {
  {
    ChainServer server({Redirect(303, "/other"), Final(200, "config")});
    ZUZOzurivi network("127.0.0.1");
    Answer answer;
    network.getURL(server.url("/config"), {{"If-None-Match", "\"v\""}}, queue_, false,
                   Capture(&answer));
    Wait();
    ASSERT_TRUE(answer.response);
    EXPECT_EQ(answer.response->statusCode, 200);
    EXPECT_EQ(answer.data, Bytes("config"));
    ASSERT_EQ(server.requests().size(), 2u);
    // The redirect of a GET is followed as a GET to the new location.
    EXPECT_EQ(RequestLine(server.requests()[1]), "GET /other HTTP/1.1");
  }
  {
    // An upload told to look elsewhere is not re-sent as a GET whose 200 would pass for success.
    ChainServer server({Redirect(303, "/elsewhere"), Final(200, "")});
    ZUZOzurivi network("127.0.0.1");
    Answer answer;
    network.postURL(server.url("/a"), Bytes("batch"), queue_, false, Capture(&answer));
    Wait();
    ASSERT_TRUE(answer.response);
    // The 303 itself is the answer, and the second reply is never asked for.
    EXPECT_EQ(answer.response->statusCode, 303);
    EXPECT_EQ(server.requests().size(), 1u);
  }
}

TEST_F(NetworkTest, TooManyOrRefusedRedirectsAreErrors) {
  struct Case {
    const char* name;
    std::vector<ChainServer::Reply> replies;
    size_t requests;
  };
  // Five redirects are followed and the sixth is refused, so the server sees the original request
  // plus five. A redirect to plain http off loopback, or to another scheme, is refused before any
  // second request.
  std::vector<Case> cases = {
      {"six redirects",
       {Redirect(302, "/1"), Redirect(302, "/2"), Redirect(302, "/3"), Redirect(302, "/4"),
        Redirect(302, "/5"), Redirect(302, "/6"), Final(200, "")},
       6},
      {"plain http to a host that is not loopback", {Redirect(302, "http://10.1.2.3/a")}, 1},
      {"a scheme that is not http", {Redirect(307, "ftp://127.0.0.1/a")}, 1},
  };
  for (const Case& c : cases) {
    ChainServer server(c.replies);
    ZUZOzurivi network("127.0.0.1");
    Answer answer;
    network.postURL(server.url("/a"), Bytes("batch"), queue_, false, Capture(&answer));
    Wait();
    // A refused redirect gives an error with neither response nor data.
    ASSERT_TRUE(answer.error) << c.name;
    EXPECT_EQ(answer.error->code(), kZUZOzuriviErrorRedirect) << c.name;
    EXPECT_FALSE(answer.response) << c.name;
    EXPECT_FALSE(answer.data) << c.name;
    EXPECT_EQ(server.requests().size(), c.requests) << c.name;
  }
  // Exactly five are followed.
  ChainServer five({Redirect(302, "/1"), Redirect(302, "/2"), Redirect(302, "/3"),
                    Redirect(302, "/4"), Redirect(302, "/5"), Final(200, "ok")});
  ZUZOzurivi network("127.0.0.1");
  Answer answer;
  network.getURL(five.url("/a"), {}, queue_, false, Capture(&answer));
  Wait();
  ASSERT_TRUE(answer.response);
  EXPECT_EQ(answer.data, Bytes("ok"));
}

TEST(NetworkURLTest, RedirectTargetsAreCheckedLikeTheFirstURL) {
  struct Case {
    const char* from;
    const char* to;
    bool allowed;
  };
  // From https only https is allowed, even to loopback. From loopback http, both https and
  // loopback http are allowed. Case in the scheme is ignored.
  const Case cases[] = {
      {"https://a.example/x", "https://b.example/y", true},
      {"https://a.example/x", "http://b.example/y", false},
      {"https://a.example/x", "http://127.0.0.1/y", false},  // Never down from https.
      {"HTTPS://a.example/x", "HTTP://localhost/y", false},
      {"http://127.0.0.1/x", "https://b.example/y", true},
      {"http://127.0.0.1/x", "http://[::1]:80/y", true},
      {"http://127.0.0.1/x", "http://10.0.0.1/y", false},
      {"http://127.0.0.1/x", "file:///etc/passwd", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ZUZOzuriviIsAllowedRedirect(c.from, c.to), c.allowed) << c.from << " -> " << c.to;
  }
}

TEST_F(NetworkTest, TheTimeoutCoversEveryHop) {
  // The first hop takes half the time-out; the second would wait for ever. With one deadline for
  // all hops the exchange ends at the time-out; with a deadline per hop the second would get the
  // whole time-out again, and no exchange could end before the first hop's delay plus a whole
  // time-out, however fast or slow the machine. The bound between the two leaves a late wake-up
  // on a busy machine most of the first hop's delay.
  constexpr double kTimeout = 4.0;
  constexpr int kFirstHopMs = 2000;
  // 4.0 + 0.75 * 2000 / 1000 = 5.5 seconds, below the 2 + 4 = 6 seconds the second hop alone would
  // need with a deadline per hop.
  constexpr double kBound = kTimeout + 0.75 * kFirstHopMs / 1000.0;
  // The first reply waits two seconds and then redirects. The second holds its connection open
  // until the client gives up.
  ChainServer server({{Redirect(302, "/slow").text, kFirstHopMs}, {"hold"}});
  ZUZOzurivi network("127.0.0.1");
  Answer answer;
  const auto start = std::chrono::steady_clock::now();
  // This form of getURL passes the time-out with the request.
  network.getURL(server.url("/a"), {}, kTimeout, queue_, false, Capture(&answer));
  Wait();
  const double elapsed =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_TRUE(answer.error);
  EXPECT_EQ(answer.error->code(), kZUZOzuriviErrorTransport);
  EXPECT_EQ(answer.error->userInfo().get(kZUZOzuriviCurlCodeKey),
            fnd::Value(static_cast<int64_t>(28)));  // CURLE_OPERATION_TIMEDOUT
  // Both hops were made, so the time-out fired during the second one.
  EXPECT_EQ(server.requests().size(), 2u);
  EXPECT_LT(elapsed, kBound);
}

TEST_F(NetworkTest, APerRequestTimeoutWinsOverTheObjectsOwn) {
  auto transport = std::make_shared<ScriptedTransport>();
  transport->result.response = ZUZOzuriviHTTPResponse{204, "", {}};
  ZUZOzurivi network("127.0.0.1", transport);
  network.setTimeoutInterval(5);
  Answer answer;
  // Per-request time-outs of 120 and 90 override the object's 5.
  network.postURL("https://a.example/a", Bytes("x"), {}, 120, queue_, false, Capture(&answer));
  Wait();
  network.getURL("https://a.example/c", {}, 90, queue_, false, Capture(&answer));
  Wait();
  // A time-out of 0 counts as none given, so the object's value applies.
  network.getURL("https://a.example/c", {}, 0, queue_, false, Capture(&answer));
  Wait();
  ASSERT_EQ(transport->requests().size(), 3u);
  EXPECT_EQ(transport->requests()[0].timeout, 120);
  EXPECT_EQ(transport->requests()[1].timeout, 90);
  EXPECT_EQ(transport->requests()[2].timeout, 5);  // None given: the object's.
}

}  // namespace

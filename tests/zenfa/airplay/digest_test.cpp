/*
 * Checks the digest module three ways. digest_response is compared with Python's hashlib and the
 * RFC 2617 example, and digest_make_nonce with its output form. digest_check is given header
 * variants, and real HTTP clients (curl and Python's urllib) are run against a loopback
 * ChallengeServer that uses digest_check. External tools run through RunCommand, with RunLine
 * trimming their line end.
 */
#include "zenfa/airplay/digest.h"

#include <gtest/gtest.h>

#include "common/run_command.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// The command's output without its line end.
std::string RunLine(const std::string& cmd) {
  // Trailing newlines and carriage returns are both dropped, so print's line end does not enter
  // the comparison.
  std::string out = RunCommand(cmd);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out;
}

// The no-qop formula of RFC 2617 computed by Python's hashlib.
std::string PythonDigest(const std::string& user, const std::string& realm, const std::string& pass,
                         const std::string& nonce, const std::string& method, const std::string& uri) {
  // response = md5(md5(user:realm:pass) + ":" + nonce + ":" + md5(method:uri)), all as lower-case
  // hex.
  std::string script =
      "import hashlib,sys\n"
      "h=lambda s: hashlib.md5(s.encode()).hexdigest()\n"
      "u,r,p,n,m,i=sys.argv[1:]\n"
      "print(h(h(u+\":\"+r+\":\"+p)+\":\"+n+\":\"+h(m+\":\"+i)))";
  // Arguments are wrapped in single quotes for the shell, so no input here may contain a single
  // quote.
  auto q = [](const std::string& s) { return "'" + s + "'"; };
  return RunLine("/usr/bin/python3 -c " + q(script) + " " + q(user) + " " + q(realm) + " " + q(pass) + " " +
             q(nonce) + " " + q(method) + " " + q(uri));
}

TEST(Digest, ResponseEqualsPythonOnTheRfcInputs) {
  // 32 hex digits plus the terminating NUL.
  char out[33] = {};
  digest_response("Mufasa", "testrealm@host.com", "Circle Of Life", "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET",
                  "/dir/index.html", out);
  EXPECT_EQ(std::string(out), PythonDigest("Mufasa", "testrealm@host.com", "Circle Of Life",
                                           "dcd98b7102dd2f0e8b11d0f600bfb0c093", "GET", "/dir/index.html"));
  EXPECT_EQ(std::string(out), "670fd8c2df070c60b045671b8b24ff02");
}

TEST(Digest, NoncesAreFreshHexTexts) {
  char a[33], b[33];
  digest_make_nonce(a, 33);
  digest_make_nonce(b, 33);
  EXPECT_EQ(std::strlen(a), 32u);
  EXPECT_EQ(std::string(a).find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_STRNE(a, b);  // made in the same millisecond, still different
  // Filled with 'x' so a missing terminator would show up in strlen.
  char small[8];
  std::memset(small, 'x', sizeof small);
  digest_make_nonce(small, 8);
  // A buffer of 8 holds 7 hex digits and the NUL.
  EXPECT_EQ(std::strlen(small), 7u);
}

TEST(Digest, CheckOfHeaderForms) {
  const char* realm = "raop";
  const char* nonce = "0123456789abcdef0123456789abcdef";
  char resp[33] = {};
  digest_response("iTunes", realm, "secret", nonce, "ANNOUNCE", "rtsp://10.0.0.1/123", resp);
  std::string r(resp);
  std::string upper = r;
  // Same digest in upper case, which the check must reject.
  for (auto& c : upper) c = char(std::toupper(c));
  struct Case {
    std::string header;
    int expected;
  } cases[] = {
      {"Digest username=\"iTunes\", realm=\"raop\", nonce=\"" + std::string(nonce) +
           "\", uri=\"rtsp://10.0.0.1/123\", response=\"" + r + "\"",
       1},
      // any order, blanks after commas, other keys ignored
      {"Digest response=\"" + r + "\",   uri=\"rtsp://10.0.0.1/123\",nonce=\"" + nonce +
           "\" , algorithm=\"MD5\", opaque=\"x\", username=\"iTunes\", realm=\"raop\"",
       1},
      // a part without its closing quote does not count
      {"Digest username=\"iTunes\", realm=\"raop\", nonce=\"" + std::string(nonce) +
           "\", uri=\"rtsp://10.0.0.1/123\", response=\"" + r,
       0},
      {"Digest username=\"iTunes\", realm=\"raop\", nonce=\"" + std::string(nonce) +
           "\", uri=\"rtsp://10.0.0.1/123\", response=\"" + upper + "\"",
       0},  // upper-case digits
      {"Basic aVR1bmVzOnNlY3JldA==", 0},
      {"digest username=\"iTunes\", realm=\"raop\", nonce=\"" + std::string(nonce) +
           "\", uri=\"rtsp://10.0.0.1/123\", response=\"" + r + "\"",
       0},  // scheme is case-sensitive
      {"Digest username=\"iTunes\", realm=\"other\", nonce=\"" + std::string(nonce) +
           "\", uri=\"rtsp://10.0.0.1/123\", response=\"" + r + "\"",
       0},  // wrong realm
      {"Digest username=\"iTunes\", realm=\"raop\", nonce=\"ffff\", uri=\"rtsp://10.0.0.1/123\", response=\"" + r +
           "\"",
       0},  // wrong nonce
      {"Digest username=\"iTunes\", realm=\"raop\", nonce=\"" + std::string(nonce) + "\", response=\"" + r + "\"",
       0},  // no uri
      {"Digest", 0},
      {"", 0},
      {"Digest ,,,,\"\"\"", 0},
  };
  for (const auto& c : cases)
    EXPECT_EQ(digest_check(realm, "secret", nonce, "ANNOUNCE", "rtsp://10.0.0.1/123", c.header.c_str()), c.expected)
        << c.header;
  // A null header is refused, not dereferenced.
  EXPECT_EQ(digest_check(realm, "secret", nonce, "ANNOUNCE", "rtsp://10.0.0.1/123", nullptr), 0);
  // A header valid for "secret" fails under another password.
  EXPECT_EQ(digest_check(realm, "wrong", nonce, "ANNOUNCE", "rtsp://10.0.0.1/123", cases[0].header.c_str()), 0);
}

// A loopback server that challenges without qop and checks the answer with digest_check.
class ChallengeServer {
 public:
  ChallengeServer() {
    // The zeroed address leaves port 0, so bind picks a free port and getsockname reads it back.
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    listen(fd_, 4);
    thread_ = std::thread([this] { Serve(); });
  }
  // shutdown makes the blocked accept fail, so Serve returns and join can finish.
  ~ChallengeServer() {
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
    thread_.join();
  }
  int port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  void Serve() {
    for (;;) {
      // Fails once the destructor shuts the socket down, ending the loop.
      int c = accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      // One request per connection: a client keeping its first connection open while it
      // retries on another must not stall this single-threaded server.
      std::string buf;
      char tmp[4096];
      {
        size_t end;
        while ((end = buf.find("\r\n\r\n")) == std::string::npos) {
          ssize_t n = recv(c, tmp, sizeof tmp, 0);
          // A client that closes or errors before a full header block is dropped with no reply.
          if (n <= 0) break;
          buf.append(tmp, size_t(n));
        }
        if (end == std::string::npos) {
          close(c);
          continue;
        }
        std::string head = buf.substr(0, end);
        buf.erase(0, end + 4);
        // Method up to the first space, URI up to the next, as in "GET /dir/index.html HTTP/1.1".
        std::string method = head.substr(0, head.find(' '));
        size_t us = head.find(' ') + 1;
        std::string uri = head.substr(us, head.find(' ', us) - us);
        std::string auth;
        // Matched only with this exact capitalisation and one space; 17 is the length of
        // "\r\nAuthorization: ".
        size_t ap = head.find("\r\nAuthorization: ");
        if (ap != std::string::npos) {
          size_t s = ap + 17;
          auth = head.substr(s, head.find("\r\n", s) - s);
        }
        std::string reply;
        // No Authorization header gets the 401 challenge with realm and nonce, without qop; the
        // client must retry with an answer.
        if (auth.empty()) {
          reply = "HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Digest realm=\"raop\", nonce=\"" +
                  std::string(kNonce) + "\"\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
        } else if (digest_check("raop", "secret", kNonce, method.c_str(), uri.c_str(), auth.c_str())) {
          accepted_++;
          reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
        } else {
          reply = "HTTP/1.1 403 Forbidden\r\nContent-Length: 2\r\nConnection: close\r\n\r\nno";
        }
        // MSG_NOSIGNAL keeps a client that already closed from raising SIGPIPE in the test
        // process.
        send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      }
      close(c);
    }
  }
  static constexpr const char* kNonce = "5f2b1c0d9e8a7b6c5f2b1c0d9e8a7b6c";
  int fd_ = -1;
  int port_ = 0;
  // Atomic because Serve increments it while the test thread reads it.
  std::atomic<int> accepted_{0};
  std::thread thread_;
};

TEST(Digest, CurlAndPythonAnswersAreAccepted) {
  ChallengeServer server;
  std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/dir/index.html";
  EXPECT_EQ(RunLine("curl -s --max-time 10 --digest -u iTunes:secret " + url), "ok");
  // The wrong password gets 403 and the body "no".
  EXPECT_EQ(RunLine("curl -s --max-time 10 --digest -u iTunes:wrong " + url), "no");
  std::string py =
      "import urllib.request,sys\n"
      "h=urllib.request.HTTPDigestAuthHandler()\n"
      "h.add_password(\"raop\",sys.argv[1],\"iTunes\",\"secret\")\n"
      "print(urllib.request.build_opener(h).open(sys.argv[1],timeout=10).read().decode())";
  EXPECT_EQ(RunLine("/usr/bin/python3 -c '" + py + "' " + url), "ok");
  // Only the correct curl run and the Python run pass digest_check.
  EXPECT_EQ(server.accepted(), 2);
}

}  // namespace

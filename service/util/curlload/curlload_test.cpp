/*
 * These tests drive libcurl through the forwarding functions, with the ordinary curl.h calls a
 * program would make. One checks that the library enters the process only at the first call, by
 * looking at the process's own memory map. Another sends real POST requests to a one-request
 * server on a loopback port, then compares what the server read and what curl reported. The last
 * covers the URL, escape and list functions, which need no network.
 */
#include "service/util/curlload/curlload.h"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <thread>

#include "testing/net/loopback.h"

namespace vantrel::curlload {
namespace {

// Matches by substring, so "libcurl.so" also finds a versioned file such as libcurl.so.4. If the
// maps file cannot be opened, the loop never runs and the answer is false.
bool MappedInThisProcess(const std::string& name) {
  std::ifstream maps("/proc/self/maps");
  std::string line;
  while (std::getline(maps, line)) {
    if (line.find(name) != std::string::npos) return true;
  }
  return false;
}

// A loopback server that reads one request (head and Content-Length body) and answers it
// with a fixed body; what it read is in request once Join returns.
class OneShotServer {
 public:
  explicit OneShotServer(std::string answerBody) : listener_(vantrel::testing::net::ListenLoopback(4)) {
    thread_ = std::thread([this, body = std::move(answerBody)] {
      const int fd = accept(listener_.fd, nullptr, nullptr);
      if (fd < 0) return;
      char buf[4096];
      // Starts at the largest size_t, so reading goes on until the end of the head is found and
      // the real total is known.
      size_t need = std::string::npos;
      while (request.size() < need) {
        const ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        request.append(buf, static_cast<size_t>(n));
        const size_t end = request.find("\r\n\r\n");
        if (end == std::string::npos) continue;
        const size_t cl = request.find("Content-Length: ");
        // The total is the head, its 4-byte blank-line ending and the declared body. With
        // "Content-Length: 11", stoul stops at the carriage return and need becomes end + 15. A
        // match beyond end lies in the body and is ignored.
        need = end + 4 + (cl != std::string::npos && cl < end ? std::stoul(request.substr(cl + 16)) : 0);
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nConnection: close\r\n\r\n" + body;
      (void)!send(fd, answer.data(), answer.size(), MSG_NOSIGNAL);
      close(fd);
    });
  }
  // The thread must finish before the descriptor is closed, since it uses listener_ and request.
  ~OneShotServer() {
    Join();
    if (listener_.ok()) close(listener_.fd);
  }
  void Join() {
    if (thread_.joinable()) {
      // Wakes a thread still blocked in accept when no client ever connected; without it, join
      // could wait forever. An already accepted connection is a separate socket and is not
      // affected.
      shutdown(listener_.fd, SHUT_RDWR);
      thread_.join();
    }
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(listener_.port) + "/p"; }

  std::string request;  // written by the server thread until Join

 private:
  vantrel::testing::net::Listener listener_;
  std::thread thread_;
};

// Returning the full byte count tells libcurl that everything was taken; a different count would
// make the transfer fail.
size_t Collect(char* data, size_t size, size_t count, void* user) {
  static_cast<std::string*>(user)->append(data, size * count);
  return size * count;
}

// Runs first in its own process (ctest runs each test alone): nothing has called libcurl yet.
TEST(CurlLoad, LoadsTheLibraryAtItsFirstCall) {
  EXPECT_FALSE(MappedInThisProcess("libcurl.so")) << "libcurl is mapped before any call";
  EXPECT_FALSE(Loaded());
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr) << Error();
  EXPECT_TRUE(Loaded());
  EXPECT_TRUE(MappedInThisProcess("libcurl.so"));
  EXPECT_EQ(Error(), "");
  curl_easy_cleanup(curl);
}

// Each kind of option argument must reach libcurl as the type it reads: a long, an object
// pointer, a function pointer, a curl_off_t. A mixed-up argument shows as a wrong request or
// a wrong outcome.
TEST(CurlLoad, ForwardsEachKindOfOptionAndInfo) {
  struct Case {
    const char* name;
    curl_off_t postSize;       // CURLOPT_POSTFIELDSIZE_LARGE (curl_off_t)
    curl_off_t maxFileSize;    // CURLOPT_MAXFILESIZE_LARGE (curl_off_t), 0 for none
    CURLcode want;
    std::string wantBodySent;
  };
  // These 16 bytes exceed the third case's limit of 8, so that transfer must fail, while the first
  // two have no limit.
  const std::string answer = "0123456789abcdef";
  const Case cases[] = {
      {"whole body, no size limit", 11, 0, CURLE_OK, "hello world"},
      {"first five bytes only", 5, 0, CURLE_OK, "hello"},
      {"answer above the size limit", 11, 8, CURLE_FILESIZE_EXCEEDED, "hello world"},
  };
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Made anew for each case because a server answers a single connection.
    OneShotServer server(answer);
    CURL* curl = curl_easy_init();
    ASSERT_NE(curl, nullptr) << Error();
    std::string body;
    const std::string url = server.url();
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_URL, url.c_str()), CURLE_OK);                 // object pointer
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_NOSIGNAL, 1L), CURLE_OK);                      // long
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_TIMEOUT_MS, 10000L), CURLE_OK);                // long
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &Collect), CURLE_OK);          // function pointer
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_WRITEDATA, &body), CURLE_OK);                  // object pointer
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_POSTFIELDS, "hello world"), CURLE_OK);         // object pointer
    EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE_LARGE, c.postSize), CURLE_OK);   // curl_off_t
    if (c.maxFileSize > 0) {
      EXPECT_EQ(curl_easy_setopt(curl, CURLOPT_MAXFILESIZE_LARGE, c.maxFileSize), CURLE_OK);
    }
    const CURLcode rc = curl_easy_perform(curl);
    EXPECT_EQ(rc, c.want) << curl_easy_strerror(rc);
    // Joining first makes request safe to read here, as the server thread no longer writes to it.
    server.Join();
    // The trailing line end makes the whole number match: a length of 5 would not pass for 50.
    EXPECT_NE(server.request.find("Content-Length: " + std::to_string(c.postSize) + "\r\n"), std::string::npos)
        << server.request;
    EXPECT_EQ(server.request.substr(server.request.find("\r\n\r\n") + 4), c.wantBodySent);
    if (c.want == CURLE_OK) {
      long status = 0;
      curl_off_t downloaded = 0;
      EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status), CURLE_OK);
      EXPECT_EQ(curl_easy_getinfo(curl, CURLINFO_SIZE_DOWNLOAD_T, &downloaded), CURLE_OK);
      EXPECT_EQ(status, 200);
      EXPECT_EQ(downloaded, static_cast<curl_off_t>(answer.size()));
      EXPECT_EQ(body, answer);
    }
    curl_easy_cleanup(curl);
  }
}

TEST(CurlLoad, UrlPartsEscapesAndHeaderLists) {
  CURLU* u = curl_url();
  ASSERT_NE(u, nullptr) << Error();
  ASSERT_EQ(curl_url_set(u, CURLUPART_URL, "https://auth.example:8443/oauth/token", 0), CURLUE_OK);
  char* host = nullptr;
  ASSERT_EQ(curl_url_get(u, CURLUPART_HOST, &host, 0), CURLUE_OK);
  EXPECT_STREQ(host, "auth.example");
  // The host text was allocated by libcurl and belongs to the caller, so it goes back through
  // curl_free.
  curl_free(host);
  curl_url_cleanup(u);
  u = curl_url();
  ASSERT_NE(u, nullptr);
  EXPECT_NE(curl_url_set(u, CURLUPART_URL, "no scheme here", 0), CURLUE_OK);
  curl_url_cleanup(u);

  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  // The 5 is the input's length in bytes; the space becomes %20 and the ampersand %26.
  char* escaped = curl_easy_escape(curl, "a b&c", 5);
  ASSERT_NE(escaped, nullptr);
  EXPECT_STREQ(escaped, "a%20b%26c");
  curl_free(escaped);
  curl_easy_reset(curl);
  curl_easy_cleanup(curl);

  curl_slist* list = curl_slist_append(nullptr, "X-A: 1");
  ASSERT_NE(list, nullptr);
  // Append returns the head of the list, so the new entry is found at list->next.
  list = curl_slist_append(list, "X-B: 2");
  ASSERT_NE(list->next, nullptr);
  EXPECT_STREQ(list->next->data, "X-B: 2");
  curl_slist_free_all(list);
  // This is libcurl's own text, which shows the call was forwarded and did not use the
  // load-failure message.
  EXPECT_STREQ(curl_easy_strerror(CURLE_OK), "No error");
}

}  // namespace
}  // namespace vantrel::curlload

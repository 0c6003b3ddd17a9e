// How a `Request` becomes the URL and head of what goes on the wire, checked without sending anything.
#include <gtest/gtest.h>

#include "test_support.hpp"
#include "url_builder.hpp"

namespace {

using httpkit::buildURL;
using httpkit::URLError;

TEST(URLBuilding, PathsJoinTheBaseAndAreNeverEncodedAgain) {
  const std::string h = "https://h.example";
  const struct {
    std::optional<std::string> base;
    std::string path;
    std::vector<httpkit::QueryItem> query;
    std::string url;
  } cases[] = {
      {h, "", {}, h + "/"},
      {h + "/", "v1/client", {}, h + "/v1/client"},
      {h + "/base/", "/v1/me", {}, h + "/base/v1/me"},
      {"http://127.0.0.1:8080/base", "v1/me/", {}, "http://127.0.0.1:8080/base/v1/me/"},
      {h, "/v1/users/a%2Fb%20c", {}, h + "/v1/users/a%2Fb%20c"},  // an encoded slash is no separator
      {h, "https://other.example/x?y=1", {}, "https://other.example/x?y=1"},
      {std::nullopt, "https://other.example/x", {}, "https://other.example/x"},
      {h, "/s", {{"force", std::nullopt}, {"a", "1"}}, h + "/s?force&a=1"},
      {h, "/s", {{"q", "a b&c=d+e#f"}, {"name", "Zoë"}}, h + "/s?q=a%20b%26c%3Dd%2Be%23f&name=Zo%C3%AB"},
      {h, "/s", {{"email", "ann@example.com"}, {"empty", ""}}, h + "/s?email=ann@example.com&empty="},
      // A query in the path comes first; the base URL's own query and fragment do not leak in.
      {h + "/?k=v#top", "/s?x=1", {{"_is_native", "true"}}, h + "/s?x=1&_is_native=true"},
      // A scheme is named in any letter case.
      {"HTTPS://h.example/Base", "v1", {}, "HTTPS://h.example/Base/v1"},
      {h, "Http://other.example/x", {}, "Http://other.example/x"},
  };
  for (const auto& c : cases) EXPECT_EQ(buildURL(c.base, c.path, c.query), c.url) << c.path;
  EXPECT_EQ(httpkit::AnyRequest("").path, "/");
}

TEST(URLBuilding, InvalidBaseOrPathIsABadURLError) {
  const std::pair<std::optional<std::string>, std::string> cases[] = {
      {"not a url", "/x"}, {"ftp://files.example", "/x"}, {"https://", "/x"}, {std::nullopt, "/x"},
      {"https://h.example", "/with space"}, {"https://h.example", "//evil.example/x"}, {"https://h.example", "/bad%zz"}};
  for (const auto& [base, path] : cases) {
    try {
      buildURL(base, path, {});
      ADD_FAILURE() << base.value_or("no base") << " " << path << " built";
    } catch (const URLError& e) {
      EXPECT_EQ(e.code(), URLError::Code::badURL) << path;
      EXPECT_TRUE(base || std::string(e.what()).find("no base URL") != std::string::npos) << e.what();
    }
  }
}

// Addresses the builder takes as written but that cannot go on the wire: each send fails as a bad address
// before anything is sent, never as a failed lookup or connection, and never with an unknown error.
TEST(URLBuilding, AddressesThatCannotBeSentFailTheSendAsBadURLs) {
  const char* cases[] = {
      "http://127.0.0.1:65536/x",        // a port past the largest
      "http://127.0.0.1:99999999999/x",  // one past any integer type's range
      "https://h.example:-1/x",          // a port with a sign
      "http://[v7.abc]/x",               // an address of a future IP version
      "http://exa%20mple.example/x",     // a space in the host
      "http://exa%00mple.example/x",     // a NUL in the host
      "http://exa%0Ample.example/x",     // a line break in the host
      "http://a%2Fb.example/x",          // a slash in the host
      "http://%5B::1%5D/x",              // brackets encoded
  };
  auto client = httpkit_tests::makeClient(std::nullopt);
  for (const char* url : cases) {
    EXPECT_EQ(client->makeURLRequest(httpkit::AnyRequest(url)).url, url) << "the builder refused it";
    const auto error = httpkit_tests::thrown<URLError>([&] { client->send(httpkit::Request<void>{url}); });
    ASSERT_TRUE(error) << url << " was sent";
    EXPECT_EQ(error->code(), URLError::Code::badURL) << url << ": " << error->what();
  }
}

// An error's text is made for logs: the credentials a URL may carry stay out of it, whatever the failure, while
// the caller still gets the whole URL. An "@" after the authority is no credential and stays.
TEST(URLBuilding, AnErrorsTextNamesItsURLWithoutCredentials) {
  auto client = httpkit_tests::makeClient(std::nullopt);
  // Port 1 on loopback: nothing listens there, so the connection is refused at once.
  for (const std::string url : {"http://ann:s3cret@127.0.0.1:1/x", "http://s3cret@127.0.0.1:1/x?to=bo@h.test",
                                "http://ann:s3cret@127.0.0.1:65536/x"}) {
    const auto error = httpkit_tests::thrown<URLError>([&] { client->send(httpkit::Request<void>{url}); });
    ASSERT_TRUE(error) << url << " was sent";
    const std::string text = error->what();
    EXPECT_EQ(text.find("s3cret"), std::string::npos) << text;
    EXPECT_NE(text.find("***@127.0.0.1:"), std::string::npos) << text;
    EXPECT_EQ(error->failingURL(), url);
  }
  EXPECT_STREQ(URLError(URLError::Code::timedOut, "", "http://h.test/a@b").what(), "URL error timedOut for http://h.test/a@b");
  EXPECT_STREQ(URLError(URLError::Code::timedOut, "", "not a URL @ all").what(), "URL error timedOut for not a URL @ all");
}

// A client cuts its base URL once and joins every call's path to it: each call gets its own address, and a base
// that is not valid fails every call that needs it while absolute paths still go out.
TEST(URLBuilding, OneBaseServesEveryCall) {
  const httpkit::BaseURL base(std::string("https://h.example/base/"));
  EXPECT_EQ(buildURL(base, "/v1/a", {{"x", "1"}}), "https://h.example/base/v1/a?x=1");
  EXPECT_EQ(buildURL(base, "v1/b", {}), "https://h.example/base/v1/b");
  EXPECT_EQ(buildURL(base, "/v1/a", {}), "https://h.example/base/v1/a");

  const httpkit::BaseURL invalid(std::string("ftp://files.example"));
  for (int call = 0; call < 2; ++call) EXPECT_THROW(buildURL(invalid, "/x", {}), URLError);
  EXPECT_EQ(buildURL(invalid, "https://other.example/x", {}), "https://other.example/x");
  auto client = httpkit_tests::makeClient("https://h.example/api");
  EXPECT_EQ(client->makeURLRequest(httpkit::AnyRequest("/v1/a")).url, "https://h.example/api/v1/a");
  EXPECT_EQ(client->makeURLRequest(httpkit::AnyRequest("/v1/b")).url, "https://h.example/api/v1/b");
}

// A URL that reaches the transfer with a NUL in it (a hook wrote it after the builder checked the address)
// would be cut there by curl, which reads C strings: the request would go to another path. It fails as a bad
// address before anything is sent.
TEST(URLBuilding, AURLHoldingANulFailsAsABadURLInsteadOfGoingToWhatPrecedesIt) {
  testing_support::LoopbackServer server;
  server.on("GET", "/v1/client", testing_support::Reply::json(200, "{}"));
  server.start();
  struct Appending : httpkit::APIClientDelegate {
    std::string suffix;
    explicit Appending(std::string s) : suffix(std::move(s)) {}
    void willSendRequest(httpkit::APIClient&, httpkit::URLRequest& request) override { request.url += suffix; }
  };
  // Other control bytes, a line break that would start a header field of its own included, fail alike.
  for (const std::string& suffix : {std::string("\0/sessions/s1/remove", 20), std::string("\r\nX-Injected: 1"),
                                   std::string("\x01"), std::string("\x7f")}) {
    auto client = httpkit_tests::makeClient(server.baseURL(), std::make_shared<Appending>(suffix));
    const auto error = httpkit_tests::thrown<URLError>([&] { client->send(httpkit::Request<void>{"/v1/client"}); });
    ASSERT_TRUE(error) << "sent";
    EXPECT_EQ(error->code(), URLError::Code::badURL) << error->what();
  }
  EXPECT_EQ(server.totalHits(), 0);
}

TEST(URLRequestBuilding, ASessionContentTypeIsNotOverriddenPerRequest) {
  httpkit::AnyRequest request("/v1/sign_ins", httpkit::HTTPMethod::post, {}, nlohmann::json{{"identifier", "ann"}});
  EXPECT_EQ(httpkit_tests::makeClient("https://h.example")->makeURLRequest(request).headers.value("content-type"),
            "application/json");
  auto formClient = httpkit_tests::makeClient("https://h.example", nullptr, [](auto& c) {
    c.sessionConfiguration.additionalHTTPHeaders.set("Content-Type", "application/x-www-form-urlencoded");
  });
  EXPECT_FALSE(formClient->makeURLRequest(request).headers.contains("Content-Type"));
}

}  // namespace

// The update-server requests against the fixture server over HTTP and HTTPS: the exact
// targets each request form sends, the answers it reads, and that every misbehaving server
// gives a failure, never a success.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>

#include "FixtureUpdateServer.h"
#include "HTTPRequest.h"
#include "HttpLimits.h"
#include "LogCapture.h"
#include "UpdateServerRequest.h"
#include "base64.h"

namespace {

using tftest::FIXTURE_ODD_NAME;
using tftest::FIXTURE_ODD_NAME_SERIAL;
using tftest::FIXTURE_SERIAL;
using tftest::FixtureUpdateServer;
using Builds = UpdateServerRequest::BuildList;

// Decodes a Base64 reply so that tests can compare raw bytes. The buffer from base64_decode is
// released with free. A null result becomes the text "(not Base64)", which never equals an
// expected payload, so a failed decode shows up as a readable mismatch.
std::string decoded(const std::string& text) {
    size_t length = 0;
    std::unique_ptr<unsigned char, decltype(&free)> bytes(
        base64_decode(text.data(), text.size(), &length), &free);
    return bytes ? std::string(reinterpret_cast<char*>(bytes.get()), length) : "(not Base64)";
}

// One request with the outputs it fills, started from the outputs' "before" values.
struct Outputs {
    // Each field starts at a value that no server answer gives: "before" for the strings, one
    // "stale" build, and 9 and 5 for the numbers. Comparing against these shows whether a request
    // wrote anything.
    std::string build = "before", firmware = "before", payload = "before";
    Builds builds = {{"stale", "0.0.0"}};
    unsigned serial = 9, number = 5;
    // Compares every field, the build list included, so one assertion checks that a request left
    // all its outputs untouched.
    bool operator==(const Outputs&) const = default;
};

// Lets gtest print Outputs in failure messages. The payload and the build list appear only as
// counts, since a payload can be long.
std::ostream& operator<<(std::ostream& out, const Outputs& o) {
    return out << "{" << o.build << ", " << o.firmware << ", " << o.payload.size()
               << " payload characters, " << o.builds.size() << " builds, " << o.serial << ", "
               << o.number << "}";
}

// One request form with the name used in traces and expected in log lines. run takes the server
// URL and the outputs that the form may fill.
struct Call {
    const char* name;
    std::function<bool(const std::string& url, Outputs&)> run;
};

// The four words for GetRecoveryInfo. The expected target below shows each one sent as eight hex
// digits, joined by escaped spaces.
unsigned FINGERPRINT[4] = {1, 2, 3, 4};

// The order matters, because CALLS[2] is used further down as the GetBuild form. Each entry calls
// one request with fixed arguments, so a test can run all five forms against one server.
const Call CALLS[] = {
    {"ping",
     [](const std::string& url, Outputs&) { return UpdateServerRequest::ping(url.c_str()); }},
    {"QueryBuild",
     [](const std::string& url, Outputs& o) {
         return UpdateServerRequest::QueryBuild(FIXTURE_SERIAL, o.build, o.firmware, url.c_str());
     }},
    {"GetBuild",
     [](const std::string& url, Outputs& o) {
         // "F" and "77" are the firmware and build that the fixture's QueryBuild answer gives. The
         // final false is sent as no_cal=false.
         return UpdateServerRequest::GetBuild(FIXTURE_SERIAL, "F", "77", o.payload, url.c_str(),
                                              false);
     }},
    {"GetBuildList",
     [](const std::string& url, Outputs& o) {
         return UpdateServerRequest::GetBuildList(FIXTURE_SERIAL, o.builds, url.c_str());
     }},
    {"GetRecoveryInfo",
     [](const std::string& url, Outputs& o) {
         return UpdateServerRequest::GetRecoveryInfo(FINGERPRINT, &o.serial, &o.number,
                                                     url.c_str());
     }},
};

// Runs every test twice: parameter false is HTTP and true is HTTPS.
class UpdateServerRequestTest : public ::testing::TestWithParam<bool> {
  protected:
    bool tls() const { return GetParam(); }
    // An empty fault gives a well-behaved fixture server; a named fault makes the server misbehave
    // in that one way.
    FixtureUpdateServer::Options with(std::string fault = "") const { return {tls(), fault}; }
};

INSTANTIATE_TEST_SUITE_P(Schemes, UpdateServerRequestTest, ::testing::Values(false, true),
                         [](const auto& scheme) { return scheme.param ? "HTTPS" : "HTTP"; });

TEST_P(UpdateServerRequestTest, SendsEachRequestAsItsExactTarget) {
    FixtureUpdateServer server(with());
    const std::string url = server.url();
    // Each case pairs a request with the exact target that the server must see and with a check on
    // the outputs. The targets list their query keys in sorted order, with each pair ending in
    // "&".
    const struct {
        std::function<bool(Outputs&)> run;
        const char* target;
        std::function<void(const Outputs&)> check;
    } cases[] = {
        {[&](Outputs&) { return UpdateServerRequest::ping(url.c_str()); }, "/cgi/u?op=hi&rv=2&",
         [](const Outputs&) {}},
        {[&](Outputs& o) {
             return UpdateServerRequest::QueryBuild(FIXTURE_SERIAL, o.build, o.firmware,
                                                    url.c_str());
         },
         "/cgi/u?op=qu&sn=000012AB&",
         [](const Outputs& o) {
             EXPECT_EQ(o.build, "77");
             EXPECT_EQ(o.firmware, "F");
         }},
        {[&](Outputs& o) {
             return UpdateServerRequest::GetBuild(FIXTURE_SERIAL, "F", "77", o.payload, url.c_str(),
                                                  false);
         },
         "/cgi/u?bld=77&fw=F&no_cal=false&op=bird&sn=000012AB&",
         [](const Outputs& o) { EXPECT_EQ(decoded(o.payload), tftest::fixturePayload()); }},
        {[&](Outputs& o) {
             return UpdateServerRequest::GetBuild(FIXTURE_SERIAL, "F", "77", o.payload, url.c_str(),
                                                  true);
         },
         "/cgi/u?bld=77&fw=F&no_cal=true&op=bird&sn=000012AB&", [](const Outputs&) {}},
        // A firmware name from the server is escaped, so that its "&" and "=" stay in its value.
        {[&](Outputs& o) {
             return UpdateServerRequest::GetBuild(FIXTURE_ODD_NAME_SERIAL, FIXTURE_ODD_NAME, "5",
                                                  o.payload, url.c_str(), false);
         },
         "/cgi/u?bld=5&fw=A%20B%26c%3Dd%2F%C3%A9&no_cal=false&op=bird&sn=000012AC&",
         [](const Outputs& o) { EXPECT_EQ(decoded(o.payload), std::string("\x01\x02")); }},
        {[&](Outputs& o) {
             return UpdateServerRequest::GetBuildList(FIXTURE_SERIAL, o.builds, url.c_str());
         },
         "/cgi/u?op=builds&sn=000012AB&",
         [](const Outputs& o) {
             EXPECT_EQ(o.builds, (Builds{{"100", "2.12.10"}, {"76", "2.9.0"}, {"77", "2.12.5"}}));
         }},
        {[&](Outputs& o) {
             return UpdateServerRequest::GetRecoveryInfo(FINGERPRINT, &o.serial, &o.number,
                                                         url.c_str());
         },
         "/cgi/u?brief=true&fp=00000001%2000000002%2000000003%2000000004&op=fix&",
         [](const Outputs& o) {
             EXPECT_EQ(o.serial, FIXTURE_SERIAL);
             EXPECT_EQ(o.number, 77u);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.target);
        // A fresh Outputs for each case, so a check never sees values left over from the case
        // before.
        Outputs o;
        EXPECT_TRUE(c.run(o));
        EXPECT_EQ(server.lastRequest(), c.target);
        c.check(o);
    }
    // One request reaches the server per case, so no form retries or sends extra requests when it
    // succeeds.
    EXPECT_EQ(server.requests().size(), std::size(cases));
}

TEST_P(UpdateServerRequestTest, GetWithoutQueryFetchesTheUrlAlone) {
    FixtureUpdateServer server(with());
    std::map<std::string, std::string> none;
    // With an empty query map, GET sends the URL bare, with no "?".
    HTTPResponse r = HTTPRequest::GET(server.url().c_str(), none);
    EXPECT_EQ(server.lastRequest(), "/cgi/u");
    EXPECT_EQ(r.get_request(), server.url());
    EXPECT_EQ(r.get_status(), 200);
    // The fixture answers a target without an operation with status 200 and an error text, so a
    // 200 alone does not show that the request was understood.
    EXPECT_STREQ(r.get_response(), "error: operation\n");

    std::map<std::string, std::string> query = {{"op", "hi"}, {"rv", "2"}};
    HTTPResponse ping = HTTPRequest::GET(server.url().c_str(), query);
    // get_request gives the whole URL that was sent, query included, in the same sorted, "&"-ended
    // form as the targets above.
    EXPECT_EQ(ping.get_request(), server.url() + "?op=hi&rv=2&");
    EXPECT_STREQ(ping.get_response(), "ok\n");
}

// Every request fails against each of these, and leaves its outputs as they were (the build
// list emptied).
TEST_P(UpdateServerRequestTest, FailsEveryRequestOnAFaultyServer) {
    // A new server for each fault, so each server's request count starts at zero.
    for (const char* fault : {"404", "first-line=OK", "first-line=error", "empty", "reset"}) {
        FixtureUpdateServer server(with(fault));
        for (const Call& call : CALLS) {
            SCOPED_TRACE(std::string(fault) + " " + call.name);
            Outputs o, expected;
            // GetBuildList empties its list even when it fails, so the expected builds are cleared
            // for that form alone.
            if (call.name == std::string("GetBuildList")) expected.builds.clear();
            EXPECT_FALSE(call.run(server.url(), o));
            EXPECT_EQ(o, expected);
        }
        // Exactly one request per call, even on failure, so no form retries a faulty server.
        EXPECT_EQ(server.requests().size(), std::size(CALLS)) << fault;
    }
}

// A port nobody listens on: taken free, then let go.
int closedPort() {
    // sin_port stays 0 from the zeroed sockaddr_in, so bind lets the system choose a free loopback
    // port. getsockname reads that port back, and closing the socket leaves it with no listener.
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &length);
    close(s);
    return ntohs(a.sin_port);
}

TEST_P(UpdateServerRequestTest, LogsAFailedTransferUnderTheOperationsName) {
    // The same path as the fixture's URL, but on the closed port, so every form fails to connect
    // with CURLE_COULDNT_CONNECT.
    const std::string url = std::string(tls() ? "https" : "http") +
                            "://127.0.0.1:" + std::to_string(closedPort()) + "/cgi/u";
    tftest::LogCapture log(DEBUG_ServerComm);
    for (const Call& call : CALLS) {
        Outputs o;
        EXPECT_FALSE(call.run(url, o)) << call.name;
        // The log line must hold the form's name, then libcurl's own text for the error in
        // brackets.
        EXPECT_NE(log.text().find(std::string(call.name) + " ==> [" +
                                  curl_easy_strerror(CURLE_COULDNT_CONNECT) + "]\n"),
                  std::string::npos)
            << call.name << " in " << log.text();
    }
}

TEST_P(UpdateServerRequestTest, LogsARefusedStatusWithItsBody) {
    FixtureUpdateServer server(with("404"));
    tftest::LogCapture log(DEBUG_ServerComm);
    EXPECT_FALSE(UpdateServerRequest::ping(server.url().c_str()));
    EXPECT_NE(log.text().find("GET(" + server.url() + "?op=hi&rv=2&)\n"), std::string::npos);
    // The 404 body holds printf directives. Finding them verbatim shows that the body is logged as
    // text and not used as a format.
    EXPECT_NE(log.text().find("PING ==> [404] [not found: 100% %s %n %d\n]\n"), std::string::npos)
        << log.text();
}

TEST_P(UpdateServerRequestTest, AcceptsAFirstLineThatOnlyBeginsWithOk) {
    // "okay" only begins with "ok", yet every form counts it as a success.
    FixtureUpdateServer server(with("first-line=okay"));
    for (const Call& call : CALLS) {
        Outputs o;
        EXPECT_TRUE(call.run(server.url(), o)) << call.name;
    }
}

// "ok" alone is a success that leaves the outputs as they were, but empties the payload.
TEST_P(UpdateServerRequestTest, OkAloneLeavesOutputsUnchanged) {
    FixtureUpdateServer server(with("ok-alone"));
    // One Outputs is shared by all five calls, so the final comparison covers every form's writes
    // at once.
    Outputs o, expected;
    expected.payload.clear();
    expected.builds.clear();
    for (const Call& call : CALLS)
        EXPECT_TRUE(call.run(server.url(), o)) << call.name;
    EXPECT_EQ(o, expected);
}

TEST_P(UpdateServerRequestTest, ReadsRepliesWithCrLfLineEnds) {
    FixtureUpdateServer server(with("crlf"));
    Outputs o;
    for (const Call& call : CALLS)
        EXPECT_TRUE(call.run(server.url(), o)) << call.name;
    // With CRLF replies, the build number keeps its carriage return while the firmware name does
    // not. These are the values as the forms read them.
    EXPECT_EQ(o.build, "77\r");
    EXPECT_EQ(o.firmware, "F");
    EXPECT_EQ(decoded(o.payload), tftest::fixturePayload());
    EXPECT_EQ(o.builds, (Builds{{"100", "2.12.10"}, {"76", "2.9.0"}, {"77", "2.12.5"}}));
    EXPECT_EQ(o.serial, FIXTURE_SERIAL);
    EXPECT_EQ(o.number, 77u);
}

// The request succeeds; the payload is what fails, at decoding.
TEST_P(UpdateServerRequestTest, APayloadOfABadLengthDoesNotDecode) {
    FixtureUpdateServer server(with("bad-length"));
    Outputs o;
    // CALLS[2] is GetBuild. The request itself succeeds, so the fault lies only in the payload's
    // length.
    EXPECT_TRUE(CALLS[2].run(server.url(), o));
    size_t length = 0;
    EXPECT_EQ(base64_decode(o.payload.data(), o.payload.size(), &length), nullptr);
}

TEST_P(UpdateServerRequestTest, EndsABodyWithoutEndAtTheCap) {
    // 1 << 20 is 1048576 bytes, set through HttpLimits for this test only.
    constexpr size_t LIMIT = 1 << 20;
    tftest::HttpLimits limits({.maxResponseBytes = LIMIT});
    FixtureUpdateServer server(with("flood"));
    tftest::LogCapture log(DEBUG_ServerComm);
    std::string payload = "before";
    bool tooLarge = false;
    EXPECT_FALSE(UpdateServerRequest::GetBuild(FIXTURE_SERIAL, "F", "77", payload,
                                               server.url().c_str(), false, &tooLarge));
    // tooLarge sets a cap overrun apart from other failures, and the payload keeps its "before"
    // value.
    EXPECT_TRUE(tooLarge);
    EXPECT_EQ(payload, "before");
    EXPECT_NE(log.text().find("rcv_data refuses a body over " + std::to_string(LIMIT) + " bytes\n"),
              std::string::npos);
    EXPECT_NE(log.text().find("GetBuild ==> [the reply is larger than " + std::to_string(LIMIT) +
                              " bytes]\n"),
              std::string::npos)
        << "the reason, not libcurl's text for a refused write";
}

// An announced length over the limit is refused before the body is read.
TEST_P(UpdateServerRequestTest, RefusesAnAnnouncedLengthOverTheCap) {
    // 4097 is one byte over the 4096 cap, the smallest announced length that must be refused.
    tftest::HttpLimits limits({.maxResponseBytes = 4096});
    FixtureUpdateServer server(with("claim-length=4097"));
    std::map<std::string, std::string> query = {{"op", "bird"}};
    // At the HTTP level the refusal is an exception; GetBuild turns it into false with tooLarge
    // set.
    EXPECT_THROW(HTTPRequest::GET(server.url().c_str(), query), HTTPRequest::TooLarge);
    bool tooLarge = false;
    std::string payload;
    EXPECT_FALSE(UpdateServerRequest::GetBuild(FIXTURE_SERIAL, "F", "77", payload,
                                               server.url().c_str(), false, &tooLarge));
    EXPECT_TRUE(tooLarge);
    EXPECT_TRUE(UpdateServerRequest::ping(server.url().c_str())) << "other answers are as sent";
}

// Each request has its own handle and reply: a download on a thread of its own runs beside
// requests on the main thread.
TEST_P(UpdateServerRequestTest, RequestsRunOnSeveralThreadsAtOnce) {
    FixtureUpdateServer server(with());
    const std::string url = server.url();
    // One ping first shows the server answers before any thread starts.
    ASSERT_TRUE(UpdateServerRequest::ping(url.c_str()));
    std::string payloads[3];
    std::promise<bool> results[3];
    std::vector<std::thread> downloads;
    for (int i = 0; i < 3; ++i)
        downloads.emplace_back([&, i] {
            results[i].set_value(UpdateServerRequest::GetBuild(FIXTURE_SERIAL, "F", "77",
                                                               payloads[i], url.c_str(), false));
        });
    // Meanwhile the main thread makes five build-list requests, and each must still see all three
    // builds.
    for (int i = 0; i < 5; ++i) {
        Builds builds;
        EXPECT_TRUE(UpdateServerRequest::GetBuildList(FIXTURE_SERIAL, builds, url.c_str()));
        EXPECT_EQ(builds.size(), 3u);
    }
    for (int i = 0; i < 3; ++i) {
        // Waits on the promise before join. The payload is read only after join, once its thread
        // has finished writing it.
        EXPECT_TRUE(results[i].get_future().get());
        downloads[static_cast<size_t>(i)].join();
        EXPECT_EQ(decoded(payloads[i]), tftest::fixturePayload());
    }
}

} // namespace

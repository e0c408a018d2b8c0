// A server that goes quiet ends a request with a failure once the transfer's limits run out,
// rather than holding it (and the download thread) for ever. The limits are set short here,
// and each is shown with a server that stays just inside it and one that goes just past it.
#include <gtest/gtest.h>

#include <zlib.h>

#include <cstring>
#include <string>

#include "FixtureUpdateServer.h"
#include "HTTPRequest.h"
#include "HttpLimits.h"
#include "UpdateServerRequest.h"

namespace {

using tftest::FixtureUpdateServer;
using tftest::HttpLimits;

constexpr long LIMIT = 2;   // seconds, for the limit under test
constexpr long UNUSED = 60; // for the other, so that it cannot be what ends a request

TEST(RequestLimits, DefaultsAreTheProducts) {
    const HTTPRequest::Limits limits = HTTPRequest::GetLimits();
    EXPECT_EQ(limits.connectTimeoutSeconds, 20);
    EXPECT_EQ(limits.stallSeconds, 30);
    EXPECT_EQ(limits.maxResponseBytes, HTTPRequest::MaxResponseBytes);
    // Room for the reply of the largest BIRD file the loader takes, as zlib bounds it, and not
    // much more.
    const uint64_t file = 6 + compressBound(static_cast<uLong>(BirdFile::MAX_IMAGE_SIZE));
    const uint64_t reply = std::strlen("ok\r\n") + 4 * ((file + 2) / 3) + std::strlen("\r\n");
    EXPECT_GE(HTTPRequest::MaxResponseBytes, reply);
    EXPECT_LT(HTTPRequest::MaxResponseBytes, reply + 1024);
}

struct Case {
    const char* fault;
    bool answered;
};

// Every request of the table over HTTP and HTTPS, its outputs as they were unless answered.
void expectEach(const Case (&cases)[2], bool tls) {
    for (const Case& c : cases) {
        FixtureUpdateServer server({tls, c.fault});
        std::string payload = "before";
        EXPECT_EQ(UpdateServerRequest::GetBuild(tftest::FIXTURE_SERIAL, "F", "77", payload,
                                                server.url().c_str(), false),
                  c.answered)
            << server.url() << " " << c.fault;
        EXPECT_EQ(payload == "before", !c.answered);
    }
}

// The headers arrive, then nothing for a while, then the body.
TEST(RequestLimits, AnAnswerThatPausesLongerThanTheStallLimitFails) {
    HttpLimits limits({.connectTimeoutSeconds = UNUSED, .stallSeconds = LIMIT});
    const Case cases[] = {{"stall=1", true}, {"stall=4", false}};
    for (bool tls : {false, true})
        expectEach(cases, tls);
}

// libcurl judges the speed over its last five seconds, so a body that stops after a burst ends
// up to that much later than the limit alone; it ends all the same.
TEST(RequestLimits, ABodyThatStopsHalfWayFails) {
    HttpLimits limits({.connectTimeoutSeconds = UNUSED, .stallSeconds = 1});
    FixtureUpdateServer server({false, "stall"});
    std::string payload = "before";
    EXPECT_FALSE(UpdateServerRequest::GetBuild(tftest::FIXTURE_SERIAL, "F", "77", payload,
                                               server.url().c_str(), false));
    EXPECT_EQ(payload, "before");
}

// Over HTTPS the silence falls in the handshake, which the connection's limit covers; over
// HTTP the connection is made at once, and the silence is a stall.
TEST(RequestLimits, AServerSilentLongerThanTheConnectionLimitFails) {
    HttpLimits limits({.connectTimeoutSeconds = LIMIT, .stallSeconds = UNUSED});
    const Case cases[] = {{"silent=1", true}, {"silent=4", false}};
    expectEach(cases, true);
}

TEST(RequestLimits, AServerSilentLongerThanTheStallLimitFails) {
    HttpLimits limits({.connectTimeoutSeconds = UNUSED, .stallSeconds = LIMIT});
    const Case cases[] = {{"silent=1", true}, {"silent=4", false}};
    expectEach(cases, false);
}

} // namespace

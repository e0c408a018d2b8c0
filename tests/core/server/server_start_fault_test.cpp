// A packet server whose discovery responder or broker cannot start: the start must fail and
// the destroy must still stop what did start. zactor_new is interposed by this program,
// failing the call it is told to and passing every other on to czmq's.
#include <czmq.h>
#include <dlfcn.h>

#include <atomic>
#include <vector>

#include "LinkFixture.h"
#include "aServer_ZeroMQ.h"

using namespace linktest;

namespace {

// The number of the zactor_new call to come that fails (1 the next one, 0 none).
std::atomic<int> failCall{0};

using ActorNew = zactor_t* (*)(zactor_fn*, void*);

ActorNew realActorNew() {
    static ActorNew real = reinterpret_cast<ActorNew>(dlsym(RTLD_NEXT, "zactor_new"));
    return real;
}

} // namespace

extern "C" zactor_t* zactor_new(zactor_fn* task, void* args) {
    int left = failCall.load();
    if (left > 0 && failCall.fetch_sub(1) == 1) return nullptr;
    return realActorNew()(task, args);
}

// A local-only server starts its loopback discovery responder first, then the broker.
TEST_F(SimLink, ServerStartFailsWhenATaskCannotStart) {
    connect();
    ASSERT_NE(realActorNew(), nullptr);
    for (int call : {1, 2}) {
        SCOPED_TRACE(call == 1 ? "discovery responder" : "broker");
        aServer* server = aServer_Create(id, 0, true);
        ASSERT_NE(server, nullptr);
        failCall = call;
        EXPECT_EQ(aServer_Start(server), aErrResource);
        failCall = 0;
        EXPECT_EQ(aServer_Destroy(&server), aErrNone);
    }
    aServer* server = aServer_Create(id, 0, true);
    ASSERT_NE(server, nullptr);
    EXPECT_EQ(aServer_Start(server), aErrNone) << "nothing of the failed starts is left over";
    EXPECT_EQ(aServer_Destroy(&server), aErrNone);
}

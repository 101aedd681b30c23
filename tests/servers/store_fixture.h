// A real configuration store for the alert tests: redis-server on a unix socket with a password,
// shared by the cases of one suite.
#pragma once

#include <gtest/gtest.h>

#include "tests/support/redis_server.h"

namespace storefixture {

constexpr const char* kStorePassword = "store-secret";

inline testsupport::RedisServer* startStore() {
    testsupport::RedisServer::Options o;
    o.tcp = false;
    o.unixSocket = true;
    o.password = kStorePassword;
    auto* store = new testsupport::RedisServer(o);
    EXPECT_TRUE(store->start());
    return store;
}

}  // namespace storefixture

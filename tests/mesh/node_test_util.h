#pragma once
// A runtime for mesh node tests, and a node configuration on 127.0.0.1 with
// an ephemeral port and shrunk shutdown bounds.

#include <gtest/gtest.h>

#include <array>
#include <memory>

#include "mesh/config.h"
#include "rt/runtime.h"
#include "rt/task.h"

namespace zor::mesh::testing {

class NodeTest : public ::testing::Test {
protected:
    std::shared_ptr<rt::Runtime> rt = rt::Runtime::create(rt::RuntimeOptions{.worker_threads = 2});

    // A timed operation runs as its task.
    template <class T>
    auto run(rt::Timeout<T> t) {
      return run(std::move(t).task());
    }
    template <class T>
    T run(rt::Task<T> t) {
        return rt->block_on(std::move(t));
    }

    static MeshNodeConfig loopback_config() {
        std::array<uint8_t, 32> psk;
        psk.fill(0x42);
        auto cfg = MeshNodeConfig::make(SocketAddr::v4({127, 0, 0, 1}, 0), psk);
        cfg.timings.task_join_bound = Duration::from_millis(50);
        cfg.timings.task_abort_join_bound = Duration::from_millis(500);
        return cfg;
    }
};

}  // namespace zor::mesh::testing

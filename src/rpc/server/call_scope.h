// CallScope: the task scope a served service's work is spawned in.
//
// On a node the service's calls (and every task a call starts: its handler,
// its response pump, a refusal sent on its own) run in the node's scope for
// served calls, and its reply senders in the scope beside it
// (mesh::ServedCallScopes). The scope's token is how the node's shutdown
// reaches a call: the call then ends with the shutdown outcome and sends its
// last reply; whatever is still running when the bound passes is aborted.
// A closed scope spawns nothing more: the task is dropped unrun.
//
// An empty CallScope (serve contexts a test drives without a node) spawns on
// the calling runtime, and nothing stops its tasks.
#pragma once

#include "rt/join.h"
#include "rt/scope.h"
#include "rt/sync.h"
#include "rt/task.h"

#include <memory>
#include <utility>

namespace zor::rpc {

class CallScope {
public:
    CallScope() = default;
    explicit CallScope(std::shared_ptr<const rt::TaskScope> scope) : scope_(std::move(scope)) {
        if (scope_) stop_ = scope_->token();
    }

    template <class T>
    rt::JoinHandle<T> spawn(rt::Task<T> task) const {
        return scope_ ? scope_->spawn(std::move(task)) : rt::spawn(std::move(task));
    }
    // Cancelled when the scope stops (never, for an empty scope).
    const rt::CancellationToken& stop() const { return stop_; }
    bool stopping() const { return stop_.is_cancelled(); }

private:
    std::shared_ptr<const rt::TaskScope> scope_;
    rt::CancellationToken stop_;
};

}  // namespace zor::rpc

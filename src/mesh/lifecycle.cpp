#include "mesh/lifecycle.h"

namespace zor::mesh {

Lifecycle::Lifecycle(boost::asio::any_io_executor ex)
    : scope_(ex), served_(std::make_shared<ServedCallScopes>(ex, scope_.token())) {}

void Lifecycle::spawn_task(std::string name, rt::Task<void> body) {
    auto handle = scope_.spawn(std::move(body));
    if (scope_.is_closed()) return;
    std::lock_guard lk(mu_);
    tasks_.push_back(TaskEntry{std::move(name), std::move(handle)});
}

void Lifecycle::hold_runtime(std::shared_ptr<void> runtime) {
    if (!runtime) return;
    std::lock_guard lk(mu_);
    for (const auto& held : runtimes_)
        if (held == runtime) return;
    runtimes_.push_back(std::move(runtime));
}

std::vector<std::string> Lifecycle::task_names() const {
    std::lock_guard lk(mu_);
    std::vector<std::string> out;
    out.reserve(tasks_.size());
    for (const auto& t : tasks_) out.push_back(t.name);
    return out;
}

std::vector<TaskEntry> Lifecycle::take_tasks() {
    std::lock_guard lk(mu_);
    return std::exchange(tasks_, {});
}

Lifecycle::StartClaim Lifecycle::claim_start() {
    if (shutdown_begun()) return StartClaim::ShutDown;
    if (started_.exchange(true, std::memory_order_seq_cst)) return StartClaim::AlreadyStarted;
    if (accepts_->load(std::memory_order_seq_cst) != 0) {
        started_.store(false, std::memory_order_seq_cst);
        return StartClaim::AcceptInFlight;
    }
    // A shutdown that began between the first test and the exchange wins:
    // nothing may start on a node that is stopping.
    if (shutdown_begun()) return StartClaim::ShutDown;
    return StartClaim::Claimed;
}

Lifecycle::AcceptGuard::~AcceptGuard() {
    if (owner_) owner_->fetch_sub(1, std::memory_order_seq_cst);
}

std::optional<Lifecycle::AcceptGuard> Lifecycle::begin_accept() {
    accepts_->fetch_add(1, std::memory_order_seq_cst);
    AcceptGuard guard(accepts_);
    if (started_.load(std::memory_order_seq_cst) || shutdown_begun()) return std::nullopt;
    return guard;
}

void Lifecycle::set_self(const std::weak_ptr<MeshNode>& self) {
    std::lock_guard lk(mu_);
    if (self_set_) return;
    self_ = self;
    self_set_ = true;
}

std::shared_ptr<MeshNode> Lifecycle::self() const {
    std::lock_guard lk(mu_);
    return self_.lock();
}

}  // namespace zor::mesh

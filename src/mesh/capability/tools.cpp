#include "mesh/capability/tools.h"

// g++ 12 reports Asio's coroutine frame allocator as a mismatched new/delete
// pair in the watch task (a known false positive: both sides are
// awaitable_frame_base's own operators).
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <algorithm>
#include <map>
#include <mutex>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "mesh/capability/capability_index.h"
#include "rt/select.h"
#include "rt/time.h"

namespace zor::mesh {

namespace {

using capability::ToolDescriptor;
using Json = nlohmann::ordered_json;
using RowKey = std::pair<std::string, std::string>;  // (tool_id, version)
using Metadata = std::vector<std::pair<std::string, std::string>>;

const std::string* meta(const Metadata& md, const std::string& key) {
    // The metadata of an announcement arrives in key order.
    auto it = std::lower_bound(md.begin(), md.end(), key, [](const auto& kv, const std::string& k) { return kv.first < k; });
    if (it != md.end() && it->first == key) return &it->second;
    for (const auto& kv : md)  // records not in key order
        if (kv.first == key) return &kv.second;
    return nullptr;
}

// The length of the Unicode white space character that starts `s` at `i`
// (UTF-8), or 0.
size_t space_at(std::string_view s, size_t i) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c == ' ' || (c >= 0x09 && c <= 0x0d)) return 1;
    auto b = [&](size_t k) { return i + k < s.size() ? static_cast<unsigned char>(s[i + k]) : 0; };
    if (c == 0xc2 && (b(1) == 0x85 || b(1) == 0xa0)) return 2;
    if (c == 0xe1 && b(1) == 0x9a && b(2) == 0x80) return 3;  // U+1680
    if (c == 0xe2 && b(1) == 0x80 && ((b(2) >= 0x80 && b(2) <= 0x8a) || b(2) == 0xa8 || b(2) == 0xa9 || b(2) == 0xaf))
        return 3;                                                // U+2000..200A, 2028, 2029, 202F
    if (c == 0xe2 && b(1) == 0x81 && b(2) == 0x9f) return 3;  // U+205F
    if (c == 0xe3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
    return 0;
}

// The length of the white space character that ends `s` (UTF-8), or 0.
size_t space_before(std::string_view s) {
    for (size_t len = 1; len <= 3 && len <= s.size(); ++len)
        if (space_at(s, s.size() - len) == len) return len;
    return 0;
}

std::string_view trim(std::string_view s) {
    while (!s.empty()) {
        const size_t n = space_at(s, 0);
        if (n == 0) break;
        s.remove_prefix(n);
    }
    while (!s.empty()) {
        const size_t n = space_before(s);
        if (n == 0) break;
        s.remove_suffix(n);
    }
    return s;
}

std::vector<std::string> split_tags(const std::string& v) {
    std::vector<std::string> out;
    size_t start = 0;
    for (;;) {
        const size_t comma = v.find(',', start);
        const auto piece = trim(std::string_view(v).substr(start, comma == std::string::npos ? std::string::npos : comma - start));
        if (!piece.empty()) out.emplace_back(piece);
        if (comma == std::string::npos) break;
        start = comma + 1;
    }
    return out;
}

ToolDescriptor descriptor_of(const capability::ToolCapability& t, const Metadata& md) {
    ToolDescriptor d;
    d.tool_id = t.tool_id;
    d.name = t.name;
    d.version = t.version;
    d.requires_ = t.requires_;
    d.estimated_time_ms = t.estimated_time_ms;
    d.stateless = t.stateless;
    d.input_schema = t.input_schema;
    d.output_schema = t.output_schema;
    const std::string base = "tool::" + t.tool_id + "::";
    if (!d.input_schema)
        if (auto v = meta(md, base + "input_schema")) d.input_schema = *v;
    if (!d.output_schema)
        if (auto v = meta(md, base + "output_schema")) d.output_schema = *v;
    if (auto v = meta(md, base + "description")) d.description = *v;
    if (auto v = meta(md, base + "streaming")) d.streaming = *v == "1";
    if (auto v = meta(md, base + "tags")) d.tags = split_tags(*v);
    if (auto v = meta(md, base + "pricing_terms")) d.pricing_terms = *v;
    return d;
}

struct RowKeyHash {
    size_t operator()(const RowKey& k) const noexcept {
        return std::hash<std::string>{}(k.first) * 31 ^ std::hash<std::string>{}(k.second);
    }
};
using Snapshot = std::unordered_map<RowKey, ToolDescriptor, RowKeyHash>;

Snapshot keyed(std::vector<ToolDescriptor> rows) {
    Snapshot out;
    for (auto& r : rows) {
        RowKey k{r.tool_id, r.version};
        out.emplace(std::move(k), std::move(r));
    }
    return out;
}

std::string regex_refusal(const capability::TagMatcher& m) {
    return "MeshNode::list_tools given a matcher this binary can't evaluate: " +
           std::get<capability::TagMatcher::Regex>(m.v).pattern;
}

}  // namespace

Result<std::vector<ToolDescriptor>, std::string> list_tools(const CapabilityIndex& index,
                                                           const std::optional<capability::TagMatcher>& matcher) {
    std::optional<capability::CompiledMatcher> compiled;
    if (matcher) {
        if (std::holds_alternative<capability::TagMatcher::Regex>(matcher->v)) return Err(regex_refusal(*matcher));
        auto c = capability::compile(*matcher);
        if (!c) return Err(std::move(c).error());
        compiled = std::move(*c);
    }
    std::unordered_map<RowKey, std::pair<ToolDescriptor, std::unordered_set<uint64_t>>, RowKeyHash> rows;
    {
        const auto& parts = index.parts();
        std::shared_lock<std::shared_mutex> rd(parts.state->mu);
        for (const auto& [key, entry] : parts.state->value.entries) {
            const auto& rec = entry.record;
            if (compiled && !compiled->matches_any(rec.tags)) continue;
            std::vector<capability::Tag> tags;
            tags.reserve(rec.tags.size());
            for (const auto& text : rec.tags)
                if (auto t = capability::Tag::parse(text)) tags.push_back(std::move(*t));
            for (const auto& tool : capability::tools_from_tags(tags)) {
                ToolDescriptor d = descriptor_of(tool, rec.metadata);
                RowKey k{d.tool_id, d.version};
                auto& slot = rows[std::move(k)];
                slot.first = std::move(d);
                slot.second.insert(entry.publisher);
            }
        }
    }
    std::vector<ToolDescriptor> out;
    out.reserve(rows.size());
    for (auto& [k, v] : rows) {
        v.first.node_count = static_cast<uint32_t>(v.second.size());
        out.push_back(std::move(v.first));
    }
    std::sort(out.begin(), out.end(), [](const ToolDescriptor& a, const ToolDescriptor& b) {
        return std::tie(a.tool_id, a.version) < std::tie(b.tool_id, b.version);
    });
    return out;
}

std::string tools_json(const std::vector<ToolDescriptor>& rows) {
    Json arr = Json::array();
    for (const auto& d : rows) {
        auto opt = [](const std::optional<std::string>& s) { return s ? Json(*s) : Json(nullptr); };
        Json o = Json::object();
        o["tool_id"] = d.tool_id;
        o["name"] = d.name;
        o["version"] = d.version;
        o["description"] = opt(d.description);
        o["input_schema"] = opt(d.input_schema);
        o["output_schema"] = opt(d.output_schema);
        o["requires"] = d.requires_;
        o["estimated_time_ms"] = d.estimated_time_ms;
        o["stateless"] = d.stateless;
        o["streaming"] = d.streaming;
        o["tags"] = d.tags;
        if (d.pricing_terms) o["pricing_terms"] = *d.pricing_terms;
        o["node_count"] = d.node_count;
        arr.push_back(std::move(o));
    }
    return arr.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

std::string ToolListChange::to_json() const {
    Json o = Json::object();
    o["descriptor"] = descriptor.to_json_value();
    if (kind == Kind::NodeCountChanged) o["prev_node_count"] = prev_node_count;
    o["type"] = kind == Kind::Added ? "added" : kind == Kind::Removed ? "removed" : "node_count_changed";
    return o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

ToolWatch::ToolWatch(rt::mpsc::Receiver<ToolListChange> changes, rt::Notify stop)
    : changes_(std::move(changes)), stop_(std::make_shared<const rt::Notify>(std::move(stop))) {}

ToolWatch::~ToolWatch() { stop(); }

void ToolWatch::stop() const {
    if (stop_) stop_->notify_one();
}

namespace {

// The watch task: holds the fold, its change feed, the stop signal and the
// only sender; never the node.
rt::Task<void> run_tool_watch(std::shared_ptr<const CapabilityIndex> index, rt::watch::Receiver<uint64_t> feed,
                              rt::Notify stop, rt::CancellationToken node_stop,
                              rt::mpsc::Sender<ToolListChange> tx, std::optional<capability::TagMatcher> matcher,
                              std::optional<std::chrono::nanoseconds> interval, Snapshot previous) {
    using Clock = std::chrono::steady_clock;
    auto next_tick = interval ? Clock::now() + *interval : Clock::time_point::max();
    for (;;) {
        if (tx.is_closed()) co_return;
        bool relist = false;
        {
            auto woke = co_await rt::select<rt::Order::Random>(rt::on_changed(feed), rt::on_notified(stop),
                                                               rt::on_cancelled(node_stop),
                                                               rt::on_sleep_until(next_tick));
            switch (woke.index()) {
                case 0:
                    if (!std::get<0>(woke)) co_return;  // the fold is gone
                    relist = true;
                    break;
                case 1:
                case 2:
                    co_return;
                default: {
                    // Fixed period: ticks missed while busy are skipped.
                    const auto now = Clock::now();
                    while (next_tick <= now) next_tick += *interval;
                    relist = true;
                }
            }
        }
        if (!relist || tx.is_closed()) co_return;
        auto listing = list_tools(*index, matcher);
        if (!listing) co_return;  // refused at the start already
        Snapshot current = keyed(std::move(*listing));
        std::vector<ToolListChange> changes;
        for (const auto& [k, row] : current)
            if (!previous.contains(k)) changes.push_back({ToolListChange::Kind::Added, row, 0});
        for (const auto& [k, row] : previous)
            if (!current.contains(k)) changes.push_back({ToolListChange::Kind::Removed, row, 0});
        for (const auto& [k, row] : current)
            if (auto it = previous.find(k); it != previous.end() && it->second.node_count != row.node_count)
                changes.push_back({ToolListChange::Kind::NodeCountChanged, row, it->second.node_count});
        previous = std::move(current);
        for (auto& c : changes) {
            auto sent = co_await tx.send(std::move(c));
            if (!sent) co_return;
        }
    }
}

}  // namespace

Result<ToolWatch, std::string> watch_tools(std::shared_ptr<const CapabilityIndex> index, const rt::TaskScope& scope,
                                           std::optional<capability::TagMatcher> matcher,
                                           std::optional<std::chrono::nanoseconds> interval) {
    if (interval && interval->count() <= 0) return Err(std::string("`period` must be non-zero."));
    auto [tx, rx] = rt::mpsc::bounded<ToolListChange>(kToolWatchCapacity);
    rt::Notify stop;
    // Subscribed before the first listing: a change between the two wakes
    // the task, whose next listing includes it.
    auto feed = index->subscribe_changes();
    auto first = list_tools(*index, matcher);
    if (!first) return Err(std::move(first).error());
    Snapshot previous = keyed(std::move(*first));
    (void)scope.spawn(run_tool_watch(std::move(index), std::move(feed), stop, scope.token(), std::move(tx),
                                     std::move(matcher), interval, std::move(previous)));
    return ToolWatch(std::move(rx), std::move(stop));
}

}  // namespace zor::mesh

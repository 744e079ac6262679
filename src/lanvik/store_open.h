// The open and restore sequences the three stores share, over a store core
// type `Core` that provides:
//   using State = ...;
//   static Result<State, CompactError> decode_state(std::span<const uint8_t>);
//   Core(file, runtime, origin_hash, next_origin_seq, start_seq, AdapterOptions, State);
#pragma once

#include <memory>
#include <optional>
#include <shared_mutex>
#include <string_view>
#include <vector>

#include "lanvik/adapter.h"
#include "lanvik/snapshot.h"

namespace zor::lanvik {

inline vopex::VopexFileConfig store_file_config(bool persistent) {
  vopex::VopexFileConfig c;
  c.persistent = persistent;
  return c;
}

// The snapshot of any store core: the state body and folded_through under
// the read lock, then the origin counter, wrapped.
template <class Core>
Result<Snapshot, LanvikError> snapshot_core(const Core& core) {
  std::vector<uint8_t> body;
  uint64_t through;
  {
    std::shared_lock lk(core.state_lock());
    Core::encode_state(core.state, body);
    through = core.folded_through();
  }
  return Snapshot{wrap_snapshot(core.next_origin_seq(), body), as_optional(through)};
}

// Builds the core, starts its fold and waits for the replay of what the
// channel held; a failed replay closes the core before it is dropped.
template <class Core>
rt::Task<Result<std::shared_ptr<Core>, LanvikError>> start_store(StoreSpec spec, vopex::Vopex vopex,
                                                                 uint64_t origin_hash, uint64_t next_origin_seq,
                                                                 StartPosition start, bool persistent,
                                                                 rt::Handle runtime, typename Core::State state) {
  using Out = Result<std::shared_ptr<Core>, LanvikError>;
  auto file = open_channel_file(vopex, spec.channel, store_file_config(persistent));
  if (!file) co_return Out(Err(std::move(file.error())));
  AdapterOptions options;
  options.start = start;
  const uint64_t start_seq = resolve_start(start, **file);
  auto core = std::make_shared<Core>(std::move(*file), std::move(runtime), origin_hash, next_origin_seq, start_seq,
                                     options, std::move(state));
  AdapterCore::start_fold(core);
  auto replay = await_replay(core);
  auto replayed = co_await std::move(replay);
  if (!replayed) {
    core->close();
    co_return Out(Err(std::move(replayed.error())));
  }
  co_return Out(std::move(core));
}

// open_from_snapshot: unwrap, publish (persistent tasks and memories), set
// the counter, decode the state, start after last_seq (or at the beginning
// when none was given or a checkpoint was published), replay.
template <class Core>
rt::Task<Result<std::shared_ptr<Core>, LanvikError>> restore_store(StoreSpec spec, vopex::Vopex vopex,
                                                                   uint64_t origin_hash, std::vector<uint8_t> bytes,
                                                                   std::optional<uint64_t> last_seq, bool persistent,
                                                                   bool publish, rt::Handle runtime) {
  using Out = Result<std::shared_ptr<Core>, LanvikError>;
  const char* kMaxText = "snapshot last_seq at u64::MAX; cannot resume";
  if (spec.checkpoints && last_seq == kNone) co_return Out(Err(LanvikError::decode(kMaxText)));
  auto unwrapped = unwrap_snapshot(spec.store, bytes);
  if (!unwrapped) co_return Out(Err(std::move(unwrapped.error())));
  bool published = false;
  if (spec.checkpoints && publish && persistent) {
    auto p = publish_checkpoint(vopex, spec.channel, store_file_config(true), origin_hash, bytes);
    if (!p) co_return Out(Err(std::move(p.error())));
    published = true;
  }
  auto state = Core::decode_state(unwrapped->state_body);
  if (!state) co_return Out(Err(LanvikError::decode("deserialize snapshot", state.error())));
  // The workflow store checks the bound only once its bytes decoded.
  if (!spec.checkpoints && last_seq == kNone) co_return Out(Err(LanvikError::encode(kMaxText)));
  // A persistent tasks or memories restore folds the whole channel over the
  // snapshot's state, whether or not it published now.
  const bool from_start = !last_seq || published || (spec.checkpoints && persistent);
  const StartPosition start = from_start ? StartPosition::beginning() : StartPosition::from_seq(*last_seq + 1);
  auto started = start_store<Core>(spec, std::move(vopex), origin_hash, unwrapped->next_origin_seq, start,
                                   persistent, std::move(runtime), std::move(*state));
  co_return co_await std::move(started);
}

// open: with a checkpoint (persistent tasks and memories), a restore from
// it without publishing again; otherwise an empty state from the beginning.
template <class Core>
rt::Task<Result<std::shared_ptr<Core>, LanvikError>> open_store(StoreSpec spec, vopex::Vopex vopex,
                                                                uint64_t origin_hash, bool persistent,
                                                                rt::Handle runtime) {
  using Out = Result<std::shared_ptr<Core>, LanvikError>;
  if (spec.checkpoints) {
    auto found = load_checkpoint(vopex, spec.channel, store_file_config(persistent), origin_hash);
    if (!found) co_return Out(Err(std::move(found.error())));
    if (*found) {
      auto restored = restore_store<Core>(spec, std::move(vopex), origin_hash, std::move((*found)->bytes),
                                          (*found)->last_seq, persistent, false, std::move(runtime));
      co_return co_await std::move(restored);
    }
  }
  auto started = start_store<Core>(spec, std::move(vopex), origin_hash, 0, StartPosition::beginning(), persistent,
                                   std::move(runtime), typename Core::State{});
  co_return co_await std::move(started);
}

}  // namespace zor::lanvik

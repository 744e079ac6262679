// The process-wide registry of blob adapters by id, and the two operations
// applications use through it: publish (store content, get the encoded
// reference to use as a payload) and resolve_payload (inline payloads pass
// through; referenced content is fetched and verified).
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "base/error.h"
#include "base/sharded_map.h"
#include "rt/task.h"
#include "vaultmere/blob/adapter.h"

namespace zor::vaultmere {

struct DuplicateAdapterId {
  std::string id;
  std::string display() const { return "blob adapter id already registered: " + id; }
};

struct DrainCounts {
  size_t total = 0, drained = 0, missing = 0;
  friend bool operator==(const DrainCounts&, const DrainCounts&) = default;
};

class BlobAdapterRegistry {
 public:
  // The process's registry, created on first use and never destroyed.
  static BlobAdapterRegistry& global();
  BlobAdapterRegistry();

  // Under the id the adapter reports; a taken id leaves the entry as it was.
  Result<void, DuplicateAdapterId> register_adapter(std::shared_ptr<BlobAdapter> adapter);
  std::shared_ptr<BlobAdapter> unregister(const std::string& id);
  std::shared_ptr<BlobAdapter> get(const std::string& id) const;
  std::vector<std::string> ids() const;
  DrainCounts drain();

 private:
  ShardedMap<std::string, std::shared_ptr<BlobAdapter>> map_;
};

// The text before the uri's first ':' (empty without one).
std::string_view uri_scheme(std::string_view uri);

rt::Task<Result<Bytes, BlobError>> publish(std::shared_ptr<BlobAdapter> adapter, std::string uri, Bytes data);
rt::Task<Result<Bytes, BlobError>> resolve_payload(std::shared_ptr<BlobAdapter> adapter, Bytes payload);

}  // namespace zor::vaultmere

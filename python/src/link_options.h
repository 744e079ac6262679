// The point-to-point link options of the Python event bus constructor
// (`zor_*`), checked in their fixed order and turned into the link
// adapter's settings. The link's own ranges (heartbeat, session timeout,
// packet pool) are not checked here: the adapter checks them when the bus
// is built.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"
#include "bus/config.h"

namespace zor::py {

struct LinkOptions {
  std::optional<std::string> bind_addr;
  std::optional<std::string> peer_addr;
  std::optional<std::string> psk;  // hex; secret
  std::optional<std::string> role;
  std::optional<std::string> peer_public_key;  // hex
  std::optional<std::string> secret_key;       // hex; secret
  std::optional<std::string> public_key;       // hex
  std::optional<std::string> reliability;
  std::optional<uint64_t> heartbeat_interval_ms;
  std::optional<uint64_t> session_timeout_ms;
  std::optional<bool> batched_io;
  std::optional<uint64_t> packet_pool_size;

  LinkOptions() = default;
  LinkOptions(const LinkOptions&) = delete;
  LinkOptions& operator=(const LinkOptions&) = delete;
  // Wipes the secret texts.
  ~LinkOptions();
};

// Precondition: bind_addr is present. The error is the ValueError message,
// e.g. "zor_peer_addr is required".
Result<bus::LinkConfig, std::string> link_config_from_options(const LinkOptions& options);

}  // namespace zor::py

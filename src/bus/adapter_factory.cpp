#include "bus/adapter_factory.h"

#include "bus/link_adapter.h"
#include "bus/noop_adapter.h"
#include "bus/redis_adapter.h"

namespace zor::bus {

Result<std::shared_ptr<Adapter>, AdapterError> make_adapter(const AdapterConfig& config) {
  if (config.is_noop()) return std::shared_ptr<Adapter>(std::make_shared<NoopAdapter>());
  if (const RedisConfig* redis = config.redis_config()) return make_redis_adapter(*redis);
  if (const LinkConfig* link = config.link_config()) return make_link_adapter(*link);
  return Err(AdapterError::fatal("unknown adapter kind"));
}

}  // namespace zor::bus

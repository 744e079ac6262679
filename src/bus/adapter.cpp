#include "bus/adapter.h"

namespace zor::bus {

std::string AdapterError::display() const {
  switch (kind) {
    case Kind::Transient: return "transient error: " + message;
    case Kind::Fatal: return "fatal error: " + message;
    case Kind::Backpressure: return "backend backpressure";
    case Kind::Connection: return "connection error: " + message;
    case Kind::ShutDown: return "adapter is shut down";
    case Kind::Serialization: return "serialization error: " + message;
  }
  return message;
}

}  // namespace zor::bus

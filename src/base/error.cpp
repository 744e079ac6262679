#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace zor {

IoError IoError::from_errno(int err) {
  Kind k = Kind::Other;
  switch (err) {
    case ENOENT: k = Kind::NotFound; break;
    case EEXIST: k = Kind::AlreadyExists; break;
    case EACCES:
    case EPERM: k = Kind::PermissionDenied; break;
    case EINVAL: k = Kind::InvalidInput; break;
    case ETIMEDOUT: k = Kind::TimedOut; break;
    default: break;
  }
  char buf[256];
  const char* s = strerror_r(err, buf, sizeof buf);  // GNU variant
  return {k, err, std::string(s)};
}

std::string IoError::display() const {
  if (os_code != 0) return message + " (os error " + std::to_string(os_code) + ")";
  return message;
}

}  // namespace zor

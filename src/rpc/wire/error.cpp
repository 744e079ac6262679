#include "rpc/wire/error.h"


namespace zor::rpc {

std::string RpcWireError::display() const {
    switch (kind) {
        case Kind::Truncated:
            return "truncated payload at " + std::string(field);
        case Kind::TooLong:
            return "length " + std::to_string(len) + " exceeds limit " + std::to_string(max) + " for " + std::string(field);
        case Kind::InvalidUtf8:
            return "non-utf8 string in " + std::string(field);
    }
    return {};
}

}  // namespace zor::rpc

#include "mesh/build_error.h"

namespace zor::mesh {

std::string BuildError::display() const {
    switch (kind) {
        case Kind::Fatal:
            return "fatal error: " + message;
        case Kind::Connection:
            return "connection error: " + message;
    }
    return message;
}

}  // namespace zor::mesh

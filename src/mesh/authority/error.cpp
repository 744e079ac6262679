#include "mesh/authority/error.h"

namespace zor::mesh {

std::string NodeAuthorityError::display() const {
    switch (kind) {
        case Kind::UntrustedDirectory:
            return "authority directory " + path + " is not a trusted local boundary: " + detail +
                   "; it must be a directory owned by the current user and not group/other-writable "
                   "(owner-only 0700) \u2014 refusing to provision or open authority state inside it";
        case Kind::Io:
            return "authority I/O at " + path + ": " + detail;
        case Kind::PermissiveAcl:
            return "owner audience key " + path + " has a permissive ACL (" + detail +
                   "); refusing to treat a possibly-disclosed audience key as installed";
    }
    return detail;
}

}  // namespace zor::mesh

#pragma once
// The node authority's error family: what the authority directory checks,
// the secret-file check and (later) the authority loader report.
//
// Each variant carries the path it is about, rendered as the caller passed
// it, and one text: the finding for UntrustedDirectory and PermissiveAcl,
// the failing step with the OS error's text for Io.

#include <string>

namespace zor::mesh {

struct NodeAuthorityError {
    enum class Kind {
        // The directory or one of its ancestors is not a trusted local
        // boundary; `detail` says why.
        UntrustedDirectory,
        // A system call failed; `detail` is the step's text with the OS
        // error's text, or the OS error's text alone.
        Io,
        // A secret file can be read (or re-granted) by someone other than
        // its owner and root; `detail` says how.
        PermissiveAcl,
    };

    Kind kind = Kind::Io;
    std::string path;
    std::string detail;

    static NodeAuthorityError untrusted(std::string path, std::string reason) {
        return {Kind::UntrustedDirectory, std::move(path), std::move(reason)};
    }
    static NodeAuthorityError io(std::string path, std::string detail) {
        return {Kind::Io, std::move(path), std::move(detail)};
    }
    static NodeAuthorityError permissive(std::string path, std::string finding) {
        return {Kind::PermissiveAcl, std::move(path), std::move(finding)};
    }

    std::string display() const;
};

}  // namespace zor::mesh

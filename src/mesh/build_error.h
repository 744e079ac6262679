#pragma once
// The error of building a mesh node: a refused configuration or refused
// persisted state (Fatal), or a socket that could not be created or bound
// (Connection). display() gives the texts hosts see; the entry layers carry
// the same two texts as the bus adapters' errors of those kinds.

#include <string>

namespace zor::mesh {

struct BuildError {
    enum class Kind { Fatal, Connection };
    Kind kind = Kind::Fatal;
    std::string message;  // the refusing step's own text, without the kind prefix

    static BuildError fatal(std::string m) { return {Kind::Fatal, std::move(m)}; }
    static BuildError connection(std::string m) { return {Kind::Connection, std::move(m)}; }

    // "fatal error: {}" or "connection error: {}".
    std::string display() const;

    friend bool operator==(const BuildError&, const BuildError&) = default;
};

}  // namespace zor::mesh
